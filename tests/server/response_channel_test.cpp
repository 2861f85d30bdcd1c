/*
 * Plays both neighbours of a response channel: the application that sends head, body and end, and
 * the socket writer that fetches queued bytes with nextBuffers() and acknowledges them with
 * written(). The tests compare the bytes on the wire, the number of writer starts and the
 * outcome(), which says whether the response is done, whether the connection may be kept and
 * whether it must break off. The usual order within a request is setRequest, sendHead, write,
 * finish; beginRequest clears the way for the next one. Later tests add direct sends from the
 * calling thread, waiting for room, failing storage and time-outs.
 */
#include "net/response_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace quoril::server {
namespace {

using namespace std::chrono_literals;

// Not a HEAD request, HTTP/1.1, and the client is willing to keep the connection.
constexpr RequestSide kKeepAlive11{false, 11, true};

// A channel whose writer is the test: drain() plays the socket.
struct ResponseChannelTest : ::testing::Test {
    ServerState state;
    BufferBudget budget{1 << 20, ~std::uint64_t{0}};
    // Atomic because writes from other threads can start the writer too.
    std::atomic<int> writerStarts{0};
    // Declared last, so that it is built after the state, budget and counter it is given and
    // destroyed before them. It counts as full at 256 buffered bytes and lets a write wait up to
    // 300 ms for room.
    ResponseChannel channel{{256, 300ms}, budget, state, [this] { ++writerStarts; }};

    // Everything queued on ch, as the socket would get it.
    static std::string drain(ResponseChannel& ch) {
        std::string out;
        // The last, empty answer matters: it tells the channel that the writer has stopped, so the
        // next queued bytes start it again.
        for (auto buffers = ch.nextBuffers(); !buffers.empty(); buffers = ch.nextBuffers()) {
            std::size_t n = 0;
            for (const auto& b : buffers) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ch.written(n);
        }
        return out;
    }
    std::string drain() { return drain(channel); }

    bool write(std::string_view text) { return channel.write(text.data(), text.size()); }
};

TEST_F(ResponseChannelTest, HeadBodyAndEndGoOutInOrderThroughOneWriterStart) {
    channel.setRequest(kKeepAlive11);
    std::string refusal;
    ASSERT_TRUE(channel.sendHead("200 OK", "Content-Type: text/plain\r\n\r\n", refusal));
    EXPECT_TRUE(write("hello"));
    // An empty write must not turn into a chunk, since a chunk of size 0 would end the body.
    EXPECT_TRUE(write(""));
    EXPECT_TRUE(channel.finish(ResponseEnd::Keep));
    // Nothing has been drained yet, so the writer started for the first bytes is still due and
    // takes the rest as well.
    EXPECT_EQ(writerStarts, 1);

    const std::string wire = drain();
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "5\r\nhello\r\n0\r\n\r\n");

    ResponseChannel::Outcome o = channel.outcome();
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(o.writing);
    EXPECT_FALSE(o.abort);
    EXPECT_TRUE(o.keepAlive);
    EXPECT_EQ(o.status, 200);
    // The payload alone; chunk sizes and line ends are not counted.
    EXPECT_EQ(o.bodyBytes, 5u);

    // A new request starts a new response; the writer starts again for it.
    channel.beginRequest();
    EXPECT_FALSE(channel.outcome().done);
    // Called without setRequest, so the wish to keep the connection, the true here, is overruled.
    channel.reply(404, "Not Found\n", true);
    EXPECT_EQ(writerStarts, 2);
    EXPECT_NE(drain().find("Connection: close\r\n"), std::string::npos)
        << "a request whose head is not known is not kept";
}

