// CryptoAPI's MD5 hashing and random bytes.
#include "platform/futex_lock.h"
#include "platform/handle_table.h"
#include "platform/md5.h"
#include "platform/win32.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace platform {
namespace {

constexpr DWORD kMd5Size = Md5::kSize;

// Holds no state beyond its kind: it exists so that a provider handle can be looked up and told
// apart from a hash handle.
class CryptProvider final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::cryptProvider;

    CryptProvider() : KernelObject(kKind) {}
};

class CryptHash final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::cryptHash;

    CryptHash() : KernelObject(kKind) {}

    FutexLock mutex;
    Md5 md5;
    bool finished = false;  // the value has been read; no more data may be added
    // The digest is kept here because md5 is finished only once; later reads copy these bytes
    // again.
    unsigned char value[kMd5Size] = {};
};

// Makes a T, enters it in the handle table and hands out its handle; a failure to allocate
// either is CryptoAPI's NTE_NO_MEMORY.
template <class T, class... Args>
BOOL storeNew(ULONG_PTR* handleOut, Args&&... args) {
    const ULONG_PTR handle = insertNew<T>(std::forward<Args>(args)...);
    if (handle == 0) {
        SetLastError(NTE_NO_MEMORY);
        return FALSE;
    }
    *handleOut = handle;
    return TRUE;
}

// Hands out a parameter value the CryptoAPI way: the size alone for a null buffer,
// ERROR_MORE_DATA and the size for a short one. Returns TRUE when value is to be copied out
// (or was), with *copy telling which.
BOOL roomFor(DWORD size, const BYTE* data, DWORD* dataLength, bool* copy) {
    // The caller's capacity has to be read before the same variable is overwritten with the needed
    // size. For a 16-byte digest and a capacity of 8, *dataLength becomes 16 and the call fails;
    // with 20 it also becomes 16, and the copy goes ahead.
    const DWORD room = *dataLength;
    *dataLength = size;
    *copy = false;
    if (!data) return TRUE;
    if (room < size) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    *copy = true;
    return TRUE;
}

// For values that can be read without changing the hash. HP_HASHVAL calls roomFor itself, because
// it must finish the hash between the size check and the copy.
BOOL copyParam(const void* value, DWORD size, BYTE* data, DWORD* dataLength) {
    bool copy;
    if (!roomFor(size, data, dataLength, &copy)) return FALSE;
    if (copy) std::memcpy(data, value, size);
    return TRUE;
}

// The hash that a call on handle works on, or null with the call's error set: the handle is
// checked before the flags, which no call on a hash takes.
std::shared_ptr<CryptHash> hashFor(HCRYPTHASH handle, DWORD flags) {
    std::shared_ptr<CryptHash> hash = findObjectAs<CryptHash>(handle);
    if (!hash) {
        SetLastError(NTE_BAD_HASH);
        return nullptr;
    }
    if (flags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return nullptr;
    }
    return hash;
}

}  // namespace
}  // namespace platform

using platform::CryptHash;
using platform::CryptProvider;

extern "C" {

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags) {
    if (!phProv || szContainer || szProvider) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both types are accepted and yield the same kind of object; the choice is not recorded.
    if (dwProvType != PROV_RSA_AES && dwProvType != PROV_RSA_FULL) {
        SetLastError(NTE_BAD_PROV_TYPE);
        return FALSE;
    }
    // Only ephemeral contexts: there are no key containers here.
    if (dwFlags != CRYPT_VERIFYCONTEXT) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    return platform::storeNew<platform::CryptProvider>(phProv);
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (dwFlags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    // The mask limits removal to providers, so a hash handle passed here by mistake is refused
    // with NTE_BAD_UID.
    if (!platform::removeObject(hProv, platform::kindMask(CryptProvider::kKind))) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
    if (!phHash) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The provider is only checked for existence; the new hash takes nothing from it.
    if (!platform::findObjectAs<CryptProvider>(hProv)) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    if (Algid != CALG_MD5) {
        SetLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    if (hKey != 0) {  // MD5 takes no key
        SetLastError(NTE_BAD_KEY);
        return FALSE;
    }
    if (dwFlags != 0) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    return platform::storeNew<platform::CryptHash>(phHash);
}

BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    const std::shared_ptr<CryptHash> hash = platform::hashFor(hHash, dwFlags);
    if (!hash) return FALSE;
    if (!pbData && dwDataLen > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<platform::FutexLock> lock(hash->mutex);
    if (hash->finished) {
        SetLastError(NTE_BAD_HASH_STATE);
        return FALSE;
    }
    hash->md5.update(pbData, dwDataLen);
    return TRUE;
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags) {
    const std::shared_ptr<CryptHash> hash = platform::hashFor(hHash, dwFlags);
    if (!hash) return FALSE;
    if (!pdwDataLen) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (dwParam) {
        case HP_ALGID: {
            const ALG_ID algorithm = CALG_MD5;
            return platform::copyParam(&algorithm, sizeof algorithm, pbData, pdwDataLen);
        }
        case HP_HASHSIZE: {
            const DWORD size = platform::kMd5Size;
            return platform::copyParam(&size, sizeof size, pbData, pdwDataLen);
        }
        case HP_HASHVAL: {
            // Only handing the value out finishes the hash; asking for its size does not.
            bool copy;
            if (!platform::roomFor(platform::kMd5Size, pbData, pdwDataLen, &copy)) return FALSE;
            if (!copy) return TRUE;
            std::lock_guard<platform::FutexLock> lock(hash->mutex);
            if (!hash->finished) {
                hash->md5.finish(hash->value);
                hash->finished = true;
            }
            std::memcpy(pbData, hash->value, platform::kMd5Size);
            return TRUE;
        }
        default:
            SetLastError(NTE_BAD_TYPE);
            return FALSE;
    }
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    if (!platform::removeObject(hHash, platform::kindMask(CryptHash::kKind))) {
        SetLastError(NTE_BAD_HASH);
        return FALSE;
    }
    return TRUE;
}

// The kernel's random bytes, as unpredictable as the system's own keys.
BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (!platform::findObjectAs<CryptProvider>(hProv)) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    if (!pbBuffer && dwLen > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (DWORD filled = 0; filled < dwLen;) {
        const ssize_t got = ::getrandom(pbBuffer + filled, dwLen - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            SetLastError(NTE_FAIL);
            return FALSE;
        }
        filled += static_cast<DWORD>(got);
    }
    return TRUE;
}

}  // extern "C"
