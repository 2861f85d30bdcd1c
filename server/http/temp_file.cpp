/*
 * Makes nameless scratch files and appends to them by descriptor. The caller keeps the end offset,
 * so the descriptor's own file position is neither moved nor consulted.
 */
#include "http/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quoril::server {

const std::string& temporaryDirectory() {
    static const std::string directory = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    }();
    return directory;
}

UniqueFd openTemporaryFile(const std::string& directory, std::string& error) {
    const std::string& where = directory.empty() ? temporaryDirectory() : directory;
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Reached on every O_TMPFILE failure, not just an unsupporting file system. Once the name
        // is unlinked, the open descriptor alone keeps the data, and closing it frees the space.
        std::string name = where + "/quoril-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) error = "cannot make a temporary file in " + where + ": " + std::strerror(errno);
    return UniqueFd(fd);
}

bool appendToTemporaryFile(int fd, std::string_view bytes, std::uint64_t& end, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(end));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as ENOSPC. On failure, end still
        // counts what earlier rounds wrote.
        if (n <= 0) {
            error = std::string("cannot write the temporary file: ") +
                    std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        end += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quoril::server
