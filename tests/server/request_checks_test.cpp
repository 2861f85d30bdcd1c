/*
 * Pins down which request heads are accepted and how the framing of the body is derived from them.
 * Most tests are tables whose rows pair an input with the expected verdict. A parsed field list
 * goes through checkRequestHead, a lone Host value through isWellFormedHost, an absolute target
 * through useTargetAuthority, and an unparsed header block through checkRawHeaderLines. The Host
 * table is run through two of these, so that the rule for a value and the verdict on a whole head
 * cannot drift apart.
 */
#include "http/request_checks.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

using Body = RequestVerdict::Body;

// Any doubt about where the body ends must give 400: both framing fields together, a repeated one
// even with equal values, or a length that is not plain digits. The codings "gzip, chunked" do end
// in chunked, so the framing is clear and the answer is 501 instead, while an unknown expectation
// gets 417.
TEST(CheckRequestHead, FramingAndSmugglingShapes) {
    struct Case {
        const char* what;
        // Major and minor version as one number: 11 is HTTP/1.1, which must carry a Host, and 10
        // is HTTP/1.0, which may go without.
        unsigned version;
        std::vector<HeaderField> fields;
        // Zero means the head is accepted; otherwise it is the HTTP status to refuse it with.
        int status;
        // A Content-Length of 0 is expected as None, not Length, and refused heads also report
        // None.
        Body body;
        // Nonzero only with Body::Length. The "CL huge" row has twenty nines, more than the
        // 18446744073709551615 that 64 bits can hold, so it must be refused rather than wrapped.
        std::uint64_t length;
    } cases[] = {
        {"no body", 11, {{"Host", "h"}}, 0, Body::None, 0},
        {"length", 11, {{"Host", "h"}, {"Content-Length", "12"}}, 0, Body::Length, 12},
        {"zero length", 11, {{"Host", "h"}, {"content-length", "0"}}, 0, Body::None, 0},
        {"chunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, 0, Body::Chunked, 0},
        {"chunked any case",
         11,
         {{"Host", "h"}, {"transfer-encoding", "Chunked"}},
         0,
         Body::Chunked,
         0},
        {"HTTP/1.0 without Host", 10, {}, 0, Body::None, 0},
        {"TE with CL",
         11,
         {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
         400,
         Body::None,
         0},
        {"CL with TE",
         11,
         {{"Host", "h"}, {"Content-Length", "3"}, {"Transfer-Encoding", "gzip"}},
         400,
         Body::None,
         0},
        {"two CL differing",
         11,
         {{"Host", "h"}, {"Content-Length", "3"}, {"Content-Length", "4"}},
         400,
         Body::None,
         0},
        {"two CL equal",
         11,
         {{"Host", "h"}, {"Content-Length", "3"}, {"Content-Length", "3"}},
         400,
         Body::None,
         0},
        {"CL list", 11, {{"Host", "h"}, {"Content-Length", "3, 3"}}, 400, Body::None, 0},
        {"CL signed", 11, {{"Host", "h"}, {"Content-Length", "+3"}}, 400, Body::None, 0},
        {"CL huge",
         11,
         {{"Host", "h"}, {"Content-Length", "99999999999999999999"}},
         400,
         Body::None,
         0},
        {"CL empty", 11, {{"Host", "h"}, {"Content-Length", ""}}, 400, Body::None, 0},
        {"TE not ending in chunked",
         11,
         {{"Host", "h"}, {"Transfer-Encoding", "chunked, gzip"}},
         400,
         Body::None,
         0},
        {"TE gzip only", 11, {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}, 400, Body::None, 0},
        {"TE identity", 11, {{"Host", "h"}, {"Transfer-Encoding", "identity"}}, 400, Body::None, 0},
        {"TE chunked twice",
         11,
         {{"Host", "h"}, {"Transfer-Encoding", "chunked, chunked"}},
         400,
         Body::None,
         0},
        {"TE in two fields",
         11,
         {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         400,
         Body::None,
         0},
        {"TE empty", 11, {{"Host", "h"}, {"Transfer-Encoding", ""}}, 400, Body::None, 0},
        {"TE gzip then chunked",
         11,
         {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}},
         501,
         Body::None,
         0},
        {"chunked on HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, 400, Body::None, 0},
        {"no Host on HTTP/1.1", 11, {{"Content-Length", "1"}}, 400, Body::None, 0},
        {"two Hosts", 11, {{"Host", "a"}, {"Host", "b"}}, 400, Body::None, 0},
        {"Expect other", 11, {{"Host", "h"}, {"Expect", "magic"}}, 417, Body::None, 0},
    };
    for (const Case& c : cases) {
        RequestVerdict v = checkRequestHead(c.fields, c.version);
        EXPECT_EQ(v.status, c.status) << c.what;
        EXPECT_EQ(v.body, c.body) << c.what;
        EXPECT_EQ(v.length, c.length) << c.what;
        // A refusal must come with some text, but its wording is left open.
        if (c.status != 0) {
            EXPECT_FALSE(v.reason.empty()) << c.what;
        }
    }
}

// The flag needs three things at once: the expectation in any letter case, a body to wait for, and
// HTTP/1.1. With one missing, as in a request without a body, the expectation is passed over and
// the head is still accepted.
TEST(CheckRequestHead, ExpectContinueOnlyWhenABodyFollowsOnHttp11) {
    const std::pair<RequestVerdict, bool> cases[] = {
        {checkRequestHead({{"Host", "h"}, {"Expect", "100-continue"}, {"Content-Length", "5"}}, 11),
         true},
        {checkRequestHead(
             {{"Host", "h"}, {"Expect", "100-Continue"}, {"Transfer-Encoding", "chunked"}}, 11),
         true},
        {checkRequestHead({{"Host", "h"}, {"Expect", "100-continue"}}, 11), false},
        {checkRequestHead({{"Expect", "100-continue"}, {"Content-Length", "5"}}, 10), false},
    };
    for (auto& [verdict, expect] : cases) {
        EXPECT_EQ(verdict.status, 0);
        EXPECT_EQ(verdict.expectContinue, expect);
    }
}

// An empty Host value is well formed, though a missing Host is refused on HTTP/1.1. A port may be
// empty but not above 65535, an IPv6 address needs its brackets, and a percent sign needs two hex
// digits after it.
TEST(HostField, WellFormedHostsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"example.org", true},
        {"example.org:8080", true},
        {"127.0.0.1:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[v1.fe:80]", true},
        {"xn--bcher-kva.example", true},
        {"a%41b", true},
        {"", true},
        {"host:", true},
        {"example.org:65536", false},
        {"example.org:8080:1", false},
        {"example.org:http", false},
        {"exa mple.org", false},
        {"user@example.org", false},
        {"example.org/path", false},
        {"example.org\\x", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[not-ip]", false},
        {"::1", false},
        {"a%4", false},
        {"a\x01b", false},
    };
    for (auto& [value, good] : cases) {
        EXPECT_EQ(isWellFormedHost(value), good) << value;
        // The same value is judged again as the only field of an HTTP/1.1 head, where a malformed
        // Host must turn into 400.
        RequestVerdict v = checkRequestHead({{"Host", value}}, 11);
        EXPECT_EQ(v.status, good ? 0 : 400) << value;
    }
}

TEST(HostField, AnAbsoluteTargetsAuthorityIsTheHost) {
    struct Case {
        const char* target;
        std::vector<HeaderField> fields;
        bool refused;
        // Left empty in refused rows, where it is not compared.
        std::vector<HeaderField> after;
    } cases[] = {
        {"/path", {{"Host", "h"}}, false, {{"Host", "h"}}},
        {"http://example.org:81/p?q", {{"Host", "other"}}, false, {{"Host", "example.org:81"}}},
        {"HTTPS://[::1]?q", {{"X", "1"}, {"host", "h"}}, false, {{"X", "1"}, {"host", "[::1]"}}},
        {"http://example.org", {}, false, {{"Host", "example.org"}}},
        {"http://user:pw@example.org/", {{"Host", "h"}}, true, {}},
        {"http:///path", {{"Host", "h"}}, true, {}},
        {"http://:80/path", {{"Host", "h"}}, true, {}},
        {"http://bad host/", {{"Host", "h"}}, true, {}},
        {"http://example.org:99999/", {{"Host", "h"}}, true, {}},
    };
    // Not const, because the call rewrites the row's own fields.
    for (Case& c : cases) {
        // An empty string means success; otherwise it says why the target was refused.
        std::string why = useTargetAuthority(c.target, c.fields);
        EXPECT_EQ(!why.empty(), c.refused) << c.target << ": " << why;
        if (c.refused) continue;
        // ASSERT rather than EXPECT, since the loop below indexes both lists and would run past
        // the shorter one.
        ASSERT_EQ(c.fields.size(), c.after.size()) << c.target;
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(c.fields[i].name, c.after[i].name) << c.target;
            EXPECT_EQ(c.fields[i].value, c.after[i].value) << c.target;
        }
    }
}

// Each block is the header lines without the request line, up to and including the empty line, so
// "\r\n" alone is a block with no fields. A line starting with a space or tab is refused even as
// the first one, and so is anything after the empty line.
TEST(CheckRawHeaderLines, RefusesFoldingAndBareLineEnds) {
    const std::pair<const char*, bool> cases[] = {
        {"Host: h\r\nA: b\r\n\r\n", true},
        {"\r\n", true},
        {"Host: h\r\nX: a\r\n  folded\r\n\r\n", false},
        {"Host: h\r\nX: a\r\n\tfolded\r\n\r\n", false},
        {" Host: h\r\n\r\n", false},
        {"Host: h\nX: a\r\n\r\n", false},
        {"Host: h\r\nX: a\rb\r\n\r\n", false},
        {"Host: h\r\n\r\nextra", false},
    };
    for (auto& [block, sound] : cases)
        EXPECT_EQ(checkRawHeaderLines(block).empty(), sound) << block;
}

}  // namespace
}  // namespace quoril::server
