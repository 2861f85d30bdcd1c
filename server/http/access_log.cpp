/*
 * Turns the record of a request into one line of text and appends it to a file or to standard
 * output. formatAccessLine() works only on its arguments, so threads can build their lines in
 * parallel; write() then takes the same mutex as open(), so the descriptor cannot be swapped in
 * the middle of a line. Text from the client is escaped while the line is built, in one style for
 * the two plain formats and another for JSON, so it can neither break the line nor end a quoted
 * field.
 */
#include "http/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quoril::server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The time is UTC, hence the fixed +0000. The month names come from a table because those of
// strftime follow the locale.
std::string clfTime(std::time_t when) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%02d/%s/%04d:%02d:%02d:%02d +0000]", tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return stamp;
}

std::string isoTime(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return stamp;
}

// A JSON string of client bytes: each byte outside printable ASCII as \u00XX (read as latin-1),
// so the line is valid JSON whatever the client sent.
void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            out.append("\\u00").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

std::string orDash(std::string_view text) {
    return text.empty() ? std::string("-") : escapeLogText(text);
}

// The fields both plain formats share, without a line end so that the caller can add more. The two
// fixed dashes fill the identity and user fields of the common log format. A status or size of 0
// also becomes a dash, while JSON prints the number.
std::string commonPart(const AccessRecord& r) {
    std::string line;
    line.append(escapeLogText(r.remote.empty() ? "-" : r.remote)).append(" - - ");
    line.append(clfTime(r.when)).append(" \"");
    line.append(escapeLogText(r.requestLine.empty() ? "-" : r.requestLine)).append("\" ");
    line.append(r.status > 0 ? std::to_string(r.status) : std::string("-")).append(" ");
    line.append(r.bytes > 0 ? std::to_string(r.bytes) : std::string("-"));
    return line;
}

}  // namespace

// Names match exactly, case included; for an unknown one, out keeps its value.
bool parseAccessLogFormat(std::string_view text, AccessLogFormat& out) {
    if (text == "common") {
        out = AccessLogFormat::Common;
    } else if (text == "combined") {
        out = AccessLogFormat::Combined;
    } else if (text == "json") {
        out = AccessLogFormat::Json;
    } else {
        return false;
    }
    return true;
}

std::string escapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The quote and the backslash are escaped too, so that a client can neither close the
        // field nor fake an escape: a quote becomes \x22.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out.append("\\x").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string formatAccessLine(AccessLogFormat format, const AccessRecord& r) {
    const std::string micros = std::to_string(r.duration.count());
    std::string line;
    switch (format) {
        case AccessLogFormat::Common:
            line = commonPart(r);
            break;
        case AccessLogFormat::Combined:
            line = commonPart(r);
            line.append(" \"").append(orDash(r.referer)).append("\" \"");
            line.append(orDash(r.userAgent)).append("\"");
            break;
        case AccessLogFormat::Json:
            line = "{\"time\": \"" + isoTime(r.when) + "\", \"remote\": ";
            appendJsonString(line, r.remote);
            line.append(", \"request\": ");
            appendJsonString(line, r.requestLine);
            line.append(", \"status\": ").append(std::to_string(r.status));
            line.append(", \"bytes\": ").append(std::to_string(r.bytes));
            line.append(", \"referer\": ");
            appendJsonString(line, r.referer);
            line.append(", \"user_agent\": ");
            appendJsonString(line, r.userAgent);
            line.append(", \"duration_us\": ").append(micros).append("}\n");
            return line;
    }
    // The plain formats carry the duration in microseconds as an extra last field; JSON has
    // returned above with its own.
    line.append(" ").append(micros).append("\n");
    return line;
}

AccessLog::AccessLog(std::string path, AccessLogFormat format, bool enabled)
    : path_(std::move(path)), format_(format), enabled_(enabled) {}

AccessLog::~AccessLog() {
    // open() sets ownsFd_ for a file but not for standard output, which is not this object's to
    // close.
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

bool AccessLog::open(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return true;
    if (path_ == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    // O_APPEND puts each write at the current end of the file, even when other processes append to
    // it as well.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot open access log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed reopen leaves the log
    // writing where it did.
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = fd;
    ownsFd_ = true;
    return true;
}

// Once the file has been renamed, lines still follow it under its new name until this opens the
// path again and creates a fresh one. Standard output has no path to reopen.
bool AccessLog::reopen(std::string& error) {
    if (path_ == "-") return true;
    return open(error);
}

void AccessLog::write(const std::string& line) {
    if (!enabled_) return;
    // Held until the whole line is out, as a line may take several writes and those of another
    // thread must not land between them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the line, not the request
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace quoril::server