TEST_F(ResponseChannelTest, HowTheResponseEndsDecidesTheConnection) {
    struct Case {
        const char* what;
        const char* headers;  // nullptr: the extension sends no head
        const char* body;
        ResponseEnd status;
        RequestSide side;
        bool stopping;
        bool keepAlive;
        // Independent of keepAlive: after a head that let the connection stay open, a failed or
        // short body leaves keepAlive true and sets abort, so a caller has to look at both.
        bool abort;
        // 200 once a head was sent; without one the channel answers with its own 500, which is
        // complete, so even Failed does not abort there.
        int code;
    } cases[] = {
        {"chunked, keep", "\r\n", "abc", ResponseEnd::Keep, kKeepAlive11, false, true, false, 200},
        {"chunked, success closes", "\r\n", "abc", ResponseEnd::Close, kKeepAlive11, false, false,
         false, 200},
        {"chunked, error aborts", "\r\n", "abc", ResponseEnd::Failed, kKeepAlive11, false, true,
         true, 200},
        {"length met", "Content-Length: 3\r\n\r\n", "abc", ResponseEnd::Keep, kKeepAlive11, false,
         true, false, 200},
        {"length short aborts", "Content-Length: 5\r\n\r\n", "abc", ResponseEnd::Keep, kKeepAlive11,
         false, true, true, 200},
        {"close-delimited",
         "\r\n",
         "abc",
         ResponseEnd::Keep,
         {false, 10, true},
         false,
         false,
         false,
         200},
        {"client closes",
         "\r\n",
         "abc",
         ResponseEnd::Keep,
         {false, 11, false},
         false,
         false,
         false,
         200},
        {"server stopping", "\r\n", "abc", ResponseEnd::Keep, kKeepAlive11, true, false, false,
         200},
        {"no head, keep", nullptr, "", ResponseEnd::Keep, kKeepAlive11, false, true, false, 500},
        {"no head, pending", nullptr, "", ResponseEnd::Keep, kKeepAlive11, false, true, false, 500},
        {"no head, success", nullptr, "", ResponseEnd::Close, kKeepAlive11, false, false, false,
         500},
        {"no head, error", nullptr, "", ResponseEnd::Failed, kKeepAlive11, false, false, false,
         500},
        {"no head, stopping", nullptr, "", ResponseEnd::Keep, kKeepAlive11, true, false, false,
         500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerState caseState;
        if (c.stopping) caseState.beginStopping();
        ResponseChannel ch({256, 300ms}, budget, caseState, [] {});
        ch.setRequest(c.side);
        std::string refusal;
        if (c.headers) {
            ASSERT_TRUE(ch.sendHead("200 OK", c.headers, refusal)) << refusal;
            ASSERT_TRUE(ch.write(c.body, std::strlen(c.body)));
        }
        EXPECT_TRUE(ch.finish(c.status));
        EXPECT_FALSE(ch.finish(c.status)) << "only the first end counts";
        ResponseChannel::Outcome o = ch.outcome();
        EXPECT_TRUE(o.done);
        EXPECT_EQ(o.keepAlive, c.keepAlive);
        EXPECT_EQ(o.abort, c.abort);
        EXPECT_EQ(o.status, c.code);
    }
}

TEST_F(ResponseChannelTest, NoHeadMeansAComplete500) {
    channel.setRequest(kKeepAlive11);
    ASSERT_TRUE(channel.finish(ResponseEnd::Keep));
    const std::string wire = drain();
    EXPECT_EQ(wire.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Content-Length: 34\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.size() - 34), "The application sent no response.\n");
    EXPECT_EQ(channel.outcome().bodyBytes, 34u);
}

TEST_F(ResponseChannelTest, ARefusedHeadBecomesA500AndTheBodyIsRefused) {
    channel.setRequest(kKeepAlive11);
    std::string refusal;
    // The bare line feed would let one header value start a second response, so the whole head is
    // refused and the reason is put in refusal.
    EXPECT_FALSE(channel.sendHead("200 OK", "X-Split: a\nHTTP/1.1 200 OK\r\n\r\n", refusal));
    EXPECT_FALSE(refusal.empty());
    EXPECT_FALSE(write("body"));
    std::string again;
    EXPECT_FALSE(channel.sendHead("200 OK", "\r\n", again));
    EXPECT_TRUE(again.empty()) << "a second head is not a refused head";
    // Still true: after a refused head the response is open, and finish supplies the 500. That
    // answer closes the connection although Keep was asked for.
    ASSERT_TRUE(channel.finish(ResponseEnd::Keep));

    const std::string wire = drain();
    EXPECT_EQ(wire.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("X-Split"), std::string::npos) << wire;
    EXPECT_NE(wire.find("The application sent an invalid response head.\n"), std::string::npos);
    ResponseChannel::Outcome o = channel.outcome();
    EXPECT_EQ(o.status, 500);
    EXPECT_FALSE(o.keepAlive);
}

