// Whether threads may still enter the interpreter. The extension closes the gate before it
// finalises the interpreter (and when the interpreter never started), so that a worker that
// outlived the pool's shutdown never takes the lock of a finalised interpreter: its
// PyGILState_Ensure would crash, its PyGILState_Release abort, and its reference drops
// would touch freed objects.
#pragma once

#include "platform/completion_port.h"
#include "python/python.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace quoril {

namespace gate_detail {
inline std::atomic<bool> open{true};
// Threads between their look at the gate and the return of their PyGILState_Ensure.
inline std::atomic<int> entering{0};
}  // namespace gate_detail

// True until closeInterpreterGate() is called.
inline bool interpreterOpen() { return gate_detail::open.load(); }

// True once finalisation has begun (or is over): from then on no Python call is safe.
inline bool interpreterFinalising() { return _Py_IsFinalizing() || !Py_IsInitialized(); }

// Closes the gate for good and waits until no thread is still on its way into
// PyGILState_Ensure, so that every later taker of the lock has seen the gate closed.
inline void closeInterpreterGate() {
    gate_detail::open.store(false);
    while (gate_detail::entering.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Holds the interpreter lock for one scope while the gate is open. With the gate closed,
// held() is false and nothing of Python has been touched. Nests like PyGILState_Ensure.
class InterpreterHold {
  public:
    InterpreterHold() {
        gate_detail::entering.fetch_add(1);
        if (gate_detail::open.load()) {
            const platform::CountedWait forTheLock;
            state_ = PyGILState_Ensure();
            held_ = true;
        }
        gate_detail::entering.fetch_sub(1);
    }
    // A thread that finalisation ended while it waited for the lock is unwound through here:
    // by then there is nothing left to release.
    ~InterpreterHold() {
        if (held_ && (interpreterOpen() || !interpreterFinalising())) {
            PyGILState_Release(state_);
        }
    }
    InterpreterHold(const InterpreterHold&) = delete;
    InterpreterHold& operator=(const InterpreterHold&) = delete;

    bool held() const { return held_; }

  private:
    PyGILState_STATE state_ = PyGILState_UNLOCKED;
    bool held_ = false;
};

// Gives the interpreter lock up for one scope when this thread holds it, and takes it back at
// the end: a call to the server that can wait on the network (a client slow to send or to
// read) must not hold up the Python code of every other request. Does nothing on a thread
// without the lock, or once the gate is closed.
class InterpreterRelease {
  public:
    InterpreterRelease() {
        if (interpreterOpen() && Py_IsInitialized() && PyGILState_Check()) {
            saved_ = PyEval_SaveThread();
        }
    }
    // Taking the lock back ends the thread (by unwinding it) when the interpreter has been
    // finalised meanwhile, hence noexcept(false).
    ~InterpreterRelease() noexcept(false) {
        if (saved_ != nullptr) {
            const platform::CountedWait forTheLock;
            PyEval_RestoreThread(saved_);
        }
    }
    InterpreterRelease(const InterpreterRelease&) = delete;
    InterpreterRelease& operator=(const InterpreterRelease&) = delete;

  private:
    PyThreadState* saved_ = nullptr;
};

}  // namespace quoril
