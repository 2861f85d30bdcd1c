// The writing half of a request: status, headers and the WSGI environ, and the one place
// that sends the head (once) and body bytes to the server.
#pragma once

#include "context/header_map.h"
#include "python/py_object_ptr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quoril {

class HttpContext;

class HttpResponse {
  public:
    // Status "200 OK", one header "content-type: text/plain", and a new empty environ
    // dictionary made under a brief hold of the interpreter lock.
    HttpResponse();
    // Drops the environ under the interpreter lock.
    ~HttpResponse();

    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    std::string getStatus() const { return status; }
    void setStatus(const std::string& text) { status = text; }
    void setHeader(const std::string& name, const std::string& value);
    void addHeader(const std::string& name, const std::string& value);
    void addHeader(std::string&& name, std::string&& value);
    void clearHeaders();
    // "content-length" with the decimal text of count.
    void setContentLength(uint64_t count);
    // Sends the status and the header text through HSE_REQ_SEND_RESPONSE_HEADER_EX, once.
    void sendHeaders();
    // sendHeaders(), then one WriteClient of the bytes (also of none). False when WriteClient
    // failed (the client is gone or not taking the body): the body is then cut off.
    bool writeBody(const std::string& bytes);
    bool writeBody(const char* bytes, std::size_t length);

    // The Python-facing operations behind WsgiResponse.start_response and write. Called with
    // the interpreter lock held; return a new reference, or null with an exception set.
    PyObject* startResponse(PyObject* args);
    PyObject* writeFromPython(PyObject* args);

    HttpContext* context = nullptr;
    PyObjectPtr environ;
    static constexpr Py_ssize_t kEnvironRoom = 40;
    std::shared_ptr<HeaderMap> headers;
    uint32_t headersSent = 0;
    // Set when producing or delivering the body failed after the head went out: the client holds
    // a cut-off body (if any), and the request must end so that the server does not present it
    // as complete.
    bool bodyTruncated = false;

  private:
    std::string status;
};

}  // namespace quoril