TEST_F(ResponseChannelTest, ServerAnswersOmitTheBodyForHead) {
    // HEAD over HTTP/1.0 with keep-alive: a 1.0 connection closes by default, so the reply has to
    // state keep-alive explicitly.
    channel.setRequest({true, 10, true});
    channel.reply(301, "Moved Permanently\n", true, "Location: /a/\r\n");
    const std::string wire = drain();
    EXPECT_EQ(wire.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Location: /a/\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Connection: keep-alive\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.size() - 4), "\r\n\r\n") << "no body for HEAD";
    ResponseChannel::Outcome o = channel.outcome();
    EXPECT_TRUE(o.done);
    EXPECT_TRUE(o.keepAlive);
    EXPECT_EQ(o.bodyBytes, 0u);
    // The response has ended: the extension's calls fail.
    std::string refusal;
    EXPECT_FALSE(channel.sendHead("200 OK", "\r\n", refusal));
    EXPECT_FALSE(channel.finish(ResponseEnd::Close));
    EXPECT_FALSE(write("late"));
}

// The extension's thread sends what the socket takes at once; the writer gets the rest. The
// head waits for body bytes, and the last byte of a response waits for its end.
TEST_F(ResponseChannelTest, ExtensionThreadsSendDirectlyAndTheWriterTakesTheRest) {
    const struct {
        const char* name;
        std::ptrdiff_t room;  // what the socket takes in all; -1: unlimited
        // With 30 bytes of room the socket stops inside the head, whose status line and Date alone
        // are longer, so one writer start has to follow.
        int writerStarts;
    } cases[] = {{"socket_takes_all", -1, 0}, {"socket_takes_part", 30, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState ownState;
        int starts = 0;
        ResponseChannel ch({1 << 20, 300ms}, budget, ownState, [&] { ++starts; });
        std::string sent;
        std::vector<std::string> events;
        // A copy, reduced by what each send takes, while c.room stays as it was for the checks
        // below.
        std::ptrdiff_t room = c.room;
        ch.setDirectSend([&](const boost::asio::const_buffer* buffers, std::size_t count) {
            std::ptrdiff_t n = 0;
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t take = buffers[i].size();
                // room is lowered after the loop, so room - n is what is left within this call:
                // with room 30 and a first buffer of 40 bytes it takes 30, then 0 of the next.
                if (room >= 0)
                    take = std::min<std::size_t>(take, static_cast<std::size_t>(room - n));
                sent.append(static_cast<const char*>(buffers[i].data()), take);
                n += static_cast<std::ptrdiff_t>(take);
            }
            if (room >= 0) room -= n;
            events.push_back("send " + std::to_string(n));
            // A full socket is reported as -1, not 0.
            return n > 0 ? n : std::ptrdiff_t{-1};
        });
        ch.setRequest(kKeepAlive11);
        std::string refusal;
        ASSERT_TRUE(ch.sendHead("200 OK", "Content-Length: 10\r\n\r\n", refusal));
        EXPECT_TRUE(events.empty()) << "the head waits for the body";
        ASSERT_TRUE(ch.write("hello", 5));
        ASSERT_EQ(events.size(), 1u) << "head and first bytes in one send";
        // These five bytes complete the declared length of 10, so at least the final byte stays
        // back until finish.
        ASSERT_TRUE(ch.write("world", 5));
        std::size_t sentAtEnd = 0;
        ASSERT_TRUE(ch.finish(ResponseEnd::Keep, [&] { sentAtEnd = sent.size(); }));
        EXPECT_EQ(starts, c.writerStarts);

        // Direct sends come first and the writer resumes where they stopped, so the two parts
        // joined must be one gapless response.
        const std::string wire = sent + drain(ch);
        EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
        EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "helloworld");
        EXPECT_LT(sentAtEnd, wire.size()) << "the last byte waits for the end";
        if (c.room >= 0) {
            EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.room));
        } else {
            EXPECT_EQ(sent, wire) << "all of it sent directly";
        }
        EXPECT_FALSE(ch.outcome().writing);
    }
}

