// The extension's pool made with a shutdown wait of 300 ms instead of its fixed limit, so that a
// test can see what outlives the wait. The linker sends the exports' call here (--wrap).
#include "host/request_queue.h"

// _ZN6quoril16openRequestQueueEj is the linker's name of quoril::openRequestQueue(DWORD).
extern "C" {

bool __real__ZN6quoril16openRequestQueueEj(DWORD shutdownLimitMs);

bool __wrap__ZN6quoril16openRequestQueueEj(DWORD /*shutdownLimitMs*/) {
    return __real__ZN6quoril16openRequestQueueEj(300);
}

}  // extern "C"
