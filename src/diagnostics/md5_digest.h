// MD5 digests through CryptoAPI, as 32 lowercase hexadecimal digits.
#pragma once

#include "platform/win32.h"

#include <string>

namespace quoril {

// One digest, used once: construct, update, hexDigest. Every CryptoAPI failure throws
// std::runtime_error with the system's text for the error.
class Md5Digest {
  public:
    Md5Digest();
    ~Md5Digest();

    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void update(const std::string& text);
    std::string hexDigest();

  private:
    HCRYPTPROV provider_ = 0;
    HCRYPTHASH hash_ = 0;
};

}  // namespace quoril
