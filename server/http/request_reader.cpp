/*
 * Turns received bytes into a checked request head and then a stored or discarded body, one Step
 * per call. Head bytes go through the parser and are also kept raw, because the line checks need
 * the text as received. Body bytes take one of two ways: from the connection's buffer through
 * feedBody, or read straight into the store's memory with roomInPlace followed by receivedInPlace.
 * beginBody belongs between the head and the body.
 */
#include "http/request_reader.h"

#include <algorithm>
#include <cstring>

namespace quoril::server {

namespace http = boost::beast::http;
using boost::beast::error_code;

RequestReader::RequestReader(const Limits& limits, std::string headRoom)
    : limits_(limits), parser_(limits.maxChunkLine), rawHead_(std::move(headRoom)) {
    // The string is taken over for its storage: its text is dropped before head bytes are
    // appended.
    rawHead_.clear();
    parser_.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser_.body_limit(limits.maxBodyBytes);
}

RequestReader::Step RequestReader::refuse(int status, std::string reason) {
    Step s;
    s.event = Event::Error;
    s.status = status;
    s.reason = std::move(reason);
    return s;
}

RequestReader::Step RequestReader::failed(const error_code& ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    return refuse(400);
}

RequestReader::Step RequestReader::readHead(boost::beast::flat_buffer& buffer) {
    while (buffer.size() > 0) {
        if (!headStarted_) {
            const auto* bytes = static_cast<const char*>(buffer.data().data());
            const std::size_t size = buffer.size();
            std::size_t blank = 0;
            while (blank + 1 < size && bytes[blank] == '\r' && bytes[blank + 1] == '\n') blank += 2;
            // A lone CR may be the first half of another blank line, so it stays in the buffer
            // until the next byte tells. For CR LF CR, two bytes are consumed and one waits.
            const bool halfLine = blank + 1 == size && bytes[blank] == '\r';
            buffer.consume(blank);
            if (buffer.size() == 0 || halfLine) break;
            headStarted_ = true;
        }
        error_code ec;
        auto data = buffer.data();
        const std::size_t n = parser_.feed(static_cast<const char*>(data.data()), data.size(), ec);
        rawHead_.append(static_cast<const char*>(data.data()), n);
        buffer.consume(n);
        if (ec == http::error::need_more) break;
        if (ec) return failed(ec);
        if (parser_.is_header_done()) {
            headParsed_ = true;
            return checkHead();
        }
        if (n == 0) break;
    }
    // Nothing of the head taken yet: what waits begins with the request line (once that came in
    // pieces, the parser takes nothing before the head's end). Only that line's length counts.
    if (rawHead_.empty() && buffer.size() > limits_.maxRequestLine + 2) {
        const auto* bytes = static_cast<const char*>(buffer.data().data());
        const std::string_view line(bytes, limits_.maxRequestLine + 2);
        if (line.find("\r\n") == std::string_view::npos) return refuse(414);
    }
    // Reaching the limit is enough to refuse, because the head is unfinished and needs at least
    // one more byte.
    if (rawHead_.size() + buffer.size() >= limits_.maxHeaderBytes) return refuse(431);
    return {};
}

RequestReader::Step RequestReader::checkHead() {
    const std::size_t lineEnd = rawHead_.find("\r\n");
    if (lineEnd > limits_.maxRequestLine) return refuse(414);
    std::string why = checkRawHeaderLines(std::string_view(rawHead_).substr(lineEnd + 2));
    if (!why.empty()) return refuse(400, std::move(why));
    // Runs before useTargetAuthority, which may add or overwrite Host. The other way round, an
    // HTTP/1.1 request with an absolute target but no Host would pass.
    verdict_ = checkRequestHead(parser_.fields, parser_.version);
    if (verdict_.status != 0) return refuse(verdict_.status, verdict_.reason);
    why = useTargetAuthority(parser_.target, parser_.fields);
    if (!why.empty()) return refuse(400, std::move(why));
    Step s;
    s.event = Event::Head;
    return s;
}

void RequestReader::beginBody() {
    // Until now the parser stopped at the head's end; eager lets one call go on through the body.
    // A chunked body has no declared length to announce to the store.
    parser_.eager(true);
    if (const auto length = parser_.content_length()) body_.expect(*length);
}

RequestReader::Step RequestReader::feedBody(boost::beast::flat_buffer& buffer, Sink sink) {
    error_code ec;
    // Bytes the parser decodes (chunked, or beyond the memory part) go to the store in one copy.
    parser_.storeInto(sink == Sink::Store ? &body_ : nullptr);
    while (buffer.size() > 0 && !parser_.is_done()) {
        auto data = buffer.data();
        const auto* bytes = static_cast<const char*>(data.data());
        std::size_t n = 0;
        const BodyStore::Room room = body_.room();
        if (parser_.chunked()) {
            n = parser_.feed(bytes, data.size(), ec);
        } else if (sink == Sink::Discard) {
            std::size_t dropped = 0;
            n = parser_.feedInPlace(bytes, data.size(), dropped, ec);
        } else if (room.size > 0) {
            // Bytes of a body of declared length that came with the head (or before the
            // memory part was made): copied once, to where they belong.
            n = std::min<std::size_t>(
                {data.size(), room.size,
                 static_cast<std::size_t>(parser_.content_length_remaining().value_or(0))});
            std::memcpy(room.data, bytes, n);
            std::size_t kept = 0;
            const std::size_t taken = parser_.feedInPlace(room.data, n, kept, ec);
            body_.commit(kept);
            // Parser and store must agree on each byte, or later bytes would land in the wrong
            // place.
            if (!ec && (taken != n || kept != n)) ec = http::error::bad_transfer_encoding;
        } else {
            n = parser_.feed(bytes, data.size(), ec);
        }
        buffer.consume(n);
        if (ec == http::error::need_more) {
            ec = {};
            // Waiting for the end of a chunk-size line (or of the trailers) that is already long.
            if (buffer.size() > limits_.maxChunkLine) ec = http::error::bad_chunk;
            break;
        }
        if (ec || n == 0) break;
    }
    parser_.storeInto(nullptr);
    std::string& decoded = parser_.body;
    bool stored = body_.error().empty();
    if (!decoded.empty()) {
        if (sink == Sink::Store) stored = body_.append(decoded) && stored;
        // Discarded chunked data collects here. It must be emptied, as the parser leaves bytes in
        // place only while its body string is empty.
        decoded.clear();
    }
    // Comes before the parser's error: a failing store stops the parse with body_limit, which
    // would be answered with 413 instead of 500.
    if (!stored) return refuse(500, body_.error());
    if (ec) return failed(ec);
    Step s;
    if (parser_.is_done()) s.event = Event::BodyDone;
    return s;
}

boost::asio::mutable_buffer RequestReader::roomInPlace(const boost::beast::flat_buffer& buffer) {
    inPlaceAt_ = nullptr;
    const auto remaining = parser_.content_length_remaining();
    const BodyStore::Room room = body_.room();
    // Buffered bytes precede whatever is read next, so they must go through feedBody first. An
    // empty result means that the next read belongs in the buffer.
    if (buffer.size() != 0 || !remaining || room.size == 0) return {};
    inPlaceAt_ = room.data;
    return {room.data, static_cast<std::size_t>(std::min<std::uint64_t>(room.size, *remaining))};
}

RequestReader::Step RequestReader::receivedInPlace(std::size_t count) {
    error_code ec;
    std::size_t kept = 0;
    // count must not exceed the size that the preceding roomInPlace gave. The end of the body is
    // not reported here but by feedBody, which does so even with an empty buffer.
    const std::size_t taken = parser_.feedInPlace(inPlaceAt_, count, kept, ec);
    inPlaceAt_ = nullptr;
    body_.commit(kept);
    // Cannot happen: no more than the rest of the body was read.
    if (!ec && (taken != count || kept != count)) ec = http::error::bad_transfer_encoding;
    if (ec) return failed(ec);
    return {};
}

}  // namespace quoril::server
