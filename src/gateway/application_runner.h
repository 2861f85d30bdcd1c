// Runs one request's WSGI application, from the script to the last body item.
#pragma once

#include <string>

namespace quoril {

class HttpResponse;

// Holds the interpreter lock for the whole run: loads the script (scriptPath is the request's
// PATH_TRANSLATED, scriptName the script's URL path), calls its application with the environ and
// WsgiResponse.start_response, and writes each item of the result with one WriteClient after
// the head. The result's close(), when it has one, is called once however the body ended.
// Throws HttpException (the loader's, or 500 for a missing, uncallable or failing application,
// a result that cannot be iterated, or a body that failed before the head went out). A body
// that fails after the head went out is logged and marks response.bodyTruncated. A write the
// client does not take (or a failed write() before) ends the body at once: no further item is
// produced, close() runs, and response.bodyTruncated is set, without an event. Throws
// std::runtime_error, touching no Python, once the interpreter has been stopped. Call without
// the lock.
void runApplication(const std::string& scriptPath, const std::string& scriptName,
                    HttpResponse& response);

}  // namespace quoril
