/*
 * Pins down how the application's status and header text become a response head and how the body
 * is framed to match. buildResponseHead validates the text, replaces the headers that concern the
 * connection and picks a body mode; BodyFramer turns pieces of body into wire bytes for such a
 * mode and says whether the body ended cleanly. Complete short answers from plainResponse and the
 * date format are tested on their own.
 */
#include "http/response_framing.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

const char* const kDate = "Thu, 01 Jan 2026 00:00:00 GMT";

// The default side stands for HTTP/1.1, a method other than HEAD and a client that keeps the
// connection.
ResponseHead build(const char* status, const char* headers, RequestSide side = {}) {
    return buildResponseHead(status, headers, side, kDate, "quoril-server/1.0");
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // Moving on by one character counts overlapping matches: three line ends in a row hold the
    // empty-line mark twice.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

TEST(BuildResponseHead, StatusLineServerHeadersAndTheExtensionsText) {
    ResponseHead h = build("200 OK", "content-type: text/plain\r\ncontent-length: 5\r\n\r\n");
    ASSERT_TRUE(h.ok) << h.error;
    // Date and Server come before the application's headers, whose spelling is left as written. No
    // Connection header appears, since keeping the connection is the default on HTTP/1.1.
    EXPECT_EQ(h.wire,
              "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
              "Server: quoril-server/1.0\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\n");
    EXPECT_EQ(h.statusCode, 200);
    EXPECT_EQ(h.mode, BodyMode::Length);
    EXPECT_EQ(h.contentLength, 5u);
    EXPECT_TRUE(h.keepAlive);
}

TEST(BuildResponseHead, FramingDecisions) {
    RequestSide http11;
    RequestSide http10;
    http10.version = 10;
    http10.clientKeepAlive = false;
    RequestSide http10KeepAlive = http10;
    http10KeepAlive.clientKeepAlive = true;
    RequestSide head;
    head.head = true;
    RequestSide closing;
    closing.clientKeepAlive = false;

    // What the rows establish about the mode: HEAD, 204 and 304 have no body, whatever a length
    // says. Otherwise a valid length gives Length, and two equal ones count as one. Without a
    // usable length the body is chunked on HTTP/1.1 and delimited by closing on 1.0. A
    // Transfer-Encoding from the application sets its Content-Length aside, and on 1.1 the
    // server's own chunking takes its place.
    struct Case {
        const char* what;
        const char* status;
        const char* headers;
        RequestSide side;
        BodyMode mode;
        // Lost when the client or the application asks to close, and in Close mode too, where
        // closing is what ends the body: the 1.0 client asking for keep-alive still gets false
        // with "gzip, chunked".
        bool keepAlive;
        std::vector<const char*> present;
        // Matching is case-sensitive. Of two equal lengths "Content-Length: 5" must be gone and
        // "content-length: 5" present, so the later one survives; "ength:" without its first
        // letters catches either spelling.
        std::vector<const char*> absent;
    } cases[] = {
        {"no length on 1.1: chunked",
         "200 OK",
         "\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Transfer-Encoding: chunked\r\n"},
         {"Connection:"}},
        {"no length on 1.0: close",
         "200 OK",
         "\r\n",
         http10,
         BodyMode::Close,
         false,
         {"Connection: close\r\n"},
         {"Transfer-Encoding"}},
        {"length on 1.0 keep-alive",
         "200 OK",
         "Content-Length: 2\r\n\r\n",
         http10KeepAlive,
         BodyMode::Length,
         true,
         {"Connection: keep-alive\r\n"},
         {"Transfer-Encoding"}},
        {"client closes",
         "200 OK",
         "Content-Length: 2\r\n\r\n",
         closing,
         BodyMode::Length,
         false,
         {"Connection: close\r\n"},
         {}},
        {"length in any case",
         "200 OK",
         "CONTENT-LENGTH: 3\r\n\r\n",
         http11,
         BodyMode::Length,
         true,
         {"CONTENT-LENGTH: 3\r\n"},
         {"Transfer-Encoding"}},
        {"HEAD keeps the length, sends no body",
         "200 OK",
         "Content-Length: 9\r\n\r\n",
         head,
         BodyMode::None,
         true,
         {"Content-Length: 9\r\n"},
         {"Transfer-Encoding"}},
        {"HEAD without length is not chunked",
         "200 OK",
         "\r\n",
         head,
         BodyMode::None,
         true,
         {},
         {"Transfer-Encoding"}},
        {"204 has no body",
         "204 No Content",
         "\r\n",
         http11,
         BodyMode::None,
         true,
         {},
         {"Transfer-Encoding"}},
        {"304 has no body",
         "304 Not Modified",
         "ETag: x\r\n\r\n",
         http11,
         BodyMode::None,
         true,
         {"ETag: x\r\n"},
         {"Transfer-Encoding"}},
        {"equal lengths become one",
         "200 OK",
         "Content-Length: 5\r\ncontent-length: 5\r\n\r\n",
         http11,
         BodyMode::Length,
         true,
         {"content-length: 5\r\n"},
         {"Content-Length: 5"}},
        {"differing lengths are dropped",
         "200 OK",
         "Content-Length: 5\r\ncontent-length: 7\r\n\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Transfer-Encoding: chunked\r\n"},
         {"ength:"}},
        {"bad length is dropped",
         "200 OK",
         "Content-Length: 5x\r\n\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Transfer-Encoding: chunked\r\n"},
         {"ength:"}},
        {"extension's own chunking is replaced by the server's",
         "200 OK",
         "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Server: quoril-server/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
         {"Content-Length", "Connection"}},
        {"extension's transfer coding on 1.0: close-delimited",
         "200 OK",
         "Transfer-Encoding: gzip, chunked\r\n\r\n",
         http10KeepAlive,
         BodyMode::Close,
         false,
         {"Connection: close\r\n"},
         {"Transfer-Encoding", "gzip"}},
        {"hop-by-hop headers are dropped, look-alikes kept",
         "200 OK",
         "Keep-Alive: timeout=99\r\nUpgrade: h2c\r\nTE: trailers\r\nTrailer: X-Sum\r\n"
         "Proxy-Authenticate: Basic\r\nproxy-connection: close\r\nX-Proxy-Id: 1\r\n"
         "Upgrade-Insecure-Requests: 1\r\nContent-Length: 2\r\n\r\n",
         http11,
         BodyMode::Length,
         true,
         {"X-Proxy-Id: 1\r\n", "Upgrade-Insecure-Requests: 1\r\n"},
         {"Keep-Alive", "Upgrade:", "TE:", "Trailer", "Proxy-Auth", "proxy-conn", "timeout=99",
          "Connection"}},
        {"extension asks to close",
         "200 OK",
         "Connection: close\r\nContent-Length: 2\r\n\r\n",
         http11,
         BodyMode::Length,
         false,
         {"Connection: close\r\n"},
         {}},
        {"extension's keep-alive header is replaced",
         "200 OK",
         "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n",
         http11,
         BodyMode::Length,
         true,
         {},
         {"Connection"}},
        {"extension's Date and Server win",
         "200 OK",
         "Server: app\r\nDate: then\r\n\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Server: app\r\n", "Date: then\r\n"},
         {"quoril-server/1.0", "2026"}},
        {"names as long as the framing's own are the application's",
         "200 OK",
         "Datum: a\r\nServed: b\r\nKeep-Alivf: c\r\nConnectiox: close\r\nUpgradf: d\r\n"
         "Content-Lengthy: 9\r\nTransfer-Encodinz: gzip\r\nTF: e\r\nProxy: f\r\n\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"Date: Thu", "Server: quoril-server/1.0\r\n", "Datum: a\r\n", "Served: b\r\n",
          "Keep-Alivf: c\r\n", "Connectiox: close\r\n", "Upgradf: d\r\n", "Content-Lengthy: 9\r\n",
          "Transfer-Encodinz: gzip\r\nTF: e\r\nProxy: f\r\nTransfer-Encoding: chunked\r\n\r\n"},
         {"Connection: close"}},
        {"status without reason",
         "200",
         "\r\n",
         http11,
         BodyMode::Chunked,
         true,
         {"HTTP/1.1 200 \r\n"},
         {}},
    };
    for (const Case& c : cases) {
        ResponseHead h = build(c.status, c.headers, c.side);
        ASSERT_TRUE(h.ok) << c.what << ": " << h.error;
        EXPECT_EQ(h.mode, c.mode) << c.what;
        EXPECT_EQ(h.keepAlive, c.keepAlive) << c.what;
        EXPECT_EQ(h.wire.substr(h.wire.size() - 4), "\r\n\r\n") << c.what;
        // A second empty line would end the head early and push the rest into the body, so the one
        // at the end must be the only one.
        EXPECT_EQ(countOf(h.wire, "\r\n\r\n"), 1) << c.what;
        for (const char* part : c.present)
            EXPECT_NE(h.wire.find(part), std::string::npos) << c.what << ": " << part;
        for (const char* part : c.absent)
            EXPECT_EQ(h.wire.find(part), std::string::npos) << c.what << ": " << part;
    }
}

