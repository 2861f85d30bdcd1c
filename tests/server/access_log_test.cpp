/*
 * Fixes the exact text of an access line in the three formats, so a change in spacing, field order
 * or escaping shows as a failed comparison. The tests fill an AccessRecord, leave some fields at
 * their defaults and compare the whole line, newline included. Reading a format's name and
 * escaping a piece of client text are checked on their own, without a record.
 */
#include "http/access_log.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

TEST(AccessLog, CommonLogFormat) {
    AccessRecord hello;
    hello.remote = "127.0.0.1";
    hello.when = 784111777;
    hello.requestLine = "GET /hello.py HTTP/1.1";
    hello.status = 200;
    hello.bytes = 12;
    EXPECT_EQ(formatAccessLine(AccessLogFormat::Common, hello),
              "127.0.0.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /hello.py HTTP/1.1\" 200 12 0\n");
    // Neither when nor bytes is set here: the time then prints as the epoch, and the size as a
    // dash rather than 0. The closing 0 is the duration in microseconds.
    AccessRecord missing;
    missing.remote = "::1";
    missing.requestLine = "-";
    missing.status = 404;
    EXPECT_EQ(formatAccessLine(AccessLogFormat::Common, missing),
              "::1 - - [01/Jan/1970:00:00:00 +0000] \"-\" 404 - 0\n");
}

TEST(AccessLog, Formats) {
    AccessRecord r;
    r.remote = "10.0.0.7";
    r.when = 784111777;
    r.requestLine = "GET /a\"b HTTP/1.1";
    r.status = 206;
    r.bytes = 512;
    r.referer = "http://example.org/";
    r.userAgent = "curl/7.88\xff";
    r.duration = std::chrono::microseconds(1234);
    const std::pair<AccessLogFormat, const char*> cases[] = {
        {AccessLogFormat::Common,
         "10.0.0.7 - - [06/Nov/1994:08:49:37 +0000] \"GET /a\\x22b HTTP/1.1\" 206 512 1234\n"},
        {AccessLogFormat::Combined,
         "10.0.0.7 - - [06/Nov/1994:08:49:37 +0000] \"GET /a\\x22b HTTP/1.1\" 206 512 "
         "\"http://example.org/\" \"curl/7.88\\xff\" 1234\n"},
        {AccessLogFormat::Json,
         "{\"time\": \"1994-11-06T08:49:37Z\", \"remote\": \"10.0.0.7\", \"request\": "
         "\"GET /a\\\"b HTTP/1.1\", \"status\": 206, \"bytes\": 512, \"referer\": "
         "\"http://example.org/\", \"user_agent\": \"curl/7.88\\u00ff\", \"duration_us\": "
         "1234}\n"},
    };
    for (auto& [format, line] : cases) EXPECT_EQ(formatAccessLine(format, r), line);

    AccessRecord empty;
    empty.requestLine = "-";
    EXPECT_EQ(formatAccessLine(AccessLogFormat::Combined, empty),
              "- - - [01/Jan/1970:00:00:00 +0000] \"-\" - - \"-\" \"-\" 0\n");
}

TEST(AccessLog, FormatNames) {
    AccessLogFormat f = AccessLogFormat::Common;
    EXPECT_TRUE(parseAccessLogFormat("json", f));
    EXPECT_EQ(f, AccessLogFormat::Json);
    EXPECT_TRUE(parseAccessLogFormat("combined", f));
    EXPECT_EQ(f, AccessLogFormat::Combined);
    // Names match by exact case, and an empty name is refused rather than read as a default.
    EXPECT_FALSE(parseAccessLogFormat("Common", f));
    EXPECT_FALSE(parseAccessLogFormat("", f));
}

TEST(AccessLog, ClientBytesCannotForgeLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET /a\"b HTTP/1.1", "GET /a\\x22b HTTP/1.1"},
        {"x\ny", "x\\x0ay"},
        {"back\\slash", "back\\x5cslash"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"plain", "plain"},
    };
    for (auto& [raw, escaped] : cases) EXPECT_EQ(escapeLogText(raw), escaped);
}

}  // namespace
}  // namespace quoril::server
