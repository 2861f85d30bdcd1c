// wsgi.input: the request body as bytes, through the HttpRequest of the request it was made for.
#pragma once

#include "python/python.h"

#include <cstdint>

namespace quoril {

class HttpRequest;

struct InputStream {
    PyObject_HEAD
        // Not owned, and never dereferenced unless it is the calling thread's current request.
        HttpRequest* request;
    // HttpRequest::serial of that request, so that a stream kept past its request (whose
    // memory may since hold another request) is recognised as stale.
    uint64_t serial;
};

// "quoril.InputStream": no constructor from Python, not subclassable; readied at start-up.
extern PyTypeObject inputStreamType;

// A new stream bound to request (new reference, or null with an exception set).
PyObject* newInputStream(HttpRequest& request);

}  // namespace quoril