// While other requests wait for a worker, the end of a response is left to the writer: the
// extension's thread sends nothing itself. The bytes it wrote are its own only during the call.
TEST_F(ResponseChannelTest, WhileRequestsWaitTheWriterSendsTheEndOfAResponse) {
    const struct {
        const char* name;
        bool waiting;
        bool callerStartsWriter;  // finish given startWriter
        int directSends;
        int writerStarts;
        bool startWriter;
    } cases[] = {{"nothing_waits", false, true, 1, 0, false},
                 {"requests_wait", true, true, 0, 0, true},
                 {"requests_wait_no_caller", true, false, 0, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState ownState;
        int starts = 0;
        int directSends = 0;
        std::string sent;
        ResponseChannel ch({1 << 20, 300ms}, budget, ownState, [&] { ++starts; });
        ch.setDirectSend(
            [&](const boost::asio::const_buffer* buffers, std::size_t count) {
                ++directSends;
                std::ptrdiff_t n = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    sent.append(static_cast<const char*>(buffers[i].data()), buffers[i].size());
                    n += static_cast<std::ptrdiff_t>(buffers[i].size());
                }
                return n;
            },
            [&] { return c.waiting; });
        ch.setRequest(kKeepAlive11);
        std::string refusal;
        ASSERT_TRUE(ch.sendHead("200 OK", "Content-Length: 5\r\n\r\n", refusal));
        char body[] = "hello";
        // The body fills the declared length of 5, so it is held until finish, and the channel
        // needs its own copy: kept as a pointer, it would read "xxxxx" after the memset.
        ASSERT_TRUE(ch.write(body, 5));
        std::memset(body, 'x', 5);  // the caller's buffer, reused once the call returns
        bool startWriter = false;
        // Given a pointer, finish sets the flag in place of calling the writer callback; given
        // nullptr, it has to call it. In these cases the writer is needed just when requests wait.
        ASSERT_TRUE(
            ch.finish(ResponseEnd::Keep, {}, c.callerStartsWriter ? &startWriter : nullptr));
        EXPECT_EQ(directSends, c.directSends);
        EXPECT_EQ(starts, c.writerStarts);
        EXPECT_EQ(startWriter, c.startWriter);
        // True even if nobody has started the writer yet: from here it counts as running, and a
        // caller who got the flag has to start it.
        EXPECT_EQ(ch.outcome().writing, c.waiting) << "a writer is due for the rest";

        const std::string wire = sent + drain(ch);
        EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
        EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "hello");
        const ResponseChannel::Outcome o = ch.outcome();
        EXPECT_FALSE(o.writing);
        EXPECT_TRUE(o.keepAlive);
    }
}

TEST_F(ResponseChannelTest, PartialWritesResumeWhereTheyStopped) {
    channel.sendInterim("abc");
    channel.sendInterim("def");
    auto first = channel.nextBuffers();
    ASSERT_EQ(first.size(), 2u);
    // All of "abc" and the "d" of the second buffer, so the next round has to begin in the middle
    // of "def".
    channel.written(4);
    auto rest = channel.nextBuffers();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(rest[0].data()), rest[0].size()), "ef");
    channel.written(2);
    EXPECT_TRUE(channel.nextBuffers().empty());
    EXPECT_FALSE(channel.outcome().writing);
    EXPECT_EQ(writerStarts, 1);
    channel.sendInterim("g");
    EXPECT_EQ(writerStarts, 2) << "the writer stopped on the empty queue and starts again";
}

TEST_F(ResponseChannelTest, BreakingOffKeepsTheBytesOfAWriteInFlightThenDropsAll) {
    channel.sendInterim("abc");
    // Hands out the bytes without calling written(), which stands for a write still under way.
    ASSERT_EQ(channel.nextBuffers().size(), 1u);
    channel.breakOff();
    ResponseChannel::Outcome o = channel.outcome();
    EXPECT_TRUE(o.broken);
    EXPECT_TRUE(o.writing) << "the write in flight still owns its bytes";
    channel.sendInterim("more");
    // The writer learns of the break by coming back for more: it gets nothing, as the late "more"
    // was dropped, and writing ends.
    EXPECT_TRUE(channel.nextBuffers().empty());
    EXPECT_FALSE(channel.outcome().writing);
    std::string refusal;
    EXPECT_FALSE(channel.sendHead("200 OK", "\r\n", refusal));
    EXPECT_FALSE(write("late"));
}

