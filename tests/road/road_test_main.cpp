// Loads the extension once per process, as the server does, and unloads it after the last
// test, so that every run also goes through TerminateExtension.
#include "road/road_support.h"
#include "road/road_test_main.h"

#include <gtest/gtest.h>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace quoril::test {

namespace {

HSE_VERSION_INFO version{};

class LoadedExtension : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(GetExtensionVersion(&version)); }
    void TearDown() override { EXPECT_TRUE(TerminateExtension(HSE_TERM_MUST_UNLOAD)); }
};

}  // namespace

const HSE_VERSION_INFO& loadedVersion() { return version; }

}  // namespace quoril::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quoril::test::useOwnEventLog();
    ::testing::AddGlobalTestEnvironment(new quoril::test::LoadedExtension);
    return RUN_ALL_TESTS();
}
