// Debian's interpreter for unit tests, started the way the extension starts it: initialised
// once, then the lock given up so that any thread can take it with PyGILState_Ensure.
// Tests never finalise it; it goes with the process.
#pragma once

#include "python/python.h"

#include <gtest/gtest.h>

namespace quoril::test {

// Starts the interpreter on the first call; later calls do nothing. Call it without the lock.
void startPython();

// As a GoogleTest environment: ::testing::AddGlobalTestEnvironment(new PythonRuntime).
class PythonRuntime : public ::testing::Environment {
  public:
    void SetUp() override { startPython(); }
};

// Holds the interpreter lock for one scope, from any thread.
class GilHold {
  public:
    GilHold() : state_(PyGILState_Ensure()) {}
    ~GilHold() { PyGILState_Release(state_); }
    GilHold(const GilHold&) = delete;
    GilHold& operator=(const GilHold&) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace quoril::test
