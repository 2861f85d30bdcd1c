// What the three exports share with the rest of the process beside the ISAPI interface.
#pragma once

#include "host/worker_pool.h"

namespace quoril {

// The pool that GetExtensionVersion made, until TerminateExtension takes it down; null
// before and after. Not exported from the library.
WorkerPool* extensionPool();

}  // namespace quoril
