// The reading half of a request: server variables and the body, over the bytes the server
// preloaded and ReadClient.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quoril {

class HttpContext;

// ReadClient failed: the client stopped sending the body (it went away, or was too slow).
class BodyReadError : public std::runtime_error {
  public:
    BodyReadError() : std::runtime_error("The request body could not be read from the client.") {}
};

class HttpRequest {
  public:
    HttpRequest();

    // The variable's value up to its NUL; empty when the server has none.
    std::string getServerVariable(const std::string& name);
    // The same into value, for a caller that makes many queries: the first buffer offered is
    // the request's own room of kServerVariableMaxRoom bytes, so that most values take one call,
    // and one string kept across the queries (kServerVariableRoom reserved) no allocation. A
    // longer value takes a second call, as with the query above. One query at a time: the room
    // is the request's, as its body position is.
    void getServerVariable(const char* name, std::string& value);
    // The same, the value seen where the query left it (the request's room, or a longer value's
    // own string): valid until the next query, so that a caller that only reads it copies nothing.
    std::string_view serverVariable(const char* name);
    static constexpr std::size_t kServerVariableRoom = 256;
    static constexpr std::size_t kServerVariableMaxRoom = 1024;
    // The next count body bytes, fewer only when the body ends early (ReadClient delivering
    // nothing); empty, with nothing consumed, when the read would run past the end of the body.
    // Throws BodyReadError when ReadClient fails.
    std::string readBytes(uint32_t count);
    // The same into buffer, which has room for count bytes: the count delivered. Call only when
    // fits(count). The interpreter lock may be given up meanwhile: buffer must be no Python
    // code's but the caller's.
    uint32_t readInto(char* buffer, uint32_t count);
    // Whether readBytes(count) delivers anything: count is not 0 and stays inside the body.
    bool fits(uint32_t count) const;
    // The body bytes not yet consumed.
    uint32_t remaining() const;
    // The next body line with its line feed, or its first limit bytes when it is longer (the
    // rest is the next read's); empty at the end of the body. Throws BodyReadError when
    // ReadClient fails.
    std::string readLine(std::size_t limit = kWholeLine);
    static constexpr std::size_t kWholeLine = static_cast<std::size_t>(-1);

    HttpContext* context = nullptr;
    // Body bytes consumed so far, preloaded and client-read alike.
    uint32_t position = 0;
    // Unique for the life of the process, so that a stream kept past its request can tell
    // that the request it was made for is gone without touching it.
    const uint64_t serial;

  private:
    // All zero before each query, as the one-shot query's buffer is: what the host leaves
    // unwritten reads as the end of the value. Only what a query wrote is cleared after it. A
    // block of its own: inside the request it would take the request past the allocator's
    // small sizes, whose blocks are handed out and back fastest.
    std::unique_ptr<std::array<char, kServerVariableMaxRoom>> variableRoom_ =
        std::make_unique<std::array<char, kServerVariableMaxRoom>>();
    // The room's bytes the last query wrote, cleared at the start of the next one.
    std::size_t variableRoomUsed_ = 0;
    // A value longer than the room, fetched with a second call.
    std::string longVariable_;
    // Bytes from ReadClient ahead of position, fetched a block at a time for readLine, so that
    // a line costs one server call per block rather than per byte.
    std::string readAhead_;
    std::size_t readAheadOffset_ = 0;

    uint32_t takeReadAhead(char* buffer, uint32_t room);
};

}  // namespace quoril
