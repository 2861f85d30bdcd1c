// The response and the event-log entry for a request that failed.
#pragma once

#include "diagnostics/error_detail.h"

#include <string>

namespace quoril {

class HttpContext;

// Writes the failure's event and answers the request with statusLine and one content length,
// the application's other headers kept. A client that setting shows the text to gets message
// as the body; any other gets the status line and a fresh reference, which the event then
// carries before the whole message. REMOTE_ADDR is asked only when the setting turns on it; an
// address that cannot be had is not local. The body follows what the client already has when
// the head is out.
void answerWithError(HttpContext& context, ErrorDetail setting, const std::string& statusLine,
                     const std::string& message);

}  // namespace quoril
