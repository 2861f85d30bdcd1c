// The system's table of media types by file extension (/etc/mime.types, Debian's media-types).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quoril::server {

class MimeTypes {
  public:
    // An empty table: everything is application/octet-stream.
    MimeTypes() = default;
    // Lines "type ext ext ..." with "#" comments; extensions are matched without regard to case.
    static MimeTypes parse(std::string_view text);
    // The table at path; empty when it cannot be read.
    static MimeTypes load(const std::string& path = "/etc/mime.types");

    // The Content-Type for a file name: its type, "; charset=utf-8" added to text types,
    // "application/octet-stream" for an unknown or missing extension.
    std::string contentType(std::string_view fileName) const;

    std::size_t size() const { return types_.size(); }

  private:
    std::unordered_map<std::string, std::string> types_;
};

}  // namespace quoril::server
