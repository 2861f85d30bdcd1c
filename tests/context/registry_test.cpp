// The per-thread registry: maps made and freed with their threads, and contexts registering
// in the map of the thread that made them.
#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "context/thread_context_map.h"

#include "support/host_double.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quoril {
namespace {

using test::HostDouble;

DWORD WINAPI runFunction(LPVOID parameter) {
    (*static_cast<std::function<void()>*>(parameter))();
    return 0;
}

// Runs body on a thread the platform layer starts (attach and detach notifications), or
// on a std::thread (none), and returns once the thread has ended.
void runOnThread(bool layerThread, std::function<void()> body) {
    if (!layerThread) {
        std::thread(body).join();
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, &runFunction, &body, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

const char* threadKind(bool layerThread) { return layerThread ? "layer thread" : "std::thread"; }

TEST(ThreadContextMap, LoadingThreadHasAMapAndTheSlotIsAllocated) {
    EXPECT_NE(registrySlot, TLS_OUT_OF_INDEXES);
    EXPECT_NE(threadContextMap(false), nullptr);
    EXPECT_STREQ(kContextKey, "HttpContext");
}

TEST(ThreadContextMap, CurrentContextOnAFreshThreadIsNullAndChangesNothing) {
    for (bool layerThread : {true, false}) {
        SCOPED_TRACE(threadKind(layerThread));
        runOnThread(layerThread, [layerThread] {
            EXPECT_EQ(currentContext(), nullptr);
            ThreadContextMap* map = threadContextMap(false);
            if (layerThread) {
                ASSERT_NE(map, nullptr) << "the attach notification gives every thread a map";
                EXPECT_TRUE(map->empty());
            } else {
                EXPECT_EQ(map, nullptr) << "the lookup must not make a map";
            }
        });
    }
}

TEST(ThreadContextMap, OnDemandMapIsKeptForTheThread) {
    runOnThread(false, [] {
        ThreadContextMap* made = threadContextMap(true);
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(made->empty());
        EXPECT_EQ(threadContextMap(false), made);
        EXPECT_EQ(threadContextMap(true), made);
    });
}

// Every way a thread comes by a map, and whether a context was registered in it: the map is
// gone once the thread has ended, and freed once (AddressSanitizer sees a second free).
TEST(ThreadContextMap, ThreadsMapIsFreedWhenItEnds) {
    struct Case {
        const char* name;
        bool layerThread;
        bool dropNotifiedMap;  // as if the attach notification had found no memory
        bool makeOnDemand;
        bool registerContext;
        bool leaveEntry;  // the thread ends with an entry still in its map
    };
    const Case cases[] = {
        {"layer thread, notified map", true, false, false, false, false},
        {"layer thread, notified map with a context", true, false, false, true, false},
        {"layer thread, notified map left with an entry", true, false, false, false, true},
        {"layer thread, map made on demand", true, true, true, false, false},
        {"layer thread, on-demand map for a context", true, true, false, true, false},
        {"std::thread, map made on demand", false, false, true, false, false},
        {"std::thread, on-demand map for a context", false, false, false, true, false},
        {"std::thread, on-demand map left with an entry", false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = liveThreadContextMaps();
        runOnThread(c.layerThread, [&] {
            if (c.dropNotifiedMap) {
                freeThreadContextMap();
                EXPECT_EQ(threadContextMap(false), nullptr);
                EXPECT_EQ(liveThreadContextMaps(), before);
            }
            if (c.makeOnDemand) {
                EXPECT_NE(threadContextMap(true), nullptr);
            }
            if (c.registerContext) {
                HostDouble host;
                HttpContext context(host.ecb());
                EXPECT_EQ(currentContext(), &context);
            }
            if (c.leaveEntry) {
                ThreadContextMap* map = threadContextMap(false);
                ASSERT_NE(map, nullptr);
                (*map)["a key long enough to need memory of its own"] = nullptr;
            }
            EXPECT_EQ(liveThreadContextMaps(), before + 1);
        });
        EXPECT_EQ(liveThreadContextMaps(), before);
    }
}

TEST(ThreadContextMap, NotificationsOnAThreadTheLayerDidNotStart) {
    runOnThread(false, [] {
        const std::size_t before = liveThreadContextMaps();
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
        ThreadContextMap* map = threadContextMap(false);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
        EXPECT_EQ(threadContextMap(false), map) << "a second attach must keep the map";
        EXPECT_EQ(liveThreadContextMaps(), before + 1);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
        EXPECT_EQ(threadContextMap(false), nullptr);
        EXPECT_EQ(liveThreadContextMaps(), before);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
        EXPECT_EQ(liveThreadContextMaps(), before);
    });
}

TEST(HttpContext, RegistersItselfAndWiresItsHalves) {
    HostDouble host;
    std::optional<HttpContext> context(std::in_place, host.ecb());
    EXPECT_EQ(context->ecb, host.ecb());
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
        EXPECT_EQ(threadContextMap(false)->size(), 1u);
        (destroyFirstOneFirst ? first : second).reset();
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
    explicit Rendezvous(int parties) : waiting_(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            arrived_.notify_all();
        } else {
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
        Rendezvous allMade(2);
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
