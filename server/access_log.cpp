/*
 * Builds each access log line as a string and writes it out. formatAccessLine runs the client's
 * address and request line through escapeLogText before quoting them, and AccessLog::write then
 * sends the finished line to the stream under a mutex.
 */
#include "access_log.h"

namespace quoril::server {

std::string escapeLogText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The backslash is escaped too, so a client's literal \x0a (logged as \x5cx0a) can't be
        // mistaken for an escaped newline.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out.append("\\x").push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string formatAccessLine(std::string_view remote, std::time_t when,
                             std::string_view requestLine, int status, std::uint64_t bytes) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // UTC, to agree with the fixed +0000 in the stamp.
    std::tm tm{};
    gmtime_r(&when, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.append(escapeLogText(remote)).append(" - - ").append(stamp).append(" \"");
    line.append(escapeLogText(requestLine)).append("\" ");
    // A status or byte count of zero is logged as "-".
    line.append(status > 0 ? std::to_string(status) : std::string("-")).append(" ");
    line.append(bytes > 0 ? std::to_string(bytes) : std::string("-")).append("\n");
    return line;
}

void AccessLog::write(const std::string& line) {
    if (!enabled_) return;
    // Held over write and flush, so lines from different threads don't mix.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace quoril::server
