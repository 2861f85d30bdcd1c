// Opening a file under a directory so that no path component, symbolic links included, can lead
// outside it, whatever happens to the tree meanwhile: the check and the open are one system call.
#pragma once

#include <string_view>

#include "http/unique_fd.h"

namespace quoril::server {

// Opens relativePath (no leading '/') below the directory dirFd with openat2 RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS: links that stay below are followed, anything resolving outside
// (absolute links, "..", links out, /proc magic links) fails. flags as for open(2); O_CLOEXEC is
// always added. An invalid result leaves errno set: EXDEV for a way out, ENOSYS on kernels
// before Linux 5.6 (nothing is then opened at all).
UniqueFd openBeneath(int dirFd, std::string_view relativePath, int flags);

}  // namespace quoril::server
