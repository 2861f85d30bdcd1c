// The threads this process has now.
#pragma once

#include <sys/types.h>

#include <vector>

namespace quoril::server {

// Their ids as the kernel numbers them (/proc/self/task): every thread already there, a
// sanitizer's or a preloaded library's too. Empty when the kernel cannot list them.
std::vector<pid_t> ownThreads();

}  // namespace quoril::server
