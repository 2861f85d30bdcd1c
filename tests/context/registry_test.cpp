// The per-thread registry: maps made and freed with their threads and their notifications.
// Contexts registering in these maps: http_context_test.cpp.
#include "context/thread_context_map.h"

#include "context/live_context_maps.h"
#include "context/thread_runner.h"

#ifndef _WIN32
#include "context/http_context.h"
#include "support/host_double.h"
#endif

#include <gtest/gtest.h>

#include <cstddef>

namespace quoril {
namespace {

using test::runOnThread;
using test::threadKind;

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

// Every way a thread comes by a map, and what it did with it: the map is gone once the thread
// has ended, and freed once (AddressSanitizer sees a second free).
TEST(ThreadContextMap, ThreadsMapIsFreedWhenItEnds) {
    struct Case {
        const char* name;
        bool layerThread;
        bool dropNotifiedMap;  // as if the attach notification had found no memory
        bool makeOnDemand;
        bool leaveEntry;    // the thread ends with an entry still in its map
        bool serveContext;  // a context registers in the map (made on demand if need be) and goes
    };
    const Case cases[] = {
        {"layer thread, notified map", true, false, false, false, false},
        {"layer thread, notified map left with an entry", true, false, false, true, false},
        {"layer thread, map made on demand", true, true, true, false, false},
        {"std::thread, map made on demand", false, false, true, false, false},
        {"std::thread, on-demand map left with an entry", false, false, true, true, false},
#ifndef _WIN32  // a context needs the interpreter, which the Windows build has not
        {"layer thread, notified map with a context", true, false, false, false, true},
        {"layer thread, on-demand map for a context", true, true, false, false, true},
        {"std::thread, on-demand map for a context", false, false, false, false, true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = test::liveThreadContextMaps();
        runOnThread(c.layerThread, [&] {
            if (c.dropNotifiedMap) {
                freeThreadContextMap();
                EXPECT_EQ(threadContextMap(false), nullptr);
                EXPECT_EQ(test::liveThreadContextMaps(), before);
            }
            if (c.makeOnDemand) {
                EXPECT_NE(threadContextMap(true), nullptr);
            }
            if (c.leaveEntry) {
                ThreadContextMap* map = threadContextMap(false);
                ASSERT_NE(map, nullptr);
                (*map)["a key long enough to need memory of its own"] = nullptr;
            }
#ifndef _WIN32
            if (c.serveContext) {
                test::HostDouble host;
                HttpContext context(host.ecb());
                EXPECT_EQ(currentContext(), &context);
            }
#endif
            EXPECT_EQ(test::liveThreadContextMaps(), before + 1);
        });
        EXPECT_EQ(test::liveThreadContextMaps(), before);
    }
}

TEST(ThreadContextMap, NotificationsOnAThreadTheLayerDidNotStart) {
    runOnThread(false, [] {
        const std::size_t before = test::liveThreadContextMaps();
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
        ThreadContextMap* map = threadContextMap(false);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
        EXPECT_EQ(threadContextMap(false), map) << "a second attach must keep the map";
        EXPECT_EQ(test::liveThreadContextMaps(), before + 1);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
        EXPECT_EQ(threadContextMap(false), nullptr);
        EXPECT_EQ(test::liveThreadContextMaps(), before);
        ASSERT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
        EXPECT_EQ(test::liveThreadContextMaps(), before);
    });
}

}  // namespace
}  // namespace quoril
