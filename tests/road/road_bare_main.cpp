// main() for the road tests that load and unload the extension themselves.
#include "road/road_support.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quoril::test::useOwnEventLog();
    return RUN_ALL_TESTS();
}
