// main() of the Windows test program. GoogleTest on Windows gives each thread that uses its
// per-thread state (a trace, a failed assertion) a watcher thread, and the registry, like every
// library, is told of that thread and gives it a map. The main thread's watcher is started here,
// before any test counts the maps alive, so that it cannot turn up in the middle of a count.
#include "context/live_context_maps.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstddef>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::size_t before = quoril::test::liveThreadContextMaps();
    { SCOPED_TRACE("starts the main thread's watcher"); }
    // The watcher gets its map on its own thread, once it runs.
    for (int waited = 0; waited < 10000 && quoril::test::liveThreadContextMaps() == before;
         waited += 10) {
        Sleep(10);
    }
    return RUN_ALL_TESTS();
}
