// One request read from a client's bytes, however they arrive: the head through the parser, the
// size rules and the checks, then the body into its store. Bytes in, events out; no sockets, so
// the connection and the request fuzzer run the same reader.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/body_store.h"
#include "http/request_checks.h"
#include "http/request_parser.h"

namespace quoril::server {

class RequestReader {
  public:
    // Longest chunk-size line (or trailer block) accepted in a chunked body.
    static constexpr std::size_t kMaxChunkLine = 4096;

    struct Limits {
        std::size_t maxRequestLine;  // 414 beyond it
        std::size_t maxHeaderBytes;  // 431 at it
        std::uint64_t maxBodyBytes;  // 413 beyond it
        std::size_t maxChunkLine = kMaxChunkLine;
    };

    enum class Event {
        NeedMore,  // every byte given is used: read more
        Head,      // a head that passed every check
        BodyDone,  // the whole body is in the store (or dropped)
        Error,     // answer with status (and close): nothing after it can be trusted
    };
    struct Step {
        Event event = Event::NeedMore;
        // Error: 400, 413, 414 or 431 for bytes that are not a sound request (with a reason when
        // a check on a parsed head refused it), 417 or 501 from the checks, 500 when the store
        // failed (body().error() says why).
        int status = 0;
        std::string reason;
    };

    // headRoom: a string whose room the head is read into, its bytes dropped (the last head's
    // on a kept-alive connection).
    explicit RequestReader(const Limits& limits, std::string headRoom = {});

    // Takes what it can of buffer's bytes for the head; empty lines before the request line are
    // dropped (some clients end a body with CRLF).
    Step readHead(boost::beast::flat_buffer& buffer);
    // The first byte of the request line has arrived.
    bool headStarted() const { return headStarted_; }
    // The head was parsed whole (it may still have been refused by a check).
    bool headParsed() const { return headParsed_; }

    // After Head, for a body that follows: decoded bytes go to the store, sized from the
    // declared length at once.
    void beginBody();
    enum class Sink { Store, Discard };
    // Takes buffered body bytes: NeedMore, BodyDone or Error.
    Step feedBody(boost::beast::flat_buffer& buffer, Sink sink);
    // Where the next bytes of a body of declared length may be read straight to, where the
    // extension reads them (never more than the body has left: what follows is the next
    // request's); empty while buffered bytes wait or the body has no such room.
    boost::asio::mutable_buffer roomInPlace(const boost::beast::flat_buffer& buffer);
    // count bytes were read into roomInPlace(): NeedMore or Error (then feedBody as before).
    Step receivedInPlace(std::size_t count);

    RequestParser& parser() { return parser_; }
    const RequestParser& parser() const { return parser_; }
    // The head as received, up to and including its empty line.
    const std::string& rawHead() const { return rawHead_; }
    // Gives up the head's string, for the next reader's room.
    std::string takeRawHead() { return std::move(rawHead_); }
    const RequestVerdict& verdict() const { return verdict_; }
    BodyStore& body() { return body_; }

  private:
    Step refuse(int status, std::string reason = {});
    Step failed(const boost::beast::error_code& ec);
    Step checkHead();

    const Limits limits_;
    RequestParser parser_;
    std::string rawHead_;
    bool headStarted_ = false;
    bool headParsed_ = false;
    RequestVerdict verdict_;
    BodyStore body_;
    char* inPlaceAt_ = nullptr;
};

}  // namespace quoril::server
