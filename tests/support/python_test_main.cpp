// main() for test programs that need the interpreter: starts it before the first test.
#include "support/python_runtime.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new quoril::test::PythonRuntime);
    return RUN_ALL_TESTS();
}