TEST_F(ResponseChannelTest, WriteClientWaitsForRoomExceptOnANetworkThread) {
    channel.setRequest(kKeepAlive11);
    std::string refusal;
    ASSERT_TRUE(channel.sendHead("200 OK", "\r\n", refusal));
    drain();
    // Room is checked before the bytes are added, not for them: an empty buffer accepts 300 at
    // once, and the next write finds it full.
    ASSERT_TRUE(write(std::string(300, 'a')));  // more than the 256 bytes it may buffer

    // On its own thread, so that the mark does not stay on the test's thread, whose later writes
    // have to wait.
    std::thread([this] {
        markNetworkThread();
        EXPECT_TRUE(write("b")) << "queued at once, never waited for";
    }).join();

    std::atomic<bool> returned{false};
    auto waiting = std::async(std::launch::async, [&] {
        bool ok = write("c");
        returned = true;
        return ok;
    });
    // Long enough to see the write blocked, well short of the 300 ms after which it would give up.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "waits while too much is buffered";
    // The "c" may or may not be caught by this drain, so the check looks for the first 300 bytes
    // alone.
    const std::string wire = drain();
    EXPECT_TRUE(waiting.get());
    EXPECT_NE(wire.find(std::string(300, 'a')), std::string::npos);

    ASSERT_TRUE(write(std::string(300, 'd')));
    EXPECT_FALSE(write("e")) << "no room within the write wait";

    auto released = std::async(std::launch::async, [this] { return write("f"); });
    std::this_thread::sleep_for(20ms);
    channel.breakOff();
    EXPECT_FALSE(released.get()) << "a broken connection releases the writer";
}

