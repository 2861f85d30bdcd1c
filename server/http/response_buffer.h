// The bytes of a connection's responses that its client cannot take yet, in order: the first in
// memory, the rest in an unnamed temporary file, so that the script that wrote them finishes and
// its worker goes back to the pool instead of waiting for a slow reader. Past its bounds (its
// own, or the process's budget) it says it is full, and only then does a writer wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "http/buffer_budget.h"
#include "http/unique_fd.h"

namespace quoril::server {

class ResponseBuffer {
  public:
    // Kept in memory by one buffer (less when the budget's memory is taken); the file part is
    // read back in pieces of kFilePiece as the client takes the bytes before it.
    static constexpr std::size_t kMemoryBytes = 256 * 1024;
    static constexpr std::size_t kFilePiece = 256 * 1024;
    // What all the buffers of one process keep in memory; past it they go to their files.
    static constexpr std::size_t kProcessMemoryBytes = 64 * 1024 * 1024;

    struct Limits {
        std::uint64_t maxBytes;  // held by this buffer before it is full
        std::size_t memoryBytes = kMemoryBytes;
    };

    // directory: of the temporary file (empty: $TMPDIR, else /tmp).
    ResponseBuffer(Limits limits, BufferBudget& budget, std::string directory = {});
    ~ResponseBuffer();
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;

    // False when the temporary file cannot be made or written (error() says why); the bytes
    // are then lost, and so is every later append.
    bool append(std::string&& bytes);
    bool append(std::string_view bytes);

    // Up to max pieces of the next bytes, in order, from memory; when the memory part is empty,
    // the next piece of the file is read into it first. The count of pieces: 0 when the buffer
    // is empty or the file cannot be read (error()).
    std::size_t peek(std::string_view* pieces, std::size_t max);
    // The first bytes were sent.
    void consume(std::size_t bytes);
    void clear();

    std::uint64_t size() const { return memoryHeld_ - frontOffset_ + (fileEnd_ - fileRead_); }
    bool empty() const { return size() == 0; }
    // Holds only memory, all of which peek shows at once (max pieces).
    bool allInMemory(std::size_t max) const {
        return fileEnd_ == fileRead_ && memory_.size() <= max;
    }
    // Past this buffer's bound or the budget's: a writer should wait for the client.
    bool full() const { return size() >= limits_.maxBytes || budget_.full(); }
    const std::string& error() const { return error_; }

  private:
    bool toFile(std::string_view bytes);
    bool readBack();
    void popFront();

    const Limits limits_;
    BufferBudget& budget_;
    const std::string directory_;
    std::deque<std::string> memory_;
    std::size_t memoryHeld_ = 0;   // bytes of the strings in memory_, the sent front included
    std::size_t frontOffset_ = 0;  // of memory_.front(), already sent
    UniqueFd file_;
    std::uint64_t fileRead_ = 0;  // the file's bytes before this are in memory_ or sent
    std::uint64_t fileEnd_ = 0;
    std::string error_;
};

}  // namespace quoril::server
