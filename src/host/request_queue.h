// The process's one worker pool as the three exports use it: made when the extension is
// loaded, handed every request, taken down when it is unloaded.
#pragma once

#include "host/worker_pool.h"
#include "platform/isapi.h"

namespace quoril {

// Makes the pool; false when it exists already. Throws what making the pool throws.
bool openRequestQueue(DWORD shutdownLimitMs);

// Hands the request to a worker, which runs procedure(ecb). False, with nothing posted, when
// there is no pool (after closeRequestQueue), no memory, or the post fails: the request would
// otherwise never be finished.
bool queueRequest(DWORD (*procedure)(LPVOID), EXTENSION_CONTROL_BLOCK* ecb);

// Takes the pool away from new requests, waits for posts already under way, then shuts the
// pool down: every request posted before runs, then the workers end within the bounded wait.
void closeRequestQueue();

}  // namespace quoril
