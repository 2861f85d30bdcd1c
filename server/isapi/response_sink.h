// Where the response of a request in the extension goes, in the server's own terms: the
// exchange turns the ISAPI callbacks into these calls, and the connection's response channel
// takes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quoril::server {

// How the extension ended a request.
enum class ResponseEnd {
    Keep,    // done; the connection may carry another request
    Close,   // done; the connection closes after the response
    Failed,  // the request failed: a body under way gets no clean end
};

// Every member may be called from any thread.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // False, with why in refusal, when the head is refused: the client then gets a 500.
    virtual bool sendHead(std::string_view status, std::string_view headers,
                          std::string& refusal) = 0;
    virtual bool write(const void* data, std::size_t size) = 0;
};

}  // namespace quoril::server
