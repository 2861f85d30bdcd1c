/*
 * Drives an Exchange the way an ISAPI extension does, through the function pointers of its
 * EXTENSION_CONTROL_BLOCK, and watches what reaches the connection through a counting sink. A
 * queued exchange ends its wait in one of two ways: its first callback takes it, or abandon gives
 * it up and passes its ownership on. An abandoned one still needs its DONE_WITH_SESSION, which
 * frees it. The remaining tests cover reading the body and translating the final status.
 */
#include "isapi/exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quoril::server {
namespace {

// Stands in for the connection on both interfaces. Each call adds to one counter, so a count of 0
// proves that nothing got through, and end stays empty until finished is called.
struct CountingSink : ResponseSink, ExchangeSink {
    int calls = 0;
    std::optional<ResponseEnd> end;
    bool write(const void*, std::size_t) override { return ++calls, true; }
    bool sendHead(std::string_view, std::string_view, std::string&) override {
        return ++calls, true;
    }
    void finished(ResponseEnd e) override {
        ++calls;
        end = e;
    }
};

RequestFacts facts() {
    RequestFacts f;
    f.method = "POST";
    // This is the value the tests expect back for PATH_TRANSLATED.
    f.scriptPath = "/srv/app.py";
    return f;
}

// Asks for a server variable as an extension would. The size goes in as the buffer's capacity, and
// value is emptied on failure so that no earlier text remains. The cast is needed because the
// ISAPI signature takes a non-const name.
BOOL variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string& value) {
    char buffer[64] = {};
    DWORD size = sizeof buffer;
    BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<LPSTR>(name), buffer, &size);
    value = ok ? buffer : "";
    return ok;
}

// Ends the session with the keep-connection status. For an abandoned exchange this call frees it,
// so the control block must not be used afterwards.
BOOL done(EXTENSION_CONTROL_BLOCK* ecb) {
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr,
                                      nullptr);
}

TEST(Exchange, ARequestWaitsUntilItsFirstCallback) {
    WaitingRequests waiting;
    CountingSink sink;
    auto exchange = std::make_unique<Exchange>(facts(), BodyStore(), 0, sink, sink);
    exchange->enterQueue(waiting);
    EXPECT_EQ(waiting.count(), 1u);
    std::string value;
    EXPECT_TRUE(variable(exchange->ecb(), "PATH_TRANSLATED", value));
    EXPECT_EQ(value, "/srv/app.py");
    EXPECT_EQ(waiting.count(), 0u) << "a worker has it";
    // A refused abandon leaves the pointer with the caller, as the next assertion requires.
    EXPECT_FALSE(Exchange::abandon(exchange)) << "too late to give up on it";
    ASSERT_TRUE(exchange);
    EXPECT_TRUE(done(exchange->ecb()));
    // The one call is finished; reading a variable does not touch the sink.
    EXPECT_EQ(sink.calls, 1);
}

TEST(Exchange, AnAbandonedRequestFailsEveryCallbackAndIsFreedWhenDone) {
    WaitingRequests waiting;
    CountingSink sink;
    auto exchange = std::make_unique<Exchange>(facts(), BodyStore(), 0, sink, sink);
    // Taken before abandon, which empties the unique_ptr. The block itself stays valid until the
    // done call below.
    EXTENSION_CONTROL_BLOCK* ecb = exchange->ecb();
    exchange->enterQueue(waiting);
    ASSERT_TRUE(Exchange::abandon(exchange));
    EXPECT_FALSE(exchange) << "the queue keeps it now";
    EXPECT_EQ(waiting.count(), 0u);
    EXPECT_EQ(waiting.abandoned(), 1u);

    std::string value;
    EXPECT_FALSE(variable(ecb, "PATH_TRANSLATED", value));
    DWORD size = 4;
    char bytes[4] = {};
    EXPECT_FALSE(ecb->WriteClient(ecb->ConnID, bytes, &size, 0));
    EXPECT_FALSE(ecb->ReadClient(ecb->ConnID, bytes, &size));
    HSE_SEND_HEADER_EX_INFO head{};
    EXPECT_FALSE(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &head,
                                            nullptr, nullptr));
    // The end is the one callback that succeeds on an abandoned exchange, because the extension
    // must be able to hand it back.
    EXPECT_TRUE(done(ecb));
    EXPECT_EQ(waiting.abandoned(), 0u);
    EXPECT_EQ(sink.calls, 0) << "nothing reached the connection";
}

