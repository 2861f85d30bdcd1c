// The reading half of a request: server variables and the body, over the bytes the server
// preloaded and ReadClient.
#pragma once

#include <cstdint>
#include <string>

namespace quoril {

class HttpContext;

class HttpRequest {
  public:
    HttpRequest();

    // The variable's value up to its NUL; empty when the server has none.
    std::string getServerVariable(const std::string& name);
    // Up to count next body bytes (fewer when ReadClient delivers fewer); empty, with nothing
    // consumed, when the read would run past the end of the body.
    std::string readBytes(uint32_t count);
    // The next body line with its line feed; empty at the end of the body.
    std::string readLine();

    HttpContext* context = nullptr;
    // Body bytes consumed so far, preloaded and client-read alike.
    uint32_t position = 0;
    // Unique for the life of the process, so that a stream kept past its request can tell
    // that the request it was made for is gone without touching it.
    const uint64_t serial;
};

}  // namespace quoril
