/*
 * Decides whether a client sees the full text of an error and builds the texts that carry a
 * reference in its place. The setting is parsed from the environment once; under Local the remote
 * address is parsed to bytes and compared with the loopback ranges, so an address that fails to
 * parse counts as remote. References come from the system's random source, or from a process-wide
 * counter when that yields nothing. The same reference has to go to both text builders, since it
 * is the only link between what the client got and the logged entry.
 */
#include "diagnostics/error_detail.h"

#include "platform/host_settings.h"
#include "platform/win32.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quoril {

namespace {

using Bytes = std::array<unsigned char, 16>;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character isHexDigit accepted. Setting bit 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 15.
unsigned hexValue(char c) {
    if (c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Dotted decimal, four parts of 0..255 without leading zeros (which some read as octal).
bool parseIpv4(std::string_view text, unsigned char* out) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Stops after a fourth digit, which is enough to refuse the part and keeps value at 9999
        // or less, so it cannot overflow.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0'))
            return false;
        out[part] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

// Colon-separated groups of 1 to 4 hex digits; where dotted is allowed (the address's end), the
// last two may be dotted decimal. Returns the number of bytes written, or -1.
int parseGroups(std::string_view text, unsigned char* out, int room, bool dotted) {
    int written = 0;
    while (!text.empty()) {
        if (written > 0) {
            if (text.front() != ':') return -1;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 5 && isHexDigit(text[digits])) ++digits;
        // The hex scan only finds the dot; parseIpv4 reads the same group again from its start as
        // decimal, and must use up the rest of the text.
        if (dotted && digits < text.size() && text[digits] == '.') {
            if (written + 4 > room || !parseIpv4(text, out + written)) return -1;
            return written + 4;
        }
        // Zero digits also catches a trailing or doubled colon: after "1:" the loop runs once more
        // and finds no group.
        if (digits == 0 || digits > 4 || written + 2 > room) return -1;
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 16 + hexValue(text[i]);
        out[written] = static_cast<unsigned char>(value >> 8);
        out[written + 1] = static_cast<unsigned char>(value & 0xff);
        written += 2;
        text.remove_prefix(digits);
    }
    return written;
}

bool parseIpv6(std::string_view text, Bytes& bytes) {
    bytes.fill(0);
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) return parseGroups(text, bytes.data(), 16, true) == 16;
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return false;
    // Room is 14, not 16, because the gap takes at least two bytes. Dotted decimal is refused
    // here, since the head never ends the address.
    const int headBytes = head.empty() ? 0 : parseGroups(head, bytes.data(), 14, false);
    if (headBytes < 0) return false;
    // The gap stands for one group at least.
    std::array<unsigned char, 16> end{};
    const int tailBytes = tail.empty() ? 0 : parseGroups(tail, end.data(), 14 - headBytes, true);
    if (tailBytes < 0) return false;
    std::memcpy(bytes.data() + 16 - tailBytes, end.data(), static_cast<std::size_t>(tailBytes));
    return true;
}

// Where the system gives no random bytes: unique in this process (splitmix64's mix is one to
// one), if guessable.
std::uint64_t fallbackReference() {
    // Read once, so that values differ by the counter alone; a clock read on each call could
    // cancel the counter's step and repeat a reference.
    static const std::uint64_t start =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t z = start + 0x9e3779b97f4a7c15ull * ++counter;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

ErrorDetail errorDetailFrom(const char* text) {
    if (text == nullptr || std::strcmp(text, "local") == 0) return ErrorDetail::Local;
    if (std::strcmp(text, "all") == 0) return ErrorDetail::All;
    return ErrorDetail::None;
}

ErrorDetail errorDetailSetting() {
    // A later change of the environment variable has no effect, as the static is initialised on
    // the first call only.
    static const ErrorDetail setting = errorDetailFrom(std::getenv(host_settings::kErrorDetail));
    return setting;
}

bool isLoopbackAddress(std::string_view address) {
    unsigned char v4[4];
    if (address.find(':') == std::string_view::npos) return parseIpv4(address, v4) && v4[0] == 127;
    Bytes bytes;
    if (!parseIpv6(address, bytes)) return false;
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes.data(), kLoopback, 16) == 0) return true;
    // The mapped form keeps the IPv4 address in bytes 12 to 15, so byte 12 is its first part and
    // 127 covers the whole block.
    return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0 && bytes[12] == 127;
}

bool showsErrorDetail(ErrorDetail setting, std::string_view remoteAddress) {
    switch (setting) {
        case ErrorDetail::All:
            return true;
        case ErrorDetail::Local:
            return isLoopbackAddress(remoteAddress);
        case ErrorDetail::None:
            break;
    }
    return false;
}

std::string newErrorReference() {
    std::uint64_t value = 0;
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        BYTE bytes[sizeof value];
        if (CryptGenRandom(provider, sizeof bytes, bytes)) std::memcpy(&value, bytes, sizeof value);
        CryptReleaseContext(provider, 0);
    }
    // Zero means that either call failed; random bytes that happen to be all zero take the
    // fallback too.
    if (value == 0) value = fallbackReference();
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the right, lowest four bits first, so leading zeros stay and the length is always
    // 16: 0x2a ends in "002a".
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kDigits[value & 15];
    return text;
}

std::string withheldErrorBody(const std::string& statusLine, const std::string& reference) {
    return statusLine + "\r\nReference: " + reference + "\r\n";
}

std::string referencedErrorText(const std::string& text, const std::string& reference) {
    return "Reference: " + reference + "\r\n" + text;
}

}  // namespace quoril
