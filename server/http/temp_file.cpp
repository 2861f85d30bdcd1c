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
        std::string name = where + "/quoril-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) error = "cannot make a temporary file in " + where + ": " + std::strerror(errno);
    return UniqueFd(fd);
}

}  // namespace quoril::server