// A client that takes nothing (its socket full) leaves the script's writes to the buffer: they
// return at once, what passes the memory part goes to the file, and the client later gets it all
// in order.
TEST_F(ResponseChannelTest, WhatTheClientCannotTakeIsBufferedAndTheWritesReturn) {
    BufferBudget own(4096, ~std::uint64_t{0});
    // The 1 GiB bound keeps the writes from waiting, and 1024 is the channel's memory part, below
    // the 4096 the budget would allow.
    ResponseChannel ch({1 << 30, 300ms, 1024}, own, state, [] {});
    ch.setDirectSend(
        [](const boost::asio::const_buffer*, std::size_t) { return std::ptrdiff_t{-1}; });
    ch.setRequest(kKeepAlive11);
    std::string body;
    for (int i = 0; i < 300; ++i) body += std::string(1000, static_cast<char>('a' + i % 26));
    std::string refusal;
    ASSERT_TRUE(ch.sendHead("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                            refusal));
    for (std::size_t at = 0; at < body.size(); at += 1000)
        ASSERT_TRUE(ch.write(body.data() + at, 1000)) << at;
    ASSERT_TRUE(ch.finish(ResponseEnd::Keep));
    EXPECT_GT(own.held(), body.size()) << "head and body held";
    EXPECT_LE(own.memory(), 1024u) << "the rest is in the file";
    const std::string wire = drain(ch);
    EXPECT_TRUE(wire.substr(wire.find("\r\n\r\n") + 4) == body);
    EXPECT_EQ(own.held(), 0u);
    EXPECT_FALSE(ch.outcome().abort);
}

// Past the process's budget every connection's writes wait; bytes another client takes let
// them go on.
TEST_F(ResponseChannelTest, PastTheBudgetAWriteWaitsUntilAnotherClientTakesBytes) {
    // Each channel could hold 1 MiB itself, so the shared 1000 is the limit that gets reached. The
    // 5 s wait is long enough for a drain, not a time-out, to release the blocked write.
    BufferBudget shared(1 << 20, 1000);
    ResponseChannel slow({1 << 20, 5s}, shared, state, [] {});
    ResponseChannel other({1 << 20, 5s}, shared, state, [] {});
    std::string refusal;
    for (ResponseChannel* ch : {&slow, &other}) {
        ch->setRequest(kKeepAlive11);
        ASSERT_TRUE(ch->sendHead("200 OK", "\r\n", refusal));
    }
    // Queued heads count against the budget too; with both gone it starts from zero.
    drain(slow);
    drain(other);
    ASSERT_TRUE(slow.write(std::string(1000, 's').data(), 1000));
    std::atomic<bool> returned{false};
    auto waiting = std::async(std::launch::async, [&] {
        const bool ok = other.write("o", 1);
        returned = true;
        return ok;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the budget is spent";
    // Bytes leaving one channel have to wake a writer blocked in another.
    drain(slow);
    EXPECT_TRUE(waiting.get());
    EXPECT_NE(drain(other).find('o'), std::string::npos);
}

TEST_F(ResponseChannelTest, ABufferThatLosesBytesEndsTheResponseUncleanly) {
    BufferBudget own(1 << 20, ~std::uint64_t{0});
    // Just 16 bytes may stay in memory and the directory for the file does not exist, so the
    // 100-byte write has nowhere to go.
    ResponseChannel ch({1 << 20, 300ms, 16, "/nonexistent/quoril"}, own, state, [] {});
    ch.setRequest(kKeepAlive11);
    std::string refusal;
    ASSERT_TRUE(ch.sendHead("200 OK", "Content-Length: 100\r\n\r\n", refusal));
    EXPECT_FALSE(ch.write(std::string(100, 'x').data(), 100)) << "no file for the rest";
    EXPECT_FALSE(ch.write("y", 1));
    // Set already before finish, and finish with Keep must not clear it.
    EXPECT_TRUE(ch.outcome().abort);
    ch.finish(ResponseEnd::Keep);
    EXPECT_TRUE(ch.outcome().abort) << "the connection closes without a clean end";
}

TEST_F(ResponseChannelTest, ATimedOutRequestGetsA503BeforeItsHeadAndAnUncleanEndAfter) {
    // Before the head: a complete 503 that ends the connection; the extension's calls then fail.
    channel.setRequest(kKeepAlive11);
    // Returns true because this call decided the response; a second one, or one after a finished
    // reply, returns false.
    EXPECT_TRUE(channel.timeOut("Service Unavailable: too slow\n"));
    std::string refusal;
    EXPECT_FALSE(channel.sendHead("200 OK", "\r\n", refusal));
    EXPECT_FALSE(write("late"));
    EXPECT_FALSE(channel.finish(ResponseEnd::Keep));
    EXPECT_FALSE(channel.timeOut("again\n"));
    const std::string wire = drain();
    EXPECT_EQ(wire.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "Service Unavailable: too slow\n");
    ResponseChannel::Outcome o = channel.outcome();
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(o.keepAlive);
    EXPECT_EQ(o.status, 503);

    // After the head: the body cannot end cleanly.
    channel.beginRequest();
    channel.setRequest(kKeepAlive11);
    ASSERT_TRUE(channel.sendHead("200 OK", "Content-Length: 10\r\n\r\n", refusal));
    // With the head accepted the status can no longer change. The time-out still takes effect, but
    // its text is dropped and the declared 10 bytes stay unmet, so abort is set.
    EXPECT_TRUE(channel.timeOut("unused\n"));
    EXPECT_FALSE(write("late"));
    EXPECT_TRUE(channel.outcome().abort);

    // A finished response is left as it is.
    channel.beginRequest();
    channel.setRequest(kKeepAlive11);
    channel.reply(200, "ok\n", true);
    EXPECT_FALSE(channel.timeOut("unused\n"));
}

TEST_F(ResponseChannelTest, ClosingAnnouncesTheLastResponseOfAConnection) {
    channel.setRequest(kKeepAlive11);
    // Must come before the head, where the Connection header is fixed. Closing differs from
    // stopping: stopping() stays false, yet the response turns down keep-alive all the same.
    state.beginClosing();
    EXPECT_FALSE(state.stopping());
    std::string refusal;
    ASSERT_TRUE(channel.sendHead("200 OK", "Content-Length: 2\r\n\r\n", refusal));
    EXPECT_TRUE(write("ok"));
    EXPECT_TRUE(channel.finish(ResponseEnd::Keep));
    EXPECT_NE(drain().find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(channel.outcome().keepAlive);
}

}  // namespace
}  // namespace quoril::server
