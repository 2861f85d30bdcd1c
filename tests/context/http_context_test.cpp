// Contexts registering in the map of the thread that made them, and leaving it when they go.
// The maps' own lifetime, with and without a context: registry_test.cpp.
#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "context/thread_context_map.h"

#include "context/thread_runner.h"
#include "support/host_double.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quoril {
namespace {

using test::HostDouble;
using test::runOnThread;
using test::threadKind;

TEST(HttpContext, RegistersItselfAndWiresItsHalves) {
    HostDouble host;
    // Held in an optional so that reset can destroy the context in mid-test, while the thread's
    // map can still be examined.
    std::optional<HttpContext> context(std::in_place, host.ecb());
    EXPECT_EQ(context->ecb, host.ecb());
    // With false the map is only looked up, so the check cannot create what it compares with.
    EXPECT_EQ(context->registry, threadContextMap(false));
    EXPECT_EQ(context->request->context, &*context);
    EXPECT_EQ(context->response->context, &*context);
    EXPECT_EQ(context->request->position, 0u);
    EXPECT_EQ(currentContext(), &*context);
    context.reset();
    EXPECT_EQ(currentContext(), nullptr);
    EXPECT_TRUE(threadContextMap(false)->empty());
    EXPECT_TRUE(host.calls().empty()) << "making and destroying a context calls no callback";
}

TEST(HttpContext, SecondContextTakesOverAndEitherDestructionRemovesTheEntry) {
    for (bool destroyFirstOneFirst : {true, false}) {
        SCOPED_TRACE(destroyFirstOneFirst ? "first destroyed first" : "second destroyed first");
        HostDouble host;
        std::optional<HttpContext> first(std::in_place, host.ecb());
        std::optional<HttpContext> second(std::in_place, host.ecb());
        EXPECT_EQ(currentContext(), &*second);
        // Both contexts register under the same key, so the second overwrites the first's entry
        // and the size stays 1.
        EXPECT_EQ(threadContextMap(false)->size(), 1u);
        (destroyFirstOneFirst ? first : second).reset();
        // Whichever goes first takes the shared entry along. Even when the second context is still
        // alive, it is no longer found.
        EXPECT_EQ(currentContext(), nullptr);
        (destroyFirstOneFirst ? second : first).reset();
        EXPECT_EQ(currentContext(), nullptr);
        EXPECT_TRUE(threadContextMap(false)->empty());
    }
}

TEST(HttpContext, SerialsAreUnique) {
    HostDouble host;
    HttpContext first(host.ecb());
    HttpContext second(host.ecb());
    EXPECT_NE(first.request->serial, second.request->serial);
}

// Holds threads until all of them have arrived.
class Rendezvous {
  public:
    // Takes the exact number of arrivals and serves one meeting: after the count reaches 0, a
    // further arrival would make it -1 and wait for a wakeup that does not come.
    explicit Rendezvous(int parties) : waiting_(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            arrived_.notify_all();
        } else {
            // The predicate keeps a spurious wakeup from letting a thread through early.
            arrived_.wait(lock, [this] { return waiting_ == 0; });
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    int waiting_;
};

TEST(HttpContext, EachThreadSeesOnlyItsOwnContext) {
    for (bool layerThreads : {true, false}) {
        SCOPED_TRACE(threadKind(layerThreads));
        // Neither thread looks up its context before both exist, so a registry shared between
        // threads would show up as a wrong pointer.
        Rendezvous allMade(2);
        // Keeps both contexts alive until both lookups are done, so neither destruction can
        // disturb the other's check.
        Rendezvous allChecked(2);
        HostDouble hosts[2];
        HttpContext* seen[2] = {nullptr, nullptr};
        HttpContext* made[2] = {nullptr, nullptr};
        auto serve = [&](int i) {
            HttpContext context(hosts[i].ecb());
            made[i] = &context;
            allMade.arriveAndWait();
            seen[i] = currentContext();
            allChecked.arriveAndWait();
        };
        // The extra thread lets the two serve calls overlap. Run one after the other, the first
        // would wait at allMade for a partner not yet started.
        std::thread other([&] { runOnThread(layerThreads, [&] { serve(1); }); });
        runOnThread(layerThreads, [&] { serve(0); });
        other.join();
        EXPECT_NE(made[0], made[1]);
        EXPECT_EQ(seen[0], made[0]);
        EXPECT_EQ(seen[1], made[1]);
        EXPECT_EQ(currentContext(), nullptr) << "the test's own thread has none";
    }
}

}  // namespace
}  // namespace quoril
