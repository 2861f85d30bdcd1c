/*
 * Opens a path through one openat2 call, repeated while a signal interrupts it.
 */
#include "http/beneath_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quoril::server {

UniqueFd openBeneath(int dirFd, std::string_view relativePath, int flags) {
    const std::string path(relativePath);
    // The kernel stops reading at the first NUL, so a name holding one would open as a shorter
    // path than the caller gave; it is refused here.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        errno = path.empty() ? ENOENT : EXDEV;
        return UniqueFd();
    }
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = 0;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace quoril::server
