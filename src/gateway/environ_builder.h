// Fills the WSGI environ of one request.
#pragma once

namespace quoril {

class HttpResponse;

// Adds to response.environ: the fixed server variables, the request-header variables that
// ALL_HTTP names, and the seven wsgi. keys. Keys and values are str decoded from the
// server's bytes as latin-1; an empty value gives no key. Needs the interpreter lock.
// Throws HttpException (500) when the interpreter cannot make or insert an entry.
void buildEnviron(HttpResponse& response);

}  // namespace quoril
