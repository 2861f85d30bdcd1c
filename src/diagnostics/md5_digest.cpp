#include "diagnostics/md5_digest.h"

#include "diagnostics/system_error_text.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quoril {
namespace {

// A byte's two lower-case hex digits, so that each byte of the value is one look-up.
struct HexPair {
    char digits[2];
};

constexpr std::array<HexPair, 256> kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<HexPair, 256> pairs{};
    for (std::size_t byte = 0; byte < pairs.size(); ++byte) {
        pairs[byte] = HexPair{{kDigits[byte >> 4], kDigits[byte & 0x0F]}};
    }
    return pairs;
}();

}  // namespace

Md5Digest::Md5Digest() {
    // CRYPT_VERIFYCONTEXT asks for no stored key container, which plain hashing does not need.
    if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        throw std::runtime_error(lastErrorText());
    }
    if (!CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash_)) {
        // The error is read after the release, as the callers expect.
        CryptReleaseContext(provider_, 0);
        throw std::runtime_error(lastErrorText());
    }
}

Md5Digest::~Md5Digest() {
    // The hash goes first, since it was created within the provider.
    CryptDestroyHash(hash_);
    CryptReleaseContext(provider_, 0);
}

void Md5Digest::update(const std::string& text) {
    if (!CryptHashData(hash_, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size()), 0)) {
        throw std::runtime_error(lastErrorText());
    }
}

std::string Md5Digest::hexDigest() {
    DWORD size = 0;
    DWORD length = sizeof(size);
    if (!CryptGetHashParam(hash_, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0)) {
        throw std::runtime_error(lastErrorText());
    }
    // MD5's 16 bytes fit the room on the stack; a larger hash gets a buffer of its own.
    std::array<BYTE, 64> room{};
    std::vector<BYTE> larger;
    BYTE* value = size == 0 ? nullptr : room.data();  // as an empty buffer would be
    if (size > room.size()) {
        larger.resize(size);
        value = larger.data();
    }
    if (!CryptGetHashParam(hash_, HP_HASHVAL, value, &size, 0)) {
        throw std::runtime_error(lastErrorText());
    }
    std::string text(2 * static_cast<std::size_t>(size), '\0');
    char* digits = &text[0];
    for (DWORD i = 0; i < size; ++i, digits += 2) {
        std::memcpy(digits, kHexPairs[value[i]].digits, 2);
    }
    return text;
}

}  // namespace quoril
