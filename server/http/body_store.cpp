/*
 * Fills a bounded memory part first and spills the rest of a body to a temporary file made on
 * first need. Bytes come through append(), or are written into room() and counted by commit();
 * readNext() then serves the file part alone, at its own offset. Once error_ is set, append()
 * takes nothing more.
 */
#include "http/body_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/temp_file.h"

namespace quoril::server {

BodyStore::BodyStore(std::string directory, std::size_t memoryBytes)
    : directory_(directory.empty() ? temporaryDirectory() : std::move(directory)),
      memoryBytes_(memoryBytes) {}

bool BodyStore::openFile() {
    file_ = openTemporaryFile(directory_, error_);
    return static_cast<bool>(file_);
}

void BodyStore::expect(std::uint64_t length) {
    // Once bytes have been received the size is left alone; a length over memoryBytes_ is cut to
    // it.
    if (used_ == 0 && memory_.size() < length)
        memory_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, memoryBytes_)));
}

BodyStore::Room BodyStore::room() { return {memory_.data() + used_, memory_.size() - used_}; }

// Capped at the space left, since room() and append() subtract used_ from the size.
void BodyStore::commit(std::size_t bytes) { used_ += std::min(bytes, memory_.size() - used_); }

BodyStore::Memory BodyStore::takeMemory() {
    memory_.resize(used_);
    used_ = 0;
    return std::move(memory_);
}

bool BodyStore::append(std::string_view bytes) {
    if (!error_.empty()) return false;
    if (used_ < memoryBytes_) {
        // With a limit of 10 and 8 used, 5 bytes split into 2 for memory and 3 for the file.
        const std::size_t taken = std::min(bytes.size(), memoryBytes_ - used_);
        if (memory_.size() - used_ < taken) {
            // A body of unknown length (chunked) gets the whole memory part with its first
            // bytes: growing it would copy what it holds each time. Unwritten, its pages cost
            // nothing.
            Memory whole;
            whole.resize(memoryBytes_);
            if (used_ > 0) std::memcpy(whole.data(), memory_.data(), used_);
            memory_ = std::move(whole);
        }
        if (taken > 0) std::memcpy(memory_.data() + used_, bytes.data(), taken);
        used_ += taken;
        bytes.remove_prefix(taken);
    }
    if (bytes.empty()) return true;
    if (!file_ && !openFile()) return false;
    return appendToTemporaryFile(file_.get(), bytes, fileBytes_, error_);
}

long BodyStore::readNext(void* buffer, std::size_t room) {
    if (readOffset_ >= fileBytes_ || room == 0) return 0;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, fileBytes_ - readOffset_));
    for (;;) {
        ssize_t n = ::pread(file_.get(), buffer, room, static_cast<off_t>(readOffset_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the file cannot end before what was written
        // A short read is fine: the next call goes on from here.
        readOffset_ += static_cast<std::uint64_t>(n);
        return static_cast<long>(n);
    }
}

}  // namespace quoril::server
