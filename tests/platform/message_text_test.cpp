// System message texts from FormatMessageA.
#include "platform_test_support.h"

#include <cstring>
#include <string>

namespace {

// With the allocate flag the function creates the buffer itself and stores its address through the
// buffer argument. That is why callers pass the address of a pointer cast to LPSTR, and why they
// must release the result with LocalFree.
constexpr DWORD kAllocate = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
constexpr DWORD kLanguage = 0x100800;

// Every code the layer sets.
const DWORD kLayerCodes[] = {
    ERROR_SUCCESS,
    ERROR_FILE_NOT_FOUND,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_INVALID_DATA,
    ERROR_WRITE_FAULT,
    ERROR_INVALID_PARAMETER,
    ERROR_INSUFFICIENT_BUFFER,
    ERROR_NO_DATA,
    ERROR_MORE_DATA,
    ERROR_MR_MID_NOT_FOUND,
    ERROR_ABANDONED_WAIT_0,
    ERROR_INVALID_INDEX,
    WAIT_TIMEOUT,
    NTE_BAD_UID,
    NTE_BAD_HASH,
    NTE_BAD_KEY,
    NTE_BAD_LEN,
    NTE_BAD_ALGID,
    NTE_BAD_FLAGS,
    NTE_BAD_TYPE,
    NTE_BAD_HASH_STATE,
    NTE_NO_MEMORY,
    NTE_BAD_PROV_TYPE,
    NTE_FAIL,
};

// Copies the text out and frees the buffer, passing the returned length back through count. An
// empty result means that the call failed and left the pointer null; the marker text shows a
// pointer that was set in spite of failure.
std::string allocatedText(DWORD code, DWORD language, DWORD* count) {
    LPSTR buffer = nullptr;
    *count = FormatMessageA(kAllocate, nullptr, code, language, reinterpret_cast<LPSTR>(&buffer), 0,
                            nullptr);
    if (*count == 0) return buffer ? "<buffer set on failure>" : "";
    std::string text(buffer);
    // LocalFree returns null on success and the handle itself on failure.
    EXPECT_EQ(LocalFree(buffer), nullptr);
    return text;
}

TEST(MessageText, EveryCodeTheLayerSetsHasALineEndingInCrLf) {
    for (DWORD code : kLayerCodes) {
        // Both language values must find a text for every code.
        for (DWORD language : {kLanguage, DWORD{0}}) {
            DWORD count = 0;
            const std::string text = allocatedText(code, language, &count);
            // More than 2 means that there is text besides the CR LF. Being fatal, it also stops
            // an empty string from reaching size() - 2 below, which would wrap round.
            ASSERT_GT(count, 2u) << std::hex << code;
            EXPECT_EQ(count, text.size()) << std::hex << code;
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << code;
            // find gives the first line feed, so finding it at the last position proves that the
            // text is a single line.
            EXPECT_EQ(text.find('\n'), text.size() - 1) << std::hex << code;
        }
    }
}

TEST(MessageText, KeepsWindowsWording) {
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
        {NTE_BAD_ALGID, "Invalid algorithm specified.\r\n"},
    };
    for (const auto& c : cases) {
        DWORD count = 0;
        // An exact comparison, so punctuation and the closing CR LF count too.
        EXPECT_EQ(allocatedText(c.code, kLanguage, &count), c.text);
    }
}

// The text is 19 characters, 17 and the CR LF, so it needs 20 bytes with its NUL. The returned
// count leaves the NUL out.
TEST(MessageText, FillsTheCallersBufferWhenTheTextFits) {
    const std::string expected = "Access is denied.\r\n";
    char buffer[64];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    EXPECT_EQ(
        FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr),
        expected.size());
    EXPECT_EQ(std::string(buffer), expected);

    // Room for the text but not its NUL is too little.
    std::memset(buffer, 'x', sizeof buffer);
    SetLastError(ERROR_SUCCESS);
    // Offers 19 bytes, one too few. The call must fail outright, not cut the text short.
    EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer,
                             static_cast<DWORD>(expected.size()), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The filler is still there, so the start of the text was not copied before the size was found
    // too small.
    EXPECT_EQ(buffer[0], 'x');
}

TEST(MessageText, UnknownCodeGivesNothing) {
    for (DWORD code : {DWORD{0xDEAD}, DWORD{0x12345678}, DWORD{0x80090FFF}}) {
        // Starts as null so that the check below can tell whether a failed call stored anything in
        // it.
        LPSTR allocated = nullptr;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FormatMessageA(kAllocate, nullptr, code, kLanguage,
                                 reinterpret_cast<LPSTR>(&allocated), 0, nullptr),
                  0u);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
        EXPECT_EQ(allocated, nullptr);

        // The same codes again with the caller's own buffer, which must be left as it was.
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer,
                                 sizeof buffer, nullptr),
                  0u);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
        EXPECT_EQ(buffer[0], 'x');
    }
}

TEST(MessageText, OnlyTheSystemTableIsServed) {
    char buffer[64];
    const DWORD fromString = 0x00000400;
    // The first value lacks the system flag, and the second has it with a further bit added. Both
    // are refused, so an unsupported flag is not simply ignored.
    for (DWORD flags : {fromString, DWORD{FORMAT_MESSAGE_FROM_SYSTEM | 0x00000800}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            FormatMessageA(flags, "text", ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr),
            0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Freeing null counts as success, so cleanup code needs no check of its own.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
