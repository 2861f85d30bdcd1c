/*
 * Computes an MD5 digest over input that arrives in pieces of any size. Bytes gather in a 64-byte
 * buffer, and each full block is mixed into four 32-bit state words. Finishing feeds the padding
 * through the same update path, which compresses the last block, and then writes the state out as
 * 16 bytes.
 */
#include "platform/md5.h"

#include <cstring>

namespace platform {
namespace {

// MD5 reads its message as little-endian 32-bit words, whatever the machine's order.
std::uint32_t loadWord(const unsigned char* p) {
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void storeWord(std::uint32_t word, unsigned char* p) {
    p[0] = static_cast<unsigned char>(word);
    p[1] = static_cast<unsigned char>(word >> 8);
    p[2] = static_cast<unsigned char>(word >> 16);
    p[3] = static_cast<unsigned char>(word >> 24);
}

// bits must lie in 1 to 31, since a shift by 32 is undefined; the amounts used here run from 4 to
// 23.
std::uint32_t rotateLeft(std::uint32_t x, int bits) { return x << bits | x >> (32 - bits); }

// The four auxiliary functions; F and G in the forms that need one operation less.
std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// Selects bit by bit: where z is 1 the result is x, where z is 0 it is y.
std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
std::uint32_t i(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// Function is a template argument, so each round gets its own instance with the call open to
// inlining. Only a changes; callers rotate the four names from step to step instead of moving the
// values. Sums wrap modulo 2^32, as the algorithm needs.
template <std::uint32_t (*Function)(std::uint32_t, std::uint32_t, std::uint32_t)>
void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
          std::uint32_t constant, int bits) {
    a = b + rotateLeft(a + Function(b, c, d) + word + constant, bits);
}

}  // namespace

// Reads exactly 64 bytes at block, which needs no alignment because the words are assembled byte
// by byte. The steps depend on one another's results, so their order is fixed.
void Md5::compress(const unsigned char* block) {
    std::uint32_t x[16];
    for (int k = 0; k < 16; ++k) x[k] = loadWord(block + 4 * k);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    step<f>(a, b, c, d, x[0], 0xd76aa478, 7);
    step<f>(d, a, b, c, x[1], 0xe8c7b756, 12);
    step<f>(c, d, a, b, x[2], 0x242070db, 17);
    step<f>(b, c, d, a, x[3], 0xc1bdceee, 22);
    step<f>(a, b, c, d, x[4], 0xf57c0faf, 7);
    step<f>(d, a, b, c, x[5], 0x4787c62a, 12);
    step<f>(c, d, a, b, x[6], 0xa8304613, 17);
    step<f>(b, c, d, a, x[7], 0xfd469501, 22);
    step<f>(a, b, c, d, x[8], 0x698098d8, 7);
    step<f>(d, a, b, c, x[9], 0x8b44f7af, 12);
    step<f>(c, d, a, b, x[10], 0xffff5bb1, 17);
    step<f>(b, c, d, a, x[11], 0x895cd7be, 22);
    step<f>(a, b, c, d, x[12], 0x6b901122, 7);
    step<f>(d, a, b, c, x[13], 0xfd987193, 12);
    step<f>(c, d, a, b, x[14], 0xa679438e, 17);
    step<f>(b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes word (5k + 1) mod 16 at step k: 1, 6, 11, 0 and so on.
    step<g>(a, b, c, d, x[1], 0xf61e2562, 5);
    step<g>(d, a, b, c, x[6], 0xc040b340, 9);
    step<g>(c, d, a, b, x[11], 0x265e5a51, 14);
    step<g>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    step<g>(a, b, c, d, x[5], 0xd62f105d, 5);
    step<g>(d, a, b, c, x[10], 0x02441453, 9);
    step<g>(c, d, a, b, x[15], 0xd8a1e681, 14);
    step<g>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    step<g>(a, b, c, d, x[9], 0x21e1cde6, 5);
    step<g>(d, a, b, c, x[14], 0xc33707d6, 9);
    step<g>(c, d, a, b, x[3], 0xf4d50d87, 14);
    step<g>(b, c, d, a, x[8], 0x455a14ed, 20);
    step<g>(a, b, c, d, x[13], 0xa9e3e905, 5);
    step<g>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    step<g>(c, d, a, b, x[7], 0x676f02d9, 14);
    step<g>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round takes word (3k + 5) mod 16: 5, 8, 11, 14, 1.
    step<h>(a, b, c, d, x[5], 0xfffa3942, 4);
    step<h>(d, a, b, c, x[8], 0x8771f681, 11);
    step<h>(c, d, a, b, x[11], 0x6d9d6122, 16);
    step<h>(b, c, d, a, x[14], 0xfde5380c, 23);
    step<h>(a, b, c, d, x[1], 0xa4beea44, 4);
    step<h>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    step<h>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    step<h>(b, c, d, a, x[10], 0xbebfbc70, 23);
    step<h>(a, b, c, d, x[13], 0x289b7ec6, 4);
    step<h>(d, a, b, c, x[0], 0xeaa127fa, 11);
    step<h>(c, d, a, b, x[3], 0xd4ef3085, 16);
    step<h>(b, c, d, a, x[6], 0x04881d05, 23);
    step<h>(a, b, c, d, x[9], 0xd9d4d039, 4);
    step<h>(d, a, b, c, x[12], 0xe6db99e5, 11);
    step<h>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    step<h>(b, c, d, a, x[2], 0xc4ac5665, 23);

    // The fourth round takes word 7k mod 16: 0, 7, 14, 5.
    step<i>(a, b, c, d, x[0], 0xf4292244, 6);
    step<i>(d, a, b, c, x[7], 0x432aff97, 10);
    step<i>(c, d, a, b, x[14], 0xab9423a7, 15);
    step<i>(b, c, d, a, x[5], 0xfc93a039, 21);
    step<i>(a, b, c, d, x[12], 0x655b59c3, 6);
    step<i>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    step<i>(c, d, a, b, x[10], 0xffeff47d, 15);
    step<i>(b, c, d, a, x[1], 0x85845dd1, 21);
    step<i>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    step<i>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    step<i>(c, d, a, b, x[6], 0xa3014314, 15);
    step<i>(b, c, d, a, x[13], 0x4e0811a1, 21);
    step<i>(a, b, c, d, x[4], 0xf7537e82, 6);
    step<i>(d, a, b, c, x[11], 0xbd3af235, 10);
    step<i>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    step<i>(b, c, d, a, x[9], 0xeb86d391, 21);

    // The block's result is added to the state it started from, not stored over it, which chains
    // each block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

// With 50 bytes held, a call with 100 takes 14 to complete the buffer, compresses one 64-byte
// block straight from the input and keeps the last 22.
void Md5::update(const void* data, std::size_t length) {
    // An empty piece may come with a null pointer, which must not reach memcpy.
    if (length == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Taken before length_ grows, since it is the fill level of the buffer as the previous call
    // left it.
    std::size_t held = length_ % kBlockSize;
    length_ += length;
    if (held > 0) {
        const std::size_t take = length < kBlockSize - held ? length : kBlockSize - held;
        std::memcpy(buffer_ + held, bytes, take);
        bytes += take;
        length -= take;
        held += take;
        // The piece did not fill the block, so all of it is now in the buffer.
        if (held < kBlockSize) return;
        compress(buffer_);
    }
    for (; length >= kBlockSize; bytes += kBlockSize, length -= kBlockSize) compress(bytes);
    // The buffer is empty at this point, so the tail goes to its start.
    if (length > 0) std::memcpy(buffer_, bytes, length);
}

void Md5::finish(unsigned char (&value)[kSize]) {
    // A 1 bit, zeros up to 8 bytes short of a block's end, then the length in bits (modulo 2^64).
    const std::uint64_t bits = length_ * 8;
    const std::size_t held = length_ % kBlockSize;
    unsigned char padding[2 * kBlockSize] = {0x80};
    // The 0x80 byte and the 8 length bytes need 9 free bytes. With 3 held, 61 bytes of padding end
    // the same block; with 56 held there is no room, so 72 bytes run to the end of the next one.
    const std::size_t padLength = (held < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize) - held;
    // The length is stored low byte first, like the message words.
    for (int k = 0; k < 8; ++k)
        padding[padLength - 8 + k] = static_cast<unsigned char>(bits >> 8 * k);
    // This also changes length_, which is why bits was computed beforehand. The total is now a
    // multiple of 64, so nothing stays in the buffer.
    update(padding, padLength);
    for (int k = 0; k < 4; ++k) storeWord(state_[k], value + 4 * k);
}

}  // namespace platform
