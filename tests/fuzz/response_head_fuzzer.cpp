// An application's status and header text, and the body it writes, turned into the bytes on the
// wire as the connection does, then read back by a strict HTTP client parser. Properties: the
// head is well formed line by line; the client frames the body exactly as the server meant it,
// reads back exactly the bytes written, and finds nothing after them that it could take for
// another response.
#include "fuzz_check.h"
#include "http/response_framing.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quoril::fuzz {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;
using server::BodyMode;

// Sized and chunked bodies arrive through different callbacks, and both append to `body`, so the
// comparison at the end is the same for either framing. The returned size tells the parser that
// all the data was consumed.
class ClientView : public http::basic_parser<false> {
  public:
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

  private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        fields.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_finish_impl(error_code&) override {}
};

// Feeds all of `bytes`; returns how many were taken.
std::size_t feedAll(ClientView& client, std::string_view bytes, error_code& ec) {
    // Stops as soon as the message is complete, so bytes left over show up as a count smaller than
    // `bytes.size()`. The callers rely on that to notice anything surplus.
    std::size_t taken = 0;
    while (taken < bytes.size() && !client.is_done()) {
        std::size_t n =
            client.put(boost::asio::const_buffer(bytes.data() + taken, bytes.size() - taken), ec);
        taken += n;
        // Running out of input in the middle of an element is no failure here: the error is
        // cleared, and the caller judges by the count and by `is_done()`.
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        // A call that takes nothing and reports no error would otherwise repeat forever.
        if (ec || n == 0) break;
    }
    return taken;
}

void checkWireLines(const std::string& wire, const server::ResponseHead& r) {
    // The size test comes first because both the comparison and the later cut subtract 4 from the
    // size.
    require(wire.size() >= 4 && wire.compare(wire.size() - 4, 4, "\r\n\r\n") == 0,
            "head ends in an empty line", wire);
    // The cut drops the last line's CRLF along with the empty line, so every element is a status
    // or header line. Any CR or LF still inside one did not belong to a CRLF pair.
    const auto lines = splitAt(std::string_view(wire).substr(0, wire.size() - 4), "\r\n");
    for (std::string_view line : lines)
        require(line.find_first_of("\r\n") == std::string_view::npos,
                "no bare CR or LF inside a line", wire);
    const std::string_view statusLine = lines.front();
    // The version and its space fill offsets 0 to 8, the code 9 to 11 and a space 12. "HTTP/1.1
    // 200 " is thus the shortest line that passes the length test, with an empty reason.
    require(statusLine.size() >= 13 && statusLine.substr(0, 9) == "HTTP/1.1 " &&
                statusLine.substr(9, 3) == std::to_string(r.statusCode) && statusLine[12] == ' ' &&
                isFieldText(statusLine.substr(13)),
            "status line is HTTP/1.1, the code and a reason", statusLine);
    int connectionFields = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        require(colon != std::string_view::npos && isToken(line.substr(0, colon)),
                "header line is a token, a colon and a value", line);
        require(isFieldText(line.substr(colon + 1)), "header value is field text", line);
        // Hop-by-hop headers are the server's alone: its own framing and Connection only.
        const std::string_view name = line.substr(0, colon);
        // The name is matched in any case but the line must match exactly, so "connection: close"
        // is recognised as a Connection header and then refused.
        if (iequals(name, "Connection")) {
            ++connectionFields;
            require(line == "Connection: close" || line == "Connection: keep-alive",
                    "Connection is the server's own", line);
        }
        if (iequals(name, "Transfer-Encoding"))
            require(line == "Transfer-Encoding: chunked" && r.mode == BodyMode::Chunked,
                    "Transfer-Encoding is the server's own chunking", line);
        for (std::string_view hop : {"Keep-Alive", "Upgrade", "TE", "Trailer"})
            require(!iequals(name, hop), "the application's hop-by-hop headers are dropped", line);
        require(!(name.size() >= 6 && iequals(name.substr(0, 6), "Proxy-")),
                "the application's Proxy-* headers are dropped", line);
    }
    require(connectionFields <= 1, "at most one Connection header", wire);
}

// The views point into the fuzzer's buffer, so an Input must not outlive the data it was parsed
// from.
struct Input {
    server::RequestSide side;
    bool direct = false;  // pieces alternate between sent as they are and copied
    std::string_view status;
    std::string_view headers;
    std::vector<std::string_view> pieces;
};

// flags byte ('0' + 1: HEAD, + 2: HTTP/1.0, + 4: the client closes, + 8: pieces alternately sent
// as they are), then the status, the header text and each body piece, separated by "\n~~\n".
Input parse(std::string_view data) {
    Input in;
    if (data.empty()) return in;
    // '0' is 0x30, whose low four bits are clear, so the digit's value gives the flags. '1' is
    // HEAD over HTTP/1.1 with keep-alive, '6' is HTTP/1.0 with a closing client, and '9' is HEAD
    // with pieces sent as they are. Sums above 9 continue with ':' up to '?'.
    const unsigned flags = static_cast<unsigned char>(data[0]);
    in.side.head = flags & 1;
    in.side.version = flags & 2 ? 10 : 11;
    in.side.clientKeepAlive = !(flags & 4);
    in.direct = flags & 8;
    auto parts = splitAt(data.substr(1), "\n~~\n");
    in.status = parts[0];
    if (parts.size() > 1) in.headers = parts[1];
    for (std::size_t i = 2; i < parts.size(); ++i) in.pieces.push_back(parts[i]);
    return in;
}

}  // namespace
}  // namespace quoril::fuzz

