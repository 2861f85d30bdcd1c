// The access log: one Common Log Format line per request on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace quoril::server {

// Bytes a client controls are escaped (\xNN) so that a request cannot forge log lines.
std::string escapeLogText(std::string_view text);

// host ident authuser [10/Oct/2000:13:55:36 +0000] "request line" status bytes
std::string formatAccessLine(std::string_view remote, std::time_t when,
                             std::string_view requestLine, int status, std::uint64_t bytes);

class AccessLog {
  public:
    AccessLog(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

    bool enabled() const { return enabled_; }

    // Writes one line and flushes it, so that the log can be followed as it grows.
    void write(const std::string& line);

  private:
    std::FILE* out_;
    bool enabled_;
    std::mutex mutex_;
};

}  // namespace quoril::server
