// Starts the interpreter for the error-text tests, which then run holding its lock.
#include "python/python.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some of its own blocks past finalisation; the references this code
// takes are counted by the tests instead.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    const int failed = RUN_ALL_TESTS();
    // The kept values of the error text are never released: finalising first must be harmless.
    return Py_FinalizeEx() == 0 ? failed : 1;
}
