// The access log: one line per request, in the Common or Combined Log Format or as JSON, each with
// the request's duration, on standard output or appended to a file that SIGUSR1 reopens.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace quoril::server {

enum class AccessLogFormat { Common, Combined, Json };

// "common", "combined" or "json".
bool parseAccessLogFormat(std::string_view text, AccessLogFormat& out);

// Bytes a client controls are escaped (\xNN) so that a request cannot forge log lines.
std::string escapeLogText(std::string_view text);

struct AccessRecord {
    std::string_view remote;
    std::time_t when = 0;          // the request's start
    std::string_view requestLine;  // "-" when there was none
    int status = 0;                // 0: none sent
    std::uint64_t bytes = 0;       // body bytes sent
    std::string_view referer;      // empty: none
    std::string_view userAgent;    // empty: none
    std::chrono::microseconds duration{0};
};

// common:   host - - [10/Oct/2000:13:55:36 +0000] "request line" status bytes micros
// combined: the same with "referer" "user agent" before micros
// json:     {"time": ISO-8601 UTC, "remote", "request", "status", "bytes", "referer",
//            "user_agent", "duration_us"}; client bytes outside printable ASCII as \u00XX
std::string formatAccessLine(AccessLogFormat format, const AccessRecord& record);

class AccessLog {
  public:
    // path "-": standard output. A disabled log opens nothing and writes nothing.
    AccessLog(std::string path, AccessLogFormat format, bool enabled);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    bool enabled() const { return enabled_; }
    AccessLogFormat format() const { return format_; }

    // Opens the file (appending); false with the reason when it cannot.
    bool open(std::string& error);
    // Opens the file again under its name (after logrotate moved it); on failure the old one stays.
    bool reopen(std::string& error);

    // Writes one line with one write call, so that it can be followed as it grows and lines
    // from concurrent requests never interleave.
    void write(const std::string& line);
    void write(const AccessRecord& record) { write(formatAccessLine(format_, record)); }

  private:
    std::string path_;
    AccessLogFormat format_ = AccessLogFormat::Common;
    bool enabled_;
    std::mutex mutex_;
    int fd_ = -1;
    bool ownsFd_ = false;
};

}  // namespace quoril::server