TEST(BuildResponseHead, RefusesHeadsThatWouldSplitTheResponse) {
    // Header lines fail on a bare LF or CR, a control byte, a leading space, a missing colon or
    // name, or a character not allowed in a name. A status fails unless it starts with three
    // digits in the accepted range: 20 and 2000 have the wrong length, 100 and 600 lie outside.
    const std::pair<const char*, const char*> cases[] = {
        {"200 OK", "X-A: 1\nInjected: yes\r\n\r\n"},
        {"200 OK", "X-A: 1\rInjected: yes\r\n\r\n"},
        {"200 OK", "X-A: a\x01z\r\n\r\n"},
        {"200 OK", " folded: x\r\n\r\n"},
        {"200 OK", "No colon here\r\n\r\n"},
        {"200 OK", ": no name\r\n\r\n"},
        {"200 OK", "Bad Name: x\r\n\r\n"},
        {"200 OK", "Caf\xe9: x\r\n\r\n"},  // a name is ASCII tokens only, in any locale
        {"200 OK\r\nX: y", "\r\n"},
        {"20 OK", "\r\n"},
        {"abc", "\r\n"},
        {"2000 OK", "\r\n"},
        {"100 Continue", "\r\n"},
        {"600 Beyond", "\r\n"},
        {"", "\r\n"},
    };
    for (auto& [status, headers] : cases) {
        ResponseHead h = build(status, headers);
        EXPECT_FALSE(h.ok) << status << " / " << headers;
        EXPECT_FALSE(h.error.empty());
    }
}

