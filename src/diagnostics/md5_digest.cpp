/*
 * Feeds text to a CryptoAPI MD5 hash object and spells the result in hexadecimal. The constructor
 * opens the provider and then the hash inside it, and update may add text in several steps.
 * Reading the value in hexDigest finishes the hash, so no update can follow it.
 */
#include "diagnostics/md5_digest.h"

#include "diagnostics/system_error_text.h"

#include <stdexcept>
#include <vector>

namespace quoril {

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
    std::vector<BYTE> value(size);
    if (!CryptGetHashParam(hash_, HP_HASHVAL, value.data(), &size, 0)) {
        throw std::runtime_error(lastErrorText());
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (DWORD i = 0; i < size; ++i) {
        // The high half comes first: a byte of 0x3A gives 3, then a.
        text += kDigits[value[i] >> 4];
        text += kDigits[value[i] & 0x0F];
    }
    return text;
}

}  // namespace quoril
