// Bringing the embedded interpreter up once per process, and down again at unload.
#pragma once

namespace quoril {

// Initialises the interpreter (no signal handlers of its own: the server owns the signals),
// puts the built-in module WsgiResponse into sys.modules, sets sys.path to the interpreter's
// fixed directories (with the folders QUORIL_PYTHON_PATH and QUORIL_SITE_PACKAGES name before
// dist-packages), readies both stream types and releases the interpreter lock,
// keeping the start-up thread state for stopInterpreter. Call once; the caller does not hold
// the lock before or after. A failed step is written to the event log.
void startInterpreter();

// Finalises the interpreter. Only once no worker can enter Python any more; from any thread
// that does not hold the lock. Does nothing when the interpreter did not start.
void stopInterpreter();

}  // namespace quoril