TEST(BuildResponseHead, TextAfterTheEmptyLineIsBody) {
    // The empty line ends the headers, so "hello" is handed over apart from the wire text.
    ResponseHead h = build("200 OK", "Content-Length: 10\r\n\r\nhello");
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.trailing, "hello");
    ResponseHead unterminated = build("200 OK", "X-A: 1\r\nX-B: 2");
    ASSERT_TRUE(unterminated.ok);
    EXPECT_NE(unterminated.wire.find("X-B: 2\r\n"), std::string::npos);
    EXPECT_TRUE(build("200 OK", "").ok);
}

TEST(BodyFramer, FramesPiecesAndEnds) {
    BodyFramer chunked(BodyMode::Chunked, 0);
    // The size is written in hex: 5 stays 5, while the 26 bytes below become 1a.
    EXPECT_EQ(chunked.frame("hello"), "5\r\nhello\r\n");
    EXPECT_EQ(chunked.frame(""), "") << "an empty piece must not end the body";
    EXPECT_EQ(chunked.frame(std::string(26, 'a')), "1a\r\n" + std::string(26, 'a') + "\r\n");
    EXPECT_EQ(chunked.finish().tail, "0\r\n\r\n");
    // finish can be called again: it reports on the body so far rather than sealing it, and the
    // Length framer below goes on framing afterwards.
    EXPECT_TRUE(chunked.finish().clean);
    EXPECT_EQ(chunked.bodyBytes(), 31u);

    BodyFramer length(BodyMode::Length, 8);
    EXPECT_EQ(length.frame("abcde"), "abcde");
    EXPECT_FALSE(length.finish().clean) << "short of the declared length";
    // 5 of 8 bytes are used, so 3 of these 5 pass and the rest is cut off; on a kept connection
    // more would be read as the start of the next response.
    EXPECT_EQ(length.frame("fghij"), "fgh") << "nothing beyond the declared length";
    EXPECT_EQ(length.frame("k"), "");
    EXPECT_TRUE(length.finish().clean);
    EXPECT_EQ(length.finish().tail, "");
    EXPECT_EQ(length.bodyBytes(), 8u);

    // The declared length 5 describes the body that is left out, so sending nothing is still
    // clean.
    BodyFramer none(BodyMode::None, 5);
    EXPECT_EQ(none.frame("body"), "");
    EXPECT_TRUE(none.finish().clean);

    BodyFramer close(BodyMode::Close, 0);
    EXPECT_EQ(close.frame("raw"), "raw");
    // Closing the connection is the only end mark here, so the framer does not report a clean end;
    // the channel tests expect no abort for such a body all the same.
    EXPECT_FALSE(close.finish().clean);
}

TEST(PlainResponse, CompleteAndFramed) {
    // The two flags are keep-alive and then HEAD. The length 10 includes the line feed.
    std::string r = plainResponse(404, "Not Found\n", true, false, 11, kDate, "s");
    EXPECT_EQ(r,
              "HTTP/1.1 404 Not Found\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nServer: s\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nNot Found\n");
    // For HEAD the length still names the one byte of the body, and the body itself is left out.
    std::string head = plainResponse(400, "x", false, true, 11, kDate, "s");
    EXPECT_NE(head.find("Content-Length: 1\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "HEAD: no body";
}

TEST(HttpDate, Rfc9110Form) {
    // Counts seconds since 1970 in GMT and pads the day to two digits.
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace quoril::server
