// A static file's bytes still to be sent: the open file and the range left. Owns the descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "static_file.h"

namespace quoril::server {

class FileBody {
  public:
    // Opens a regular file for reading; nothing for a missing, unreadable or non-regular one.
    static std::optional<FileBody> open(const std::string& path, FileFacts& facts);

    FileBody(FileBody&& other) noexcept;
    FileBody& operator=(FileBody&& other) noexcept;
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    ~FileBody();

    int fd() const { return fd_; }
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;

  private:
    explicit FileBody(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quoril::server