// One parser instance sees the whole exchange: first the head alone, then the framed body, so it
// reads the body with the framing it took from the head. `ec` is shared by both steps and must be
// clear after each.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quoril::fuzz;
    namespace server = quoril::server;
    const Input in = parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const server::ResponseHead r = server::buildResponseHead(
        in.status, in.headers, in.side, "Thu, 01 Jan 2026 00:00:00 GMT", "quoril-server/1.0");
    // Refusing the input is a valid outcome, provided that a reason is given; there are then no
    // bytes to check.
    if (!r.ok) {
        require(!r.error.empty(), "a refused head says why");
        return 0;
    }
    require(r.statusCode >= 200 && r.statusCode <= 599, "a final status");
    checkWireLines(r.wire, r);

    // What a client makes of the head.
    ClientView client;
    // Raised to 16 MiB so that a long but well-formed head does not fail on the client's default
    // limit.
    client.header_limit(1u << 24);
    // Beast 1.74 compares a length with a disabled limit (boost::none) as exceeding it.
    client.body_limit(std::numeric_limits<std::uint64_t>::max());
    client.eager(true);
    // A reply to HEAD may announce a length without sending a body. The parser cannot know the
    // request method, and would wait for those bytes unless told before it reads the head.
    if (in.side.head) client.skip(true);
    error_code ec;
    const std::size_t headTaken = feedAll(client, r.wire, ec);
    require(!ec && client.is_header_done() && headTaken == r.wire.size(),
            "a client reads the head whole", r.wire);
    require(client.status == r.statusCode, "a client reads the same status", r.wire);
    // The status line and the closing empty line each have a line feed but no field, hence the 2:
    // four line feeds mean two fields.
    require(client.fields.size() ==
                static_cast<std::size_t>(std::count(r.wire.begin(), r.wire.end(), '\n')) - 2,
            "a client reads one field per line", r.wire);
    const auto length = client.content_length();
    switch (r.mode) {
        case BodyMode::Length:
            require(!client.chunked() && length && *length == r.contentLength,
                    "a sized body: the client reads the same length", r.wire);
            break;
        case BodyMode::Chunked:
            require(client.chunked(), "a chunked body: the client reads chunks", r.wire);
            break;
        case BodyMode::Close:
            require(!client.chunked() && !length,
                    "a body to the close: the client reads to the close", r.wire);
            break;
        case BodyMode::None:
            require(in.side.head || r.statusCode == 204 || r.statusCode == 304,
                    "no body only where none may follow", r.wire);
            break;
    }
    // The client works this out from the version, the Connection header and whether the body ends
    // only at the close, so a body to the close cannot go with keep-alive.
    require(r.keepAlive == client.keep_alive(),
            "the client keeps the connection exactly when the server does", r.wire);

    // The body as framed, then read back.
    server::BodyFramer framer(r.mode, r.contentLength);
    // `stream` collects the bytes for the wire and `written` the same content unframed. The
    // trailing bytes that came with the head go into both before any piece.
    std::string stream = framer.frame(r.trailing);
    std::string written(r.trailing);
    const bool sentAsIs = r.mode == BodyMode::Length || r.mode == BodyMode::Close;
    for (std::size_t i = 0; i < in.pieces.size(); ++i) {
        const std::string_view piece = in.pieces[i];
        // Pieces 0, 2, 4 and so on go through `take` and the others through `frame`, so one
        // response mixes both paths and the framer has to keep its count across them.
        if (in.direct && i % 2 == 0 && sentAsIs) {
            // As the connection sends a piece straight from the extension's buffer.
            const std::string_view part = framer.take(piece);
            require(part.data() == piece.data() && part.size() <= piece.size(),
                    "a piece sent as it is is the piece itself, or its start");
            stream += part;
        } else {
            // For the other modes `take` must yield nothing, and the piece is still framed below.
            // In a sized or closed body the test short-circuits, so `take` is not called and the
            // piece is not counted twice.
            if (in.direct)
                require(sentAsIs || framer.take(piece).empty(),
                        "only a sized or closed body is sent as it is");
            stream += framer.frame(piece);
        }
        written += piece;
    }
    const server::BodyFramer::End end = framer.finish();
    // A body to the close has no end mark of its own, so it counts as ended whatever `clean` says.
    const bool ended = end.clean || r.mode == BodyMode::Close;
    if (ended) stream += end.tail;
    const std::size_t bodyTaken = feedAll(client, stream, ec);
    require(!ec, "a client reads the framed body", stream);
    if (r.mode == BodyMode::Close) {
        // Only the end of the connection completes such a body; without this call `is_done()`
        // would stay false below.
        client.put_eof(ec);
        require(!ec, "a body to the close ends at the close");
    }
    std::string expected;
    // With a length of 5 and "abcdefg" written, the client should get "abcde". The minimum is
    // taken in 64 bits before the cast, so a huge length is not cut down first. With no body
    // allowed, `expected` stays empty whatever was written.
    if (r.mode == BodyMode::Length)
        expected = written.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(r.contentLength, written.size())));
    else if (r.mode != BodyMode::None)
        expected = written;
    if (ended) {
        require(client.is_done(), "a client sees the body end", stream);
        require(client.body == expected, "a client reads back the bytes written", stream);
        // `feedAll` stops once the message is complete, so a single byte beyond the body makes the
        // count fall short.
        require(bodyTaken == stream.size(), "nothing follows the body on the wire", stream);
    } else {
        // With a length of 10 and 4 bytes written, the client must still be waiting, so that it
        // cannot take the truncated body for a whole one.
        require(!client.is_done(), "a body shorter than its length does not end", stream);
    }
    return 0;
}
