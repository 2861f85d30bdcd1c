// MD5 (RFC 1321), the one digest the CryptoAPI stand-in offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class Md5 {
  public:
    static constexpr std::size_t kSize = 16;

    // Adds length bytes of data; pieces hash as their concatenation.
    void update(const void* data, std::size_t length);

    // Pads the message, writes its digest to value and leaves the state spent: update and
    // finish are not to be called again.
    void finish(unsigned char (&value)[kSize]);

  private:
    static constexpr std::size_t kBlockSize = 64;

    void compress(const unsigned char* block);

    std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t length_ = 0;               // bytes added so far
    unsigned char buffer_[kBlockSize] = {};  // the start of a block not yet complete
};

}  // namespace platform
