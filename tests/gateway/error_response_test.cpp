// A failed request's response and event: the whole text only to the clients the setting
// allows, a reference in its place for the others.
#include "gateway/error_response.h"

#include "request_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace quoril::test {
namespace {

// What a failing import of a script reports: its message, its path and its source.
const std::string kMessage =
    "NameError: name 'connect' is not defined\r\n"
    "  File \"/srv/site/app.py\", line 2, in <module>\n"
    "    db = connect('admin', password='hunter2')  # password: hunter2\n";
// This text is also pasted into a regular expression below, so it must stay free of characters
// with a special meaning there.
const std::string kStatus = "500 INTERNAL SERVER ERROR";

struct DetailCase {
    const char* label;
    ErrorDetail setting;
    const char* remoteAddress;  // nullptr: the server gives none
    bool shown;
    const char* relayedBy = nullptr;  // the header a proxy names its client in, if any
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failing case, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const DetailCase& c, std::ostream* out) { *out << c.label; }

class ErrorResponses : public RequestTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(ErrorResponses, ShowTheTextOnlyWhereTheSettingAllows) {
    const DetailCase& c = GetParam();
    if (c.remoteAddress) host.setServerVariable("REMOTE_ADDR", c.remoteAddress);
    // The peer stays a loopback address while this header names a client elsewhere, which is how a
    // proxy on the same machine looks. Under Local such a request must get the reference only.
    if (c.relayedBy) host.setServerVariable(c.relayedBy, "198.51.100.4");
    HttpContext& request = startRequest();
    // The application's own length and type were set before it failed.
    response().setHeader("Content-Length", "99");
    // The two names differ in case for a reason: the search for "Content-Length" below is case
    // sensitive, so it can hit only the application's stale header and not the lower-case one
    // expected in its place.
    response().setHeader("content-type", "text/html");

    answerWithError(request, c.setting, kStatus, kMessage);

    const auto heads = host.headerSends();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].status, kStatus);
    const std::string& head = heads[0].header;
    const std::string body = host.written();
    // The length is computed from the bytes really written, so the same check holds for the whole
    // message and for the shorter reference text.
    EXPECT_NE(head.find("content-length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("content-type: text/html\r\n"), std::string::npos) << head;
    const auto events = eventMessages();
    ASSERT_EQ(events.size(), 1u);

    if (c.shown) {
        EXPECT_EQ(body, kMessage);
        EXPECT_EQ(events[0], kMessage);
    } else {
        std::smatch match;
        // regex_match must cover the entire body, so even one character of the message after the
        // reference fails the case. The match keeps iterators into body, which therefore has to be
        // a named string that outlives it.
        ASSERT_TRUE(std::regex_match(body, match,
                                     std::regex(kStatus + "\r\nReference: ([0-9a-f]{16})\r\n")))
            << body;
        // The event starts with the very reference the client was given and then holds the
        // unshortened message, so the two can be paired.
        EXPECT_EQ(events[0], "Reference: " + match[1].str() + "\r\n" + kMessage);
    }
    // The address is asked only where the setting turns on it.
    const auto queries = host.variableQueries();
    const bool asked = std::any_of(queries.begin(), queries.end(),
                                   [](const auto& q) { return q.name == "REMOTE_ADDR"; });
    EXPECT_EQ(asked, c.setting == ErrorDetail::Local);
}

// Labels become test names, so they must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorResponses,
    ::testing::Values(
        DetailCase{"LocalIpv4Loopback", ErrorDetail::Local, "127.0.0.1", true},
        DetailCase{"LocalIpv6Loopback", ErrorDetail::Local, "::1", true},
        DetailCase{"LocalMappedLoopback", ErrorDetail::Local, "::ffff:127.0.0.1", true},
        DetailCase{"LocalRemoteIpv4", ErrorDetail::Local, "203.0.113.7", false},
        DetailCase{"LocalRemoteIpv6", ErrorDetail::Local, "2001:db8::7", false},
        DetailCase{"LocalNoAddress", ErrorDetail::Local, nullptr, false},
        DetailCase{"LocalLoopbackProxyForwarding", ErrorDetail::Local, "127.0.0.1", false,
                   "HTTP_X_FORWARDED_FOR"},
        DetailCase{"LocalLoopbackProxyForwarded", ErrorDetail::Local, "::1", false,
                   "HTTP_FORWARDED"},
        DetailCase{"AllLoopbackProxy", ErrorDetail::All, "127.0.0.1", true, "HTTP_X_FORWARDED_FOR"},
        DetailCase{"AllLoopback", ErrorDetail::All, "127.0.0.1", true},
        DetailCase{"AllRemote", ErrorDetail::All, "203.0.113.7", true},
        DetailCase{"NoneIpv4Loopback", ErrorDetail::None, "127.0.0.1", false},
        DetailCase{"NoneIpv6Loopback", ErrorDetail::None, "::1", false},
        DetailCase{"NoneRemote", ErrorDetail::None, "203.0.113.7", false}),
    [](const ::testing::TestParamInfo<DetailCase>& info) { return info.param.label; });

// The body has begun before the failure, so the error text can only be appended to it. Two
// failures in one request give "partial", then status and first reference, then status and second
// reference.
TEST_F(RequestTest, WithheldTextAfterTheHeadFollowsTheBodyWithItsOwnReference) {
    host.setServerVariable("REMOTE_ADDR", "203.0.113.7");
    HttpContext& request = startRequest();
    response().writeBody("partial");
    answerWithError(request, ErrorDetail::Local, kStatus, kMessage);
    answerWithError(request, ErrorDetail::Local, kStatus, kMessage);

    const std::string body = host.written();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(body.rfind("partial" + kStatus + "\r\nReference: ", 0), 0u) << body;
    EXPECT_EQ(body.find("hunter2"), std::string::npos);
    const auto events = eventMessages();
    ASSERT_EQ(events.size(), 2u);
    // Each failure its own reference, in the body and its event alike.
    EXPECT_NE(events[0], events[1]);
    for (const std::string& event : events) {
        // The message has a "\r\n" of its own, but the first one in the event ends the reference
        // line, so the cut leaves "Reference: " and its digits.
        const std::string reference = event.substr(0, event.find("\r\n"));
        EXPECT_NE(body.find(reference + "\r\n"), std::string::npos) << event;
    }
}

}  // namespace
}  // namespace quoril::test
