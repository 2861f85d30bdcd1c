/*
 * Runs whole requests through a RequestReader and checks that the result does not depend on how
 * the bytes are split or where the body is received. Each case gives a byte stream and an expected
 * Outcome; readOne reads the head, then the body if the head was accepted, and gathers the last
 * step, the body and the unread bytes into an Outcome to compare. The last test calls the reader
 * directly, because an Outcome does not carry the reason for a refusal.
 */
#include "http/request_reader.h"
#include "support/arriving_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace quoril::server {
namespace {

using Event = RequestReader::Event;

// Small enough for short cases to cross. The long request line below is 94 bytes against 64, the
// body is announced as 101 bytes against 100, and the chunk-size line reaches 42 bytes against 32.
const RequestReader::Limits kLimits{64, 256, 100, 32};

struct Outcome {
    Event event = Event::NeedMore;
    int status = 0;
    std::string body;
    std::string rest;  // what is left for the next request (after an error, nothing is)
    bool operator==(const Outcome& o) const {
        // The events are already known to be equal here, so testing one side is enough. After an
        // error the rest is ignored.
        return event == o.event && status == o.status && body == o.body &&
               (event == Event::Error || rest == o.rest);
    }
    // Lets GoogleTest print a readable Outcome when a comparison fails; the event appears as its
    // number.
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << "event " << static_cast<int>(o.event) << " status " << o.status << " body ["
                   << o.body << "] rest [" << o.rest << "]";
    }
};

// One request read as the connection reads it, its bytes arriving `piece` at a time (0: at
// once); with inPlace, body bytes go straight into the reader's room whenever it offers one.
Outcome readOne(const std::string& bytes, std::size_t piece, bool inPlace) {
    RequestReader reader(kLimits);
    test::ArrivingBytes arriving(bytes, piece, inPlace);
    Outcome o;
    RequestReader::Step step = arriving.readHead(reader);
    // The body is read only after an accepted head; otherwise the step from the head stands as the
    // result and the body stays empty.
    if (step.event == Event::Head) {
        step = arriving.readBody(reader);
        // Taken whatever the body step says, so a body cut short still shows what has arrived, as
        // in the case that expects NeedMore with "hello".
        const BodyStore::Memory memory = reader.body().takeMemory();
        o.body.assign(memory.data(), memory.size());
    }
    o.event = step.event;
    o.status = step.status;
    // Bytes buffered but unread come first, then those not yet delivered, which is their order in
    // the stream. How they divide between the two varies with the piece size, but the sum must
    // not.
    o.rest.assign(arriving.bufferedBytes());
    o.rest += arriving.notArrived();
    return o;
}

// The defaults describe a request without a body that leaves nothing behind.
Outcome expect(Event event, int status = 0, std::string body = {}, std::string rest = {}) {
    Outcome o;
    o.event = event;
    o.status = status;
    o.body = std::move(body);
    o.rest = std::move(rest);
    return o;
}

// Each entry in fields must bring its own CRLF, since the last one added here is meant as the
// empty line. A Host is already present, so passing another makes two.
std::string head(const std::string& line, const std::string& fields = {}) {
    return line + "\r\nHost: t\r\n" + fields + "\r\n";
}

struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
};

// However the bytes arrive, and wherever the body is received, a request ends in the same place
// with the same answer.
TEST(RequestReader, ReadsARequestTheSameHoweverItsBytesArrive) {
    const std::string next = head("GET /next HTTP/1.1");
    // These fields take 171 bytes and make a head of 198, past the request-line limit but within
    // the head's 256. Adding X-D without its CRLF brings it to 263 bytes with the empty line still
    // to come, hence 431.
    const std::string manyFields = "X-A: " + std::string(50, 'a') +
                                   "\r\nX-B: " + std::string(50, 'b') +
                                   "\r\nX-C: " + std::string(50, 'c') + "\r\n";
    const Case cases[] = {
        {"plain", head("GET / HTTP/1.1"), expect(Event::BodyDone)},
        {"empty lines before it", "\r\n\r\n" + head("GET / HTTP/1.1"), expect(Event::BodyDone)},
        {"a head longer than a request line", head("GET / HTTP/1.1", manyFields),
         expect(Event::BodyDone)},
        {"a long request line", head("GET /" + std::string(80, 'x') + " HTTP/1.1"),
         expect(Event::Error, 414)},
        {"a head at its limit", head("GET / HTTP/1.1", manyFields + "X-D: " + std::string(60, 'd')),
         expect(Event::Error, 431)},
        {"a sized body and the next request",
         head("POST / HTTP/1.1", "Content-Length: 5\r\n") + "hello" + next,
         expect(Event::BodyDone, 0, "hello", next)},
        {"a chunked body and the next request",
         head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n" +
             next,
         expect(Event::BodyDone, 0, "hello", next)},
        {"a body over its limit", head("POST / HTTP/1.1", "Content-Length: 101\r\n"),
         expect(Event::Error, 413)},
        {"a chunk size that is not one",
         head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "zz\r\n",
         expect(Event::Error, 400)},
        {"a chunk-size line over its limit",
         head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5;" + std::string(40, 'e'),
         expect(Event::Error, 400)},
        {"a body still arriving", head("POST / HTTP/1.1", "Content-Length: 10\r\n") + "hello",
         expect(Event::NeedMore, 0, "hello")},
        {"two Hosts", head("GET / HTTP/1.1", "Host: u\r\n"), expect(Event::Error, 400)},
        {"an unknown expectation", head("GET / HTTP/1.1", "Expect: more\r\n"),
         expect(Event::Error, 417)},
    };
    for (const Case& c : cases) {
        // Small pieces make line ends and chunk sizes arrive split across reads. With both ways of
        // receiving the body, each case is read eight times.
        for (std::size_t piece : {0, 1, 3, 7}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) +
                             (inPlace ? ", in place" : ""));
                EXPECT_EQ(readOne(c.bytes, piece, inPlace), c.outcome);
            }
        }
    }
}

TEST(RequestReader, ARefusedHeadSaysWhy) {
    RequestReader reader(kLimits);
    boost::beast::flat_buffer buffer;
    const std::string bytes = head("GET / HTTP/1.1", "Host: u\r\n");
    std::memcpy(buffer.prepare(bytes.size()).data(), bytes.data(), bytes.size());
    // Bytes copied into the prepared space become readable only once committed.
    buffer.commit(bytes.size());
    const RequestReader::Step step = reader.readHead(buffer);
    EXPECT_EQ(step.status, 400);
    // The head is parsed even though it is refused: two Hosts are sound syntax, and it is the
    // check on the fields that fails.
    EXPECT_TRUE(reader.headParsed());
    EXPECT_FALSE(step.reason.empty());
}

}  // namespace
}  // namespace quoril::server
