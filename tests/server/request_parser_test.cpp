#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quoril::server {
namespace {

namespace http = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 256;
constexpr std::size_t kMaxChunkLine = 64;

struct Outcome {
    bool done = false;
    std::string error;
    std::string body;
    bool operator==(const Outcome& o) const {
        return done == o.done && error == o.error && body == o.body;
    }
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << (o.done ? "done" : "not done") << " [" << o.error << "] body "
                   << o.body.size();
    }
};

// Reads the bytes as the connection does when they arrive `piece` bytes at a time (0: at once):
// the parser takes what it can, the rest waits for more, and in the body more than
// kMaxChunkLine bytes waiting for the end of one line is refused.
Outcome read(const std::string& bytes, std::size_t piece) {
    RequestParser p(kMaxChunkLine);
    p.header_limit(kHeaderLimit);
    Outcome o;
    std::string buffer;
    std::size_t given = 0;
    while (given < bytes.size()) {
        const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - given);
        buffer.append(bytes, given, n);
        given += n;
        while (!buffer.empty() && !p.is_done()) {
            RequestParser::error_code ec;
            buffer.erase(0, p.feed(buffer.data(), buffer.size(), ec));
            if (ec == http::error::need_more) {
                if (p.is_header_done() && buffer.size() > kMaxChunkLine)
                    o.error = http::make_error_code(http::error::bad_chunk).message();
                break;
            }
            if (ec) o.error = ec.message();
            if (!o.error.empty()) return o;
            if (p.is_header_done()) p.eager(true);
        }
        if (!o.error.empty()) return o;
    }
    o.done = p.is_done();
    o.body = p.body;
    return o;
}

std::string padded(std::string head, std::size_t size, const std::string& tail) {
    head.append(size - head.size() - tail.size(), 'x');
    return head + tail;
}

const std::string kChunkedHead =
    "POST /a.py HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// The limits on a head, a chunk-size line and the trailers hold to the byte, whether the bytes
// come at once, one by one or in pieces.
TEST(RequestParser, LimitsHoldHoweverTheBytesArrive) {
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"head at the limit", padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", kHeaderLimit, "\r\n\r\n"),
         true},
        {"head a byte over the limit",
         padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", kHeaderLimit + 1, "\r\n\r\n"), false},
        // A chunk-size line counts up to its CR; the CRLF ending the previous chunk's data
        // begins it.
        {"chunk-size line at the limit",
         kChunkedHead + "1\r\na" + padded("\r\n1;e=", kMaxChunkLine + 1, "\r\n") + "b\r\n0\r\n\r\n",
         true},
        {"chunk-size line a byte over",
         kChunkedHead + "1\r\na" + padded("\r\n1;e=", kMaxChunkLine + 2, "\r\n") + "b\r\n0\r\n\r\n",
         false},
        // The last chunk's line and the trailers count as one, up to the final LF.
        {"trailers at the limit",
         kChunkedHead + "1\r\na" + padded("\r\n0\r\nT: ", kMaxChunkLine + 1, "\r\n\r\n"), true},
        {"trailers a byte over",
         kChunkedHead + "1\r\na" + padded("\r\n0\r\nT: ", kMaxChunkLine + 2, "\r\n\r\n"), false},
    };
    for (const Case& c : cases) {
        const Outcome whole = read(c.bytes, 0);
        EXPECT_EQ(whole.done, c.accepted) << c.what << ": " << whole.error;
        EXPECT_EQ(whole.error.empty(), c.accepted) << c.what << ": " << whole.error;
        for (std::size_t piece : {1, 7, 13})
            EXPECT_EQ(read(c.bytes, piece), whole) << c.what << ", pieces of " << piece;
    }
}

}  // namespace
}  // namespace quoril::server
