/*
 * Has Windows allocate the message for an error code, copies it into a std::string and frees the
 * buffer; a failed lookup or copy ends as an empty string.
 */
#include "diagnostics/system_error_text.h"

#include <memory>
#include <new>

namespace quoril {

namespace {

// The language FormatMessageA is asked for: not the neutral default (0x0400).
constexpr DWORD kMessageLanguage = 0x100800;

struct LocalFreeDeleter {
    void operator()(char* buffer) const { LocalFree(buffer); }
};

}  // namespace

std::string systemErrorText(DWORD code) {
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast of
    // the pointer's own address.
    const DWORD count =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                       kMessageLanguage, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // Owned before the first return, so the buffer is freed even when the copy throws.
    const std::unique_ptr<char, LocalFreeDeleter> owned(buffer);
    if (count == 0 || buffer == nullptr) return std::string();
    try {
        return std::string(buffer, count);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

std::string lastErrorText() { return systemErrorText(GetLastError()); }

}  // namespace quoril
