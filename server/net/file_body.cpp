#include "net/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "http/beneath_open.h"

namespace quoril::server {

std::optional<FileBody> FileBody::open(int rootFd, std::string_view relativePath,
                                       FileFacts& facts) {
    while (!relativePath.empty() && relativePath.front() == '/') relativePath.remove_prefix(1);
    // O_NONBLOCK: a FIFO swapped in after the mapping must not hang the network thread.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd = openBeneath(rootFd, relativePath, flags);
    if (!fd && errno == ENOSYS) {
        // Kernels before 5.6: the mapping's own check of the resolved path stands alone.
        fd = UniqueFd(::openat(rootFd, std::string(relativePath).c_str(), flags | O_CLOEXEC));
    }
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.modified = st.st_mtim.tv_sec;
    facts.modifiedNanos = st.st_mtim.tv_nsec;
    facts.inode = static_cast<std::uint64_t>(st.st_ino);
    FileBody body;
    body.file = std::move(fd);
    return body;
}

}  // namespace quoril::server
