/*
 * Opens a regular file without blocking, reports its size, time and inode from the open
 * descriptor, and moves that descriptor between objects so that a single owner closes it.
 */
#include "file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quoril::server {

std::optional<FileBody> FileBody::open(const std::string& path, FileFacts& facts) {
    // O_NONBLOCK: a FIFO swapped in after the mapping must not hang the network thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    FileBody body(fd);
    struct stat st {};
    // body already owns fd, so returning here closes it. facts is filled only after this check and
    // stays untouched on failure.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.modified = st.st_mtim.tv_sec;
    facts.modifiedNanos = st.st_mtim.tv_nsec;
    facts.inode = static_cast<std::uint64_t>(st.st_ino);
    return body;
}

FileBody::FileBody(FileBody&& other) noexcept
    : offset(other.offset), remaining(other.remaining), fd_(other.fd_) {
    // -1 marks the source as empty; its destructor would otherwise close the descriptor now held
    // here.
    other.fd_ = -1;
}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        offset = other.offset;
        remaining = other.remaining;
        other.fd_ = -1;
    }
    return *this;
}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quoril::server
