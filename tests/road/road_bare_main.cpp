// main() for the road tests that load and unload the extension themselves.
#include "road/road_support.h"

#include <gtest/gtest.h>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quoril::test::useOwnEventLog();
    return RUN_ALL_TESTS();
}
