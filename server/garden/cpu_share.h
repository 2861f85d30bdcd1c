// --cpu-affinity: the processors the server may run on, shared out among its worker processes.
#pragma once

#include <sched.h>

#include <string>

namespace quoril::server {

// The share of the worker in slot `slot` of `workers`: with as many workers as processors or
// more, one processor each (in turn); with fewer, a run of neighbouring ones. `allowed` is the
// set the server may run on. Empty when `allowed` is.
cpu_set_t cpuShare(const cpu_set_t& allowed, unsigned slot, unsigned workers);

// Keeps the calling process, every thread it has and the ones they start, to its share of the
// processors it may run on now. False, with why in error, when the kernel refuses.
bool keepToCpuShare(unsigned slot, unsigned workers, std::string& error);

}  // namespace quoril::server
