/*
 * Answers a request for a file from its facts alone: the status, the header text, and the offset
 * and length of the bytes to send, without opening the file. answerStatic goes through the method,
 * the preconditions, the not-modified tests and the range in that order, and the first that
 * settles the answer ends it. The entity tag and the modification time tie these steps together:
 * they are sent as validators and compared when a client returns them. A range or date that cannot
 * be read is ignored rather than refused.
 */
#include "http/static_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "http/ascii.h"
#include "http/response_framing.h"

namespace quoril::server {
namespace {

// The limit of 19 digits keeps the sum within 64 bits. On false, out may hold the digits read so
// far, so callers must not use it then.
bool parseDigits(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// "*" or a list of entity tags, one of which is the file's: compared weakly (W/ ignored) for
// If-None-Match, strongly (a weak tag never matches) for If-Match.
bool tagListHits(std::string_view header, std::string_view etag, bool weak) {
    header = trim(header);
    if (header == "*") return true;
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view tag = trim(header.substr(0, comma));
        // Turns W/"a-b-c" into "a-b-c". In a strong comparison the prefix stays, and the tag then
        // cannot equal the file's, which begins with a quote.
        if (weak && tag.rfind("W/", 0) == 0) tag.remove_prefix(2);
        if (tag == etag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// If-Match, else If-Unmodified-Since (a field that is no date is ignored): false answers 412.
bool preconditionsHold(const StaticRequest& request, const FileFacts& file, std::string_view etag) {
    if (!request.ifMatch.empty()) return tagListHits(request.ifMatch, etag, false);
    if (!request.ifUnmodifiedSince.empty()) {
        const auto since = parseHttpDate(request.ifUnmodifiedSince);
        // Compares whole seconds, as HTTP dates carry no fraction; a file changed exactly at the
        // given second still passes.
        return !since || file.modified <= *since;
    }
    return true;
}

std::string validators(const FileFacts& file, const std::string& etag) {
    return "Last-Modified: " + httpDate(file.modified) + "\r\nETag: " + etag + "\r\n";
}

}  // namespace

// Inode, size and time in nanoseconds, in hex: inode 16, 255 bytes, modified at second 1 gives
// "10-ff-3b9aca00". Replacing the file, resizing it or touching it thus changes the tag. Three
// numbers of at most 16 digits fit well within the buffer.
std::string strongEtag(const FileFacts& file) {
    char text[80];
    const unsigned long long nanos =
        static_cast<unsigned long long>(file.modified) * 1000000000ull +
        static_cast<unsigned long long>(file.modifiedNanos);
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"",
                  static_cast<unsigned long long>(file.inode),
                  static_cast<unsigned long long>(file.size), nanos);
    return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    // strptime needs a terminated string, which a view does not promise.
    const std::string copy(text);
    // The three forms HTTP knows: the current one, the older one with a full day name and
    // two-digit year, and that of C's asctime, which names no zone.
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(copy.c_str(), format, &tm);
        // Text left over after the date makes the form fail. timegm reads the fields as UTC, where
        // mktime would apply the local zone.
        if (end && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

// Reads one range of bytes. Other units, lists of ranges and malformed text give back none, for
// which answerStatic sends the whole file; Unsatisfiable is kept for well-formed ranges that
// select no byte.
ByteRange parseRange(std::string_view header, std::uint64_t size) {
    ByteRange none;
    header = trim(header);
    if (header.size() < 6) return none;
    std::string unit(header.substr(0, 6));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes=") return none;
    std::string_view rangeSet = trim(header.substr(6));
    if (rangeSet.find(',') != std::string_view::npos) return none;
    const std::size_t dash = rangeSet.find('-');
    if (dash == std::string_view::npos) return none;
    std::string_view firstText = trim(rangeSet.substr(0, dash));
    std::string_view lastText = trim(rangeSet.substr(dash + 1));
    ByteRange range;
    std::uint64_t first = 0, last = 0;
    if (firstText.empty()) {
        // The last N bytes.
        if (!parseDigits(lastText, last)) return none;
        if (last == 0 || size == 0) {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Kind::Satisfiable;
        // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" the whole file, 0 to 999.
        range.first = last >= size ? 0 : size - last;
        range.last = size - 1;
        return range;
    }
    if (!parseDigits(firstText, first)) return none;
    if (lastText.empty()) {
        // An empty file would make size - 1 wrap; with 0 here the test of first below finds the
        // range unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else if (!parseDigits(lastText, last) || last < first) {
        return none;
    }
    // Past this test size is at least 1, so size - 1 below is sound.
    if (first >= size) {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::Satisfiable;
    range.first = first;
    // An end beyond the file is cut, not refused: "900-5000" of 1000 bytes gives 900 to 999.
    range.last = last >= size ? size - 1 : last;
    return range;
}

StaticAnswer answerStatic(const StaticRequest& request, const FileFacts& file,
                          std::string_view contentType, std::optional<std::uint64_t> maxAge) {
    StaticAnswer answer;
    if (request.method != "GET" && request.method != "HEAD") {
        answer.status = "405 Method Not Allowed";
        const std::string body = "Method Not Allowed\n";
        // Headers and body share one string: buildResponseHead takes what follows the empty line
        // as trailing body bytes.
        answer.headers =
            "Allow: GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        return answer;
    }
    const std::string etag = strongEtag(file);
    const std::string caching =
        maxAge ? "Cache-Control: public, max-age=" + std::to_string(*maxAge) + "\r\n"
               : std::string();

    // The preconditions of a change come first; then If-None-Match decides alone when present,
    // otherwise If-Modified-Since.
    if (!preconditionsHold(request, file, etag)) {
        answer.status = "412 Precondition Failed";
        answer.headers = validators(file, etag) + "Content-Length: 0\r\n";
        return answer;
    }
    bool notModified = false;
    if (!request.ifNoneMatch.empty()) {
        notModified = tagListHits(request.ifNoneMatch, etag, true);
    } else if (!request.ifModifiedSince.empty()) {
        auto since = parseHttpDate(request.ifModifiedSince);
        // A date that cannot be read counts as modified, so the file is sent.
        notModified = since && file.modified <= *since;
    }
    if (notModified) {
        answer.status = "304 Not Modified";
        answer.headers = validators(file, etag) + caching;
        return answer;
    }

    ByteRange range = parseRange(request.range, file.size);
    // If-Range: the range only holds for the representation the client has.
    if (range.kind != ByteRange::Kind::None && !request.ifRange.empty()) {
        std::string_view ifRange = trim(request.ifRange);
        // A leading quote marks a tag, and anything else must be a date equal to the file's
        // second. A weak tag begins with W, fails as a date and so gets the whole file.
        const bool same = ifRange.front() == '"'
                              ? ifRange == etag
                              : parseHttpDate(ifRange) == std::optional<std::time_t>(file.modified);
        if (!same) range.kind = ByteRange::Kind::None;
    }

    std::string common = "Content-Type: " + std::string(contentType) + "\r\n" +
                         validators(file, etag) + caching + "Accept-Ranges: bytes\r\n";
    switch (range.kind) {
        case ByteRange::Kind::None:
            answer.status = "200 OK";
            answer.length = file.size;
            answer.headers = common + "Content-Length: " + std::to_string(file.size) + "\r\n";
            break;
        case ByteRange::Kind::Satisfiable:
            answer.status = "206 Partial Content";
            answer.offset = range.first;
            // Both ends are included, so 0 to 499 is 500 bytes.
            answer.length = range.last - range.first + 1;
            answer.headers = common + "Content-Range: bytes " + std::to_string(range.first) + "-" +
                             std::to_string(range.last) + "/" + std::to_string(file.size) +
                             "\r\nContent-Length: " + std::to_string(answer.length) + "\r\n";
            break;
        case ByteRange::Kind::Unsatisfiable:
            answer.status = "416 Range Not Satisfiable";
            answer.headers = "Content-Range: bytes */" + std::to_string(file.size) +
                             "\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n";
            break;
    }
    return answer;
}

}  // namespace quoril::server
