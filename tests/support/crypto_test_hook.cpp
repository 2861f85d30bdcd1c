// The CryptoAPI failure hook: the programs that link it have their calls of the six CryptoAPI
// functions redirected here by the linker (--wrap), so libquoril.so carries none of it.
#include "support/crypto_test_hook.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Failures that tests asked for, per thread: function name and error.
std::vector<std::pair<std::string, DWORD>>& requestedFailures() {
    thread_local std::vector<std::pair<std::string, DWORD>> failures;
    return failures;
}

// True (with the last error set) when a failure of this call was asked for.
bool failsOnRequest(const char* functionName) {
    auto& failures = requestedFailures();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (it->first == functionName) {
            SetLastError(it->second);
            failures.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

void failNextCryptoCall(const char* functionName, DWORD error) {
    auto& failures = requestedFailures();
    for (auto& failure : failures) {
        if (failure.first == functionName) {
            failure.second = error;
            return;
        }
    }
    failures.emplace_back(functionName, error);
}

}  // namespace platform

extern "C" {

BOOL WINAPI __real_CryptAcquireContextW(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD);
BOOL WINAPI __real_CryptReleaseContext(HCRYPTPROV, DWORD);
BOOL WINAPI __real_CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
BOOL WINAPI __real_CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD);
BOOL WINAPI __real_CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
BOOL WINAPI __real_CryptDestroyHash(HCRYPTHASH);

BOOL WINAPI __wrap_CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                        DWORD dwProvType, DWORD dwFlags) {
    if (platform::failsOnRequest("CryptAcquireContextW")) return FALSE;
    return __real_CryptAcquireContextW(phProv, szContainer, szProvider, dwProvType, dwFlags);
}

BOOL WINAPI __wrap_CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (platform::failsOnRequest("CryptReleaseContext")) return FALSE;
    return __real_CryptReleaseContext(hProv, dwFlags);
}

BOOL WINAPI __wrap_CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                   HCRYPTHASH* phHash) {
    if (platform::failsOnRequest("CryptCreateHash")) return FALSE;
    return __real_CryptCreateHash(hProv, Algid, hKey, dwFlags, phHash);
}

BOOL WINAPI __wrap_CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                 DWORD dwFlags) {
    if (platform::failsOnRequest("CryptHashData")) return FALSE;
    return __real_CryptHashData(hHash, pbData, dwDataLen, dwFlags);
}

BOOL WINAPI __wrap_CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags) {
    if (platform::failsOnRequest("CryptGetHashParam")) return FALSE;
    return __real_CryptGetHashParam(hHash, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL WINAPI __wrap_CryptDestroyHash(HCRYPTHASH hHash) {
    if (platform::failsOnRequest("CryptDestroyHash")) return FALSE;
    return __real_CryptDestroyHash(hHash);
}

}  // extern "C"
