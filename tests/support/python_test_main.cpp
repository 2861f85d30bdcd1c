// main() for test programs that need the interpreter: starts it before the first test.
#include "support/python_runtime.h"

#include <gtest/gtest.h>

// The interpreter is never finalised, so what it holds at exit is no leak of ours; under the
// leak checker everything else still counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new quoril::test::PythonRuntime);
    return RUN_ALL_TESTS();
}
