// System message texts for the codes this layer reports, and the buffers FormatMessageA
// hands out.
#include "platform/win32.h"

#include <cstdlib>
#include <cstring>

namespace {

// The text points at a string literal, so it lives as long as the module and callers get copies of
// it, never the pointer itself.
struct MessageText {
    DWORD code;
    const char* text;
};

// Windows' own wording. The texts are returned as they stand: inserts (%1) are not expanded.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for "
     "%2.\r\n"},
    {ERROR_ABANDONED_WAIT_0, "ERROR_ABANDONED_WAIT_0\r\n"},
    {ERROR_INVALID_INDEX, "Invalid index.\r\n"},
    {NTE_BAD_UID, "Bad UID.\r\n"},
    {NTE_BAD_HASH, "Bad Hash.\r\n"},
    {NTE_BAD_KEY, "Bad Key.\r\n"},
    {NTE_BAD_LEN, "Bad Length.\r\n"},
    {NTE_BAD_ALGID, "Invalid algorithm specified.\r\n"},
    {NTE_BAD_FLAGS, "Invalid flags specified.\r\n"},
    {NTE_BAD_TYPE, "Invalid type specified.\r\n"},
    {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state.\r\n"},
    {NTE_NO_MEMORY, "Insufficient memory available for the operation.\r\n"},
    {NTE_BAD_PROV_TYPE, "Invalid provider type specified.\r\n"},
    {NTE_FAIL, "An internal error occurred.\r\n"},
};

// Scans for an exact match and returns null for a code without an entry. ERROR_SUCCESS has an
// entry of its own, so code 0 yields a text and not null.
const char* findMessage(DWORD code) {
    for (const MessageText& message : kMessages) {
        if (message.code == code) return message.text;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Returns the text's length without its terminating null, or 0 after setting the last error.
// Success leaves the last error as it was.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId,
                            DWORD /*dwLanguageId*/, LPSTR lpBuffer, DWORD nSize,
                            va_list* /*Arguments*/) {
    // Only the system's table is here, in one language, so every language id is served.
    constexpr DWORD supported =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    // Checked before the look-up, so a call with an unsupported flag reports
    // ERROR_INVALID_PARAMETER even when the code is unknown too.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & ~supported) != 0 || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = findMessage(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const size_t length = std::strlen(text);
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // nSize is the least the caller wants allocated; the buffer is the caller's until
        // LocalFree.
        const size_t bytes = length + 1 > nSize ? length + 1 : nSize;
        // For "Access is denied.\r\n" the length is 19, so an nSize of 0 allocates 20 bytes and an
        // nSize of 64 allocates 64. It must come from malloc because LocalFree passes it to free.
        char* buffer = static_cast<char*>(std::malloc(bytes));
        if (!buffer) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // The extra byte carries the terminating null. In this mode lpBuffer is really the address
        // of the caller's pointer, which is written only once the copy is complete, so a failed
        // call leaves it unchanged.
        std::memcpy(buffer, text, length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = buffer;
    } else {
        // The null needs room as well: a text of length 19 fails with an nSize of 19 and fits with
        // 20. Nothing is cut short or partly written.
        if (nSize < length + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpBuffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

// Takes buffers that FormatMessageA allocated; null is harmless, as free ignores it. The null
// returned is the Windows sign of success.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

}  // extern "C"
