/*
 * Checks how a request for a static file is answered from the file's facts alone, without a file
 * being opened. answerStatic() turns the method, the conditional headers and the range into a
 * status, header text and the offset and length of the part to send. The tests for entity tags,
 * dates and ranges cover the pieces it works with, and its answers are passed on to
 * buildResponseHead() to show that the server can frame them. The last tests cover the table that
 * maps a file's extension to its content type.
 */
#include "http/static_file.h"

#include <gtest/gtest.h>

#include "http/mime_types.h"
#include "http/response_framing.h"

namespace quoril::server {
namespace {

// Size, modification time in seconds, its nanoseconds, and inode. The seconds are those of the
// date used in the HttpDates test.
const FileFacts kFile{1000, 784111777, 5, 0x42};
// Inode, size and modification time in hexadecimal: 0x42, then 1000 as 3e8, then 784111777 seconds
// and 5 nanoseconds as one count of nanoseconds. It changes when the tag's format does.
const char* const kEtag = "\"42-3e8-ae1b981bc490a05\"";
// Holds the file's tag only in its weak form, which is good enough for If-None-Match but not for
// If-Match.
const char* const kEtagList = "\"other\", W/\"42-3e8-ae1b981bc490a05\"";

TEST(StaticFile, EtagChangesWithTheFile) {
    EXPECT_EQ(strongEtag(kFile), kEtag);
    FileFacts touched = kFile;
    // One nanosecond is enough for a new tag, so two writes within the same second are told apart.
    touched.modifiedNanos = 6;
    FileFacts replaced = kFile;
    replaced.inode = 0x43;
    FileFacts grown = kFile;
    grown.size = 1001;
    for (const FileFacts& other : {touched, replaced, grown})
        EXPECT_NE(strongEtag(other), strongEtag(kFile));
}

// Three spellings of one moment, the two-digit year 94 being read as 1994. Spaces around a date
// are ignored, but other text after it or missing seconds make it no date at all.
TEST(StaticFile, HttpDates) {
    const std::pair<const char*, std::time_t> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
    };
    for (auto& [text, when] : cases) EXPECT_EQ(parseHttpDate(text), when) << text;
    for (const char* bad :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Nov 1994 08:49 GMT"})
        EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
}

// Both ends are inclusive and are cut to the file: the last 100 of 1000 bytes are 900 to 999, and
// 990-5000 ends at 999. A well-formed range with no byte in the file is Unsatisfiable. Anything
// else, such as a reversed range, several ranges, another unit or a number too large for 64 bits,
// is None, as if no range was asked for.
TEST(StaticFile, Ranges) {
    using Kind = ByteRange::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-99", 1000, Kind::Satisfiable, 0, 99},
        {"bytes=900-", 1000, Kind::Satisfiable, 900, 999},
        {"bytes=-100", 1000, Kind::Satisfiable, 900, 999},
        {"bytes=-5000", 1000, Kind::Satisfiable, 0, 999},
        {"bytes=990-5000", 1000, Kind::Satisfiable, 990, 999},
        {"Bytes=5-5", 1000, Kind::Satisfiable, 5, 5},
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"", 1000, Kind::None, 0, 0},
        {"bytes=5-1", 1000, Kind::None, 0, 0},
        {"bytes=0-1,5-6", 1000, Kind::None, 0, 0},
        {"items=0-1", 1000, Kind::None, 0, 0},
        {"bytes=a-b", 1000, Kind::None, 0, 0},
        {"bytes=-", 1000, Kind::None, 0, 0},
        {"bytes=99999999999999999999-", 1000, Kind::None, 0, 0},
    };
    for (const Case& c : cases) {
        ByteRange r = parseRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // The zeros in the other rows are only fill; first and last are compared just where there
        // is a range.
        if (c.kind == Kind::Satisfiable) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

// The request's fields are the method, If-None-Match, If-Modified-Since, Range and If-Range, in
// that order. When If-None-Match is given, it decides alone: a tag that does not match gives 200
// even with a matching date. A range with an If-Range that no longer fits the file is dropped and
// the whole file is sent, so that a client never joins parts of two versions.
TEST(StaticFile, Answers) {
    const std::string modified = httpDate(kFile.modified);
    // One second is the smallest step an HTTP date can show, so this is the nearest date that must
    // count as older than the file.
    const std::string earlier = httpDate(kFile.modified - 1);
    struct Case {
        StaticRequest request;
        const char* status;
        std::uint64_t offset, length;
        std::vector<std::string> headers;
    } cases[] = {
        {{"GET", "", "", "", ""},
         "200 OK",
         0,
         1000,
         {"Content-Type: text/css; charset=utf-8", "Content-Length: 1000",
          "Last-Modified: " + modified, std::string("ETag: ") + kEtag, "Accept-Ranges: bytes"}},
        {{"HEAD", "", "", "", ""}, "200 OK", 0, 1000, {"Content-Length: 1000"}},
        {{"GET", kEtag, "", "", ""}, "304 Not Modified", 0, 0, {std::string("ETag: ") + kEtag}},
        {{"GET", kEtagList, "", "", ""}, "304 Not Modified", 0, 0, {}},
        {{"GET", "*", "", "", ""}, "304 Not Modified", 0, 0, {}},
        {{"GET", "\"other\"", modified, "", ""}, "200 OK", 0, 1000, {}},
        {{"GET", "", modified, "", ""}, "304 Not Modified", 0, 0, {"Last-Modified: " + modified}},
        {{"GET", "", earlier, "", ""}, "200 OK", 0, 1000, {}},
        {{"GET", "", "not a date", "", ""}, "200 OK", 0, 1000, {}},
        {{"GET", "", "", "bytes=10-19", ""},
         "206 Partial Content",
         10,
         10,
         {"Content-Range: bytes 10-19/1000", "Content-Length: 10", "Accept-Ranges: bytes"}},
        {{"GET", "", "", "bytes=10-19", kEtag}, "206 Partial Content", 10, 10, {}},
        {{"GET", "", "", "bytes=10-19", modified}, "206 Partial Content", 10, 10, {}},
        {{"GET", "", "", "bytes=10-19", "\"stale\""}, "200 OK", 0, 1000, {}},
        {{"GET", "", "", "bytes=10-19", earlier}, "200 OK", 0, 1000, {}},
        {{"GET", "", "", "bytes=2000-", ""},
         "416 Range Not Satisfiable",
         0,
         0,
         {"Content-Range: bytes */1000", "Content-Length: 0"}},
        {{"POST", "", "", "", ""}, "405 Method Not Allowed", 0, 0, {"Allow: GET, HEAD"}},
        {{"DELETE", kEtag, "", "", ""}, "405 Method Not Allowed", 0, 0, {"Allow: GET, HEAD"}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.request.method) +
                                 " inm=" + std::string(c.request.ifNoneMatch) +
                                 " ims=" + std::string(c.request.ifModifiedSince) +
                                 " range=" + std::string(c.request.range) +
                                 " if-range=" + std::string(c.request.ifRange);
        StaticAnswer a = answerStatic(c.request, kFile, "text/css; charset=utf-8");
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_EQ(a.offset, c.offset) << what;
        EXPECT_EQ(a.length, c.length) << what;
        // The line end belongs to the search, as "Content-Length: 10" would otherwise also be
        // found in "Content-Length: 1000".
        for (const std::string& header : c.headers)
            EXPECT_NE(a.headers.find(header + "\r\n"), std::string::npos) << what << ": " << header;
        // The answer is a head the server's own framing accepts, with a length that frames it.
        ResponseHead head = buildResponseHead(a.status, a.headers, RequestSide{}, "date", "srv");
        EXPECT_TRUE(head.ok) << what << ": " << head.error;
        // A 304 has no body, so there is no length to check for it.
        if (head.statusCode != 304) {
            EXPECT_EQ(head.mode, BodyMode::Length) << what;
            // The header text can carry a short body after its blank line, as the 405 does. It
            // comes back as trailing and counts towards the length, in addition to the part of the
            // file.
            EXPECT_EQ(head.contentLength, a.length + head.trailing.size()) << what;
        }
    }
}

// If-Match (strong comparison) and, without it, If-Unmodified-Since: a failing one answers 412
// before If-None-Match, If-Modified-Since and Range are looked at.
TEST(StaticFile, Preconditions) {
    const std::string modified = httpDate(kFile.modified);
    const std::string earlier = httpDate(kFile.modified - 1);
    // If-Unmodified-Since passes when its date is the file's own or later, and fails from one
    // second before.
    const std::string later = httpDate(kFile.modified + 1);
    const std::string weak = std::string("W/") + kEtag;
    struct Case {
        // The rows own their text, since some of them are put together from a prefix and the tag.
        std::string method, ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince, range;
        const char* status;
    } cases[] = {
        {"GET", kEtag, "", "", "", "", "200 OK"},
        {"GET", "*", "", "", "", "", "200 OK"},
        {"GET", kEtagList, "", "", "", "", "412 Precondition Failed"},  // its match is weak
        {"GET", std::string("\"other\", ") + kEtag, "", "", "", "", "200 OK"},
        {"GET", weak, "", "", "", "", "412 Precondition Failed"},
        {"GET", "\"other\"", "", "", "", "", "412 Precondition Failed"},
        {"HEAD", "\"other\"", "", "", "", "", "412 Precondition Failed"},
        {"GET", "", modified, "", "", "", "200 OK"},
        {"GET", "", later, "", "", "", "200 OK"},
        {"GET", "", earlier, "", "", "", "412 Precondition Failed"},
        {"HEAD", "", earlier, "", "", "", "412 Precondition Failed"},
        {"GET", "", "not a date", "", "", "", "200 OK"},
        // If-Match takes precedence over If-Unmodified-Since.
        {"GET", kEtag, earlier, "", "", "", "200 OK"},
        {"GET", "\"other\"", modified, "", "", "", "412 Precondition Failed"},
        // Both come before the conditions of a cache and before Range.
        {"GET", "\"other\"", "", kEtag, "", "", "412 Precondition Failed"},
        {"GET", "", earlier, "", modified, "", "412 Precondition Failed"},
        {"GET", "\"other\"", "", "", "", "bytes=10-19", "412 Precondition Failed"},
        {"GET", "", earlier, "", "", "bytes=2000-", "412 Precondition Failed"},
        {"GET", kEtag, "", kEtag, "", "", "304 Not Modified"},
        {"GET", "", modified, "", modified, "", "304 Not Modified"},
        {"GET", kEtag, modified, "", "", "bytes=10-19", "206 Partial Content"},
        {"POST", "\"other\"", "", "", "", "", "405 Method Not Allowed"},
    };
    for (const Case& c : cases) {
        const std::string what = c.method + " if-match=" + c.ifMatch +
                                 " ius=" + c.ifUnmodifiedSince + " inm=" + c.ifNoneMatch +
                                 " ims=" + c.ifModifiedSince + " range=" + c.range;
        // If-Range stays empty here. The two preconditions are set by name, as they are not among
        // the five fields that the other tests fill in order.
        StaticRequest request{c.method, c.ifNoneMatch, c.ifModifiedSince, c.range, ""};
        request.ifMatch = c.ifMatch;
        request.ifUnmodifiedSince = c.ifUnmodifiedSince;
        // A lifetime is passed so that the missing Cache-Control on a 412 below means something;
        // without one the header would be missing anyway.
        StaticAnswer a = answerStatic(request, kFile, "text/css", 3600);
        EXPECT_EQ(a.status, c.status) << what;
        if (a.status[0] != '4') continue;
        EXPECT_EQ(a.length, 0u) << what;
        // The third digit tells the 412 from the 405, which has a body of its own and so no
        // Content-Length of 0.
        if (a.status[2] == '2') {
            EXPECT_NE(a.headers.find("Content-Length: 0\r\n"), std::string::npos) << what;
            EXPECT_EQ(a.headers.find("Cache-Control"), std::string::npos) << what;
            ResponseHead head = buildResponseHead(a.status, a.headers, RequestSide{}, "d", "s");
            EXPECT_TRUE(head.ok && head.mode == BodyMode::Length && head.contentLength == 0)
                << what << ": " << head.error;
        }
    }
}

// A cache lifetime goes with every answer that carries the file or confirms the copy a cache
// has, and with no other.
TEST(StaticFile, CacheLifetime) {
    struct Case {
        StaticRequest request;
        const char* status;
        bool cacheControl;
    } cases[] = {
        {{"GET", "", "", "", ""}, "200 OK", true},
        {{"HEAD", "", "", "", ""}, "200 OK", true},
        {{"GET", kEtag, "", "", ""}, "304 Not Modified", true},
        {{"GET", "", "", "bytes=10-19", ""}, "206 Partial Content", true},
        {{"GET", "", "", "bytes=2000-", ""}, "416 Range Not Satisfiable", false},
        {{"POST", "", "", "", ""}, "405 Method Not Allowed", false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.request.method) + " " + c.status;
        StaticAnswer a = answerStatic(c.request, kFile, "text/css", 3600);
        EXPECT_EQ(a.status, c.status) << what;
        const std::size_t at = a.headers.find("Cache-Control: public, max-age=3600\r\n");
        EXPECT_EQ(at != std::string::npos, c.cacheControl) << what << ": " << a.headers;
        // Never after the 405's body.
        if (at != std::string::npos) {
            // Header text without a blank line makes the second find give npos, which is larger
            // than any position, so the check holds then too.
            EXPECT_LT(at, a.headers.find("\r\n\r\n")) << what;
        }
        // The same request without a lifetime must not get the header, whatever its status.
        EXPECT_EQ(answerStatic(c.request, kFile, "text/css").headers.find("Cache-Control"),
                  std::string::npos)
            << what;
    }
    // Zero is a lifetime like any other and is sent as max-age=0; it does not mean that none was
    // set.
    EXPECT_NE(answerStatic({"GET", "", "", "", ""}, kFile, "text/css", 0)
                  .headers.find("Cache-Control: public, max-age=0\r\n"),
              std::string::npos);
}

// Each line of the table shows one rule: fields may be parted by any run of tabs, a comment may
// follow an entry, a type may have several extensions, the first type listed for an extension
// wins, and a type without a slash is skipped. Text types get the charset added. In a name only
// the extension of the last path part counts, in any letter case, so "dir.css/file" has none and
// falls back to application/octet-stream.
TEST(MimeTypes, Table) {
    MimeTypes table = MimeTypes::parse(
        "# comment\n"
        "text/css\t\t\t\t\tcss\n"
        "image/png png   # trailing comment\n"
        "text/html html htm\n"
        "application/json json\n"
        "application/x-first dup\n"
        "application/x-second dup\n"
        "not-a-type xyz\n");
    const std::pair<const char*, const char*> cases[] = {
        {"site.css", "text/css; charset=utf-8"},
        {"/static/logo.PNG", "image/png"},
        {"index.htm", "text/html; charset=utf-8"},
        {"data.json", "application/json"},
        {"x.dup", "application/x-first"},
        {"odd.xyz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"dir.css/file", "application/octet-stream"},
    };
    for (auto& [name, type] : cases) EXPECT_EQ(table.contentType(name), type) << name;
}

TEST(MimeTypes, SystemTable) {
    MimeTypes table = MimeTypes::load();
    // Depends on the machine: the system's own table has to be installed for this test to pass.
    ASSERT_GT(table.size(), 100u) << "/etc/mime.types (media-types) is missing";
    EXPECT_EQ(table.contentType("a.html"), "text/html; charset=utf-8");
    EXPECT_EQ(table.contentType("a.png"), "image/png");
    // A file that cannot be found leaves a table that still answers, with the fallback type for a
    // name the system's table knows.
    EXPECT_EQ(MimeTypes::load("/nonexistent/mime.types").contentType("a.png"),
              "application/octet-stream");
}

}  // namespace
}  // namespace quoril::server
