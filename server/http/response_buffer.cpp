/*
 * Queues bytes in order: a deque of strings first, then the unread part of a temporary file. An
 * append fills memory while the file holds nothing and spills the rest; from then on bytes go to
 * the file, until peek finds memory empty and has readBack fetch the next piece. consume then
 * drops what was sent. Every step must keep the budget's counts in line with memoryHeld_,
 * frontOffset_ and the file positions. A failure sets error_, which clear() leaves set, so later
 * appends are refused.
 */
#include "http/response_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/temp_file.h"

namespace quoril::server {

ResponseBuffer::ResponseBuffer(Limits limits, BufferBudget& budget, std::string directory)
    : limits_(limits), budget_(budget), directory_(std::move(directory)) {}

ResponseBuffer::~ResponseBuffer() { clear(); }

bool ResponseBuffer::append(std::string&& bytes) {
    if (!error_.empty()) return false;
    if (bytes.empty()) return true;
    // Whole into memory, without a copy, when it fits; otherwise as a view.
    if (fileEnd_ == fileRead_ && memoryHeld_ + bytes.size() <= limits_.memoryBytes) {
        const std::size_t granted = budget_.grantMemory(bytes.size());
        if (granted == bytes.size()) {
            memoryHeld_ += bytes.size();
            budget_.hold(bytes.size());
            memory_.push_back(std::move(bytes));
            return true;
        }
        // A partial grant goes back whole, because the view overload asks for its own.
        budget_.releaseMemory(granted);
    }
    return append(std::string_view(bytes));
}

bool ResponseBuffer::append(std::string_view bytes) {
    if (!error_.empty()) return false;
    if (bytes.empty()) return true;
    // Bytes go to memory only while the file holds none: they must leave in order.
    if (fileEnd_ == fileRead_ && memoryHeld_ < limits_.memoryBytes) {
        // With room for 256 KiB and 250 held, a 10 KiB append asks for 6; the other 4 go to the
        // file.
        const std::size_t room = std::min(bytes.size(), limits_.memoryBytes - memoryHeld_);
        const std::size_t granted = budget_.grantMemory(room);
        if (granted > 0) {
            memory_.emplace_back(bytes.substr(0, granted));
            memoryHeld_ += granted;
            budget_.hold(granted);
            bytes.remove_prefix(granted);
        }
    }
    return bytes.empty() || toFile(bytes);
}

bool ResponseBuffer::toFile(std::string_view bytes) {
    if (!file_) {
        file_ = openTemporaryFile(directory_, error_);
        if (!file_) return false;
    }
    const std::uint64_t start = fileEnd_;
    const bool written = appendToTemporaryFile(file_.get(), bytes, fileEnd_, error_);
    budget_.hold(fileEnd_ - start);  // what went in, also when the rest could not
    return written;
}

bool ResponseBuffer::readBack() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, fileEnd_ - fileRead_));
    std::string piece(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(file_.get(), piece.data() + got, want - got,
                                  static_cast<off_t>(fileRead_ + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before fileEnd_; errno is not set then, so EIO stands in.
        if (n <= 0) {
            error_ = std::string("cannot read the temporary file: ") +
                     std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    fileRead_ += want;
    // The piece is already in memory, so it is counted without asking. hold() is not repeated:
    // toFile counted these bytes when they were written.
    budget_.forceMemory(want);
    memoryHeld_ += want;
    memory_.push_back(std::move(piece));
    if (fileRead_ == fileEnd_) {
        // All of it is in memory now: the next spill starts a new file.
        file_.reset();
        fileRead_ = fileEnd_ = 0;
    }
    return true;
}

std::size_t ResponseBuffer::peek(std::string_view* pieces, std::size_t max) {
    if (memory_.empty() && fileEnd_ > fileRead_ && error_.empty()) readBack();
    std::size_t count = 0;
    for (auto it = memory_.begin(); it != memory_.end() && count < max; ++it, ++count) {
        // The views point into memory_: they last until consume or clear drops their string.
        pieces[count] = *it;
        if (count == 0) pieces[count].remove_prefix(frontOffset_);
    }
    return count;
}

void ResponseBuffer::popFront() {
    const std::size_t size = memory_.front().size();
    memory_.pop_front();
    memoryHeld_ -= size;
    frontOffset_ = 0;
    budget_.releaseMemory(size);
}

void ResponseBuffer::consume(std::size_t bytes) {
    while (bytes > 0 && !memory_.empty()) {
        const std::size_t now = std::min(bytes, memory_.front().size() - frontOffset_);
        // Held bytes are released as they are sent, but a string's memory only in popFront, once
        // its last byte has gone.
        budget_.release(now);
        bytes -= now;
        frontOffset_ += now;
        if (frontOffset_ < memory_.front().size()) return;
        popFront();
    }
}

void ResponseBuffer::clear() {
    // Must come first: size() is worked out from the counters that the next lines reset.
    budget_.release(size());
    while (!memory_.empty()) popFront();
    file_.reset();
    fileRead_ = fileEnd_ = 0;
}

}  // namespace quoril::server
