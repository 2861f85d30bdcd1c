#include "request_checks.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

using Body = RequestVerdict::Body;

TEST(CheckRequestHead, FramingAndSmugglingShapes) {
    struct Case {
        const char* what;
        unsigned version;
        std::vector<HeaderField> fields;
        int status;
        Body body;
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
        if (c.status != 0) {
            EXPECT_FALSE(v.reason.empty()) << c.what;
        }
    }
}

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
