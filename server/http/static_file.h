// What the server answers for a static file, as IIS's static file handler does: validators
// (Last-Modified, a strong ETag), conditional requests (412, 304) in RFC 9110's order, one byte
// range (206 / 416) and 405 for methods other than GET and HEAD. Pure: the connection sends what
// this decides.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quoril::server {

struct FileFacts {
    std::uint64_t size = 0;
    std::time_t modified = 0;  // seconds
    long modifiedNanos = 0;
    std::uint64_t inode = 0;
};

// The request headers that matter here; absent ones are empty.
struct StaticRequest {
    std::string_view method;
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view range;
    std::string_view ifRange;
    std::string_view ifMatch{};
    std::string_view ifUnmodifiedSince{};
};

struct StaticAnswer {
    std::string status;  // "200 OK"
    // "Name: value\r\n" lines, Content-Length included; the 405 answer carries its short body after
    // an empty line.
    std::string headers;
    std::uint64_t offset = 0;  // the file bytes to send: [offset, offset + length)
    std::uint64_t length = 0;
};

// "\"<inode>-<size>-<mtime ns>\"" in hex: changes whenever the file is replaced or modified.
std::string strongEtag(const FileFacts& file);

// IMF-fixdate, RFC 850 and asctime forms.
std::optional<std::time_t> parseHttpDate(std::string_view text);

struct ByteRange {
    enum class Kind { None, Satisfiable, Unsatisfiable };
    Kind kind = Kind::None;  // None: no usable Range header, the whole file is sent
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range against a file of the given size. A malformed header or several ranges count
// as none (the whole file is the answer, which the Range rules allow).
ByteRange parseRange(std::string_view header, std::uint64_t size);

// maxAge: the seconds a cache may keep the file (Cache-Control: public, max-age=N on the 200,
// 206 and 304 answers); none: no Cache-Control.
StaticAnswer answerStatic(const StaticRequest& request, const FileFacts& file,
                          std::string_view contentType,
                          std::optional<std::uint64_t> maxAge = std::nullopt);

}  // namespace quoril::server
