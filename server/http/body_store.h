// A request body received whole before its request is dispatched, so that no worker waits on an
// uploading client: the first bytes in memory (the extension's lpbData), the rest in an unnamed
// temporary file that ReadClient serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/unique_fd.h"

namespace quoril::server {

// Leaves the chars a vector grows by uninitialised: the body's bytes are received over them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class BodyStore {
  public:
    // IIS's default preload (uploadReadAheadSize): a stalled upload holds no more than this.
    static constexpr std::size_t kMemoryBytes = 48 * 1024;
    using Memory = std::vector<char, UninitialisedAllocator<char>>;

    // Free space of the memory part, for bytes received in place.
    struct Room {
        char* data = nullptr;
        std::size_t size = 0;
    };

    // directory: where the temporary file goes (empty: $TMPDIR as the process first saw it, else
    // /tmp). memoryBytes: the part kept in memory.
    explicit BodyStore(std::string directory = {}, std::size_t memoryBytes = kMemoryBytes);

    // The body's declared length, before its first byte: the memory part is made that large
    // (at most memoryBytes) at once, so that it never grows by copying.
    void expect(std::uint64_t length);
    // False when the temporary file cannot be made or written; error() then says why.
    bool append(std::string_view bytes);
    // Where the next bytes of the memory part go, and how many fit there without growing it;
    // bytes written there count once commit() is told of them.
    Room room();
    void commit(std::size_t bytes);
    std::uint64_t size() const { return used_ + fileBytes_; }
    const std::string& error() const { return error_; }

    // The in-memory part, handed over once (it becomes lpbData).
    Memory takeMemory();

    // The next bytes of the file part, in order, into buffer; 0 at its end, -1 on a read error.
    // One reader at a time.
    long readNext(void* buffer, std::size_t room);

  private:
    bool openFile();

    std::string directory_;
    std::size_t memoryBytes_;
    Memory memory_;  // its first used_ bytes are the body's
    std::size_t used_ = 0;
    UniqueFd file_;
    std::uint64_t fileBytes_ = 0;
    std::uint64_t readOffset_ = 0;
    std::string error_;
};

}  // namespace quoril::server
