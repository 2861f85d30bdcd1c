// A static file's bytes still to be sent: the open file and the range left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/static_file.h"
#include "http/unique_fd.h"

namespace quoril::server {

struct FileBody {
    // Opens the regular file at relativePath below the root directory rootFd, refusing any way
    // out of it (links swapped in after the mapping included); nothing for a missing, unreadable,
    // escaping or non-regular file.
    static std::optional<FileBody> open(int rootFd, std::string_view relativePath,
                                        FileFacts& facts);

    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
};

}  // namespace quoril::server
