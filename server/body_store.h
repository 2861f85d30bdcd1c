// A request body received whole before its request is dispatched, so that no worker waits on an
// uploading client: the first bytes in memory (the extension's lpbData), the rest in an unnamed
// temporary file that ReadClient serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace quoril::server {

class BodyStore {
  public:
    static constexpr std::size_t kMemoryBytes = 1024 * 1024;

    // directory: where the temporary file goes (empty: $TMPDIR, else /tmp). memoryBytes: the
    // part kept in memory.
    explicit BodyStore(std::string directory = {}, std::size_t memoryBytes = kMemoryBytes);

    // False when the temporary file cannot be made or written; error() then says why.
    bool append(std::string_view bytes);
    std::uint64_t size() const { return memory_.size() + fileBytes_; }
    const std::string& error() const { return error_; }

    // The in-memory part, handed over once (it becomes lpbData).
    std::vector<char> takeMemory() { return std::move(memory_); }

    // The next bytes of the file part, in order, into buffer; 0 at its end, -1 on a read error.
    // One reader at a time.
    long readNext(void* buffer, std::size_t room);

  private:
    bool openFile();

    std::string directory_;
    std::size_t memoryBytes_;
    std::vector<char> memory_;
    UniqueFd file_;
    std::uint64_t fileBytes_ = 0;
    std::uint64_t readOffset_ = 0;
    std::string error_;
};

}  // namespace quoril::server
