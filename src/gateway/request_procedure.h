// What a worker runs for each request: from the control block to the report that it is done.
#pragma once

#include "platform/isapi.h"

namespace quoril {

// Serves the request through its script's application; an HttpException becomes the error
// response and an event-log entry under "quoril". Sends the head if it is still pending and
// reports the request done with HSE_STATUS_SUCCESS_AND_KEEP_CONN, or with HSE_STATUS_ERROR
// when the client holds an incomplete response (a body cut off, an error after the head, any
// other failure). Returns 0 and throws nothing; a thread that the interpreter's finalisation
// ends while inside it reports its request done before it goes.
DWORD processRequest(EXTENSION_CONTROL_BLOCK* ecb);

}  // namespace quoril