TEST(Exchange, AWorkerAndTheQueueTimeOutRaceToOneOutcome) {
    WaitingRequests waiting;
    int taken = 0, abandoned = 0;
    for (int i = 0; i < 300; ++i) {
        CountingSink sink;
        // A new exchange and sink for each round, as a round ends with the exchange either
        // finished or freed.
        auto exchange = std::make_unique<Exchange>(facts(), BodyStore(), 0, sink, sink);
        EXTENSION_CONTROL_BLOCK* ecb = exchange->ecb();
        exchange->enterQueue(waiting);
        BOOL ok = FALSE;
        std::thread worker([&] {
            // The worker reports the end whether or not its variable was served. That finishes the
            // exchange if it won the race and frees it if it lost.
            std::string value;
            ok = variable(ecb, "PATH_TRANSLATED", value);
            done(ecb);
        });
        const bool gaveUp = Exchange::abandon(exchange);
        // Both ok and the sink's counter are written by the worker, so they may be read only after
        // the join.
        worker.join();
        // Exactly one side wins: the variable was served, or the queue gave up.
        EXPECT_NE(static_cast<bool>(ok), gaveUp);
        EXPECT_EQ(sink.calls, gaveUp ? 0 : 1);
        gaveUp ? ++abandoned : ++taken;
    }
    EXPECT_EQ(waiting.count(), 0u);
    EXPECT_EQ(waiting.abandoned(), 0u) << "every abandoned exchange was freed at its DONE";
    EXPECT_EQ(taken + abandoned, 300);
}

TEST(Exchange, ReadClientServesTheBodyBeyondTheMemoryPart) {
    WaitingRequests waiting;
    CountingSink sink;
    // A memory part of 4 splits the ten bytes: abcd is offered through lpbData, and the other six
    // have to be fetched with ReadClient.
    BodyStore body({}, 4);
    ASSERT_TRUE(body.append("abcdefghij"));
    Exchange exchange(facts(), std::move(body), 10, sink, sink);
    EXTENSION_CONTROL_BLOCK* ecb = exchange.ecb();
    EXPECT_EQ(ecb->cbTotalBytes, 10u);
    ASSERT_EQ(ecb->cbAvailable, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ecb->lpbData), 4), "abcd");
    std::string rest;
    for (;;) {
        char piece[4];
        // The size is the capacity on the way in and the count read on the way out, so it is set
        // again for each call. The end of the body is a successful call with a size of 0, not a
        // failure.
        DWORD size = sizeof piece;
        ASSERT_TRUE(ecb->ReadClient(ecb->ConnID, piece, &size));
        if (size == 0) break;
        rest.append(piece, size);
    }
    EXPECT_EQ(rest, "efghij");
}

// The extension's end, however it reports it (DONE_WITH_SESSION's status, none, or
// HttpExtensionProc's own answer), reaches the connection in the server's terms.
TEST(Exchange, WithoutABodyTheDataPointerIsStillSet) {
    WaitingRequests waiting;
    CountingSink sink;
    Exchange exchange(facts(), BodyStore(), 0, sink, sink);
    const EXTENSION_CONTROL_BLOCK* ecb = exchange.ecb();
    EXPECT_EQ(ecb->cbTotalBytes, 0u);
    EXPECT_EQ(ecb->cbAvailable, 0u);
    EXPECT_NE(ecb->lpbData, nullptr);
}

TEST(Exchange, TheExtensionsEndIsTranslatedAtItsEdge) {
    const struct {
        DWORD status;
        ResponseEnd end;
    } cases[] = {
        {HSE_STATUS_SUCCESS_AND_KEEP_CONN, ResponseEnd::Keep},
        {HSE_STATUS_PENDING, ResponseEnd::Keep},
        {HSE_STATUS_SUCCESS, ResponseEnd::Close},
        {HSE_STATUS_ERROR, ResponseEnd::Failed},
        {77, ResponseEnd::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(Exchange::endOf(c.status), c.end);
        CountingSink sink;
        Exchange exchange(facts(), BodyStore(), 0, sink, sink);
        // A copy, because the callback takes the status through a non-const pointer. The unlisted
        // value 77 counts as a failure.
        DWORD status = c.status;
        EXPECT_TRUE(exchange.ecb()->ServerSupportFunction(
            exchange.ecb()->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr));
        EXPECT_EQ(sink.end, c.end);
    }
    CountingSink sink;
    Exchange exchange(facts(), BodyStore(), 0, sink, sink);
    EXPECT_TRUE(exchange.ecb()->ServerSupportFunction(
        exchange.ecb()->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(sink.end, ResponseEnd::Keep) << "no status keeps the connection";
}

}  // namespace
}  // namespace quoril::server
