// The interpreter as startInterpreter leaves it, and its shutdown.
#include "host/interpreter_startup.h"

#include "gateway/script_loader.h"
#include "python_helpers.h"
#include "script_dir.h"
#include "support/python_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quoril::test {
namespace {

TEST(InterpreterStartup, SearchPathIsExactlyTheThreeBuildTimeDirectories) {
    GilHold gil;
    PyObjectPtr ns = newNamespace();
    EXPECT_EQ(reprOf("__import__('sys').path", ns.get()),
              "['" QUORIL_PYTHON_DYNLOAD_DIR "', '" QUORIL_PYTHON_STDLIB_DIR
              "', '" QUORIL_PYTHON_PACKAGES_DIR "']");
}

TEST(InterpreterStartup, ProgramIsTheInterpreterBuiltAgainst) {
    GilHold gil;
    PyObjectPtr ns = newNamespace();
    EXPECT_EQ(reprOf("__import__('sys').executable", ns.get()), "'" QUORIL_PYTHON_PROGRAM "'");
}

// The server owns the signals: the interpreter installs no handler of its own.
TEST(InterpreterStartup, LeavesSignalsAlone) {
    for (int signal : {SIGINT, SIGPIPE}) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal;
    }
}

TEST(InterpreterStartup, ScriptImportsTheBuiltInModule) {
    ScriptDir dir;
    GilHold gil;
    PyObjectPtr module(
        loadScriptModule(dir.write("x.py",
                                   "import sys, WsgiResponse as m\n"
                                   "found = (m is sys.modules['WsgiResponse'],\n"
                                   "         'WsgiResponse' in sys.builtin_module_names,\n"
                                   "         callable(m.start_response), callable(m.write))\n"),
                         "/x.py"));
    PyObjectPtr ns = newNamespace();
    PyDict_SetItemString(ns.get(), "module", module.get());
    EXPECT_EQ(reprOf("module.found", ns.get()), "(True, True, True, True)");
}

// Freed blocks of the compiler's arena size are handed out again: never one block to two
// owners at once, also when threads take and give them back together, and a kept one can be
// grown like any other.
TEST(InterpreterStartup, CompilerSizedBlocksAreNeverSharedWhenReused) {
    constexpr std::size_t kBlock = 8192 + 2 * sizeof(std::size_t) + 2 * sizeof(void*);
    constexpr int kThreads = 4;
    constexpr int kHeld = 40;  // more than are kept
    std::vector<std::thread> threads;
    std::atomic<int> faults{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&faults, t] {
            for (int round = 0; round < 50; ++round) {
                std::vector<unsigned char*> held;
                for (int i = 0; i < kHeld; ++i) {
                    auto* block = static_cast<unsigned char*>(PyMem_RawMalloc(kBlock));
                    if (block == nullptr) {
                        ++faults;
                        return;
                    }
                    std::memset(block, t * kHeld + i, kBlock);
                    held.push_back(block);
                }
                for (int i = 0; i < kHeld; ++i) {
                    const unsigned char mark = static_cast<unsigned char>(t * kHeld + i);
                    if (held[i][0] != mark || held[i][kBlock - 1] != mark) ++faults;
                    PyMem_RawFree(held[i]);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);

    void* kept = PyMem_RawMalloc(kBlock);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 7, kBlock);
    PyMem_RawFree(kept);
    auto* again = static_cast<unsigned char*>(PyMem_RawMalloc(kBlock));
    ASSERT_NE(again, nullptr);
    std::memset(again, 9, kBlock);
    auto* grown = static_cast<unsigned char*>(PyMem_RawRealloc(again, 4 * kBlock));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 9);
    EXPECT_EQ(grown[kBlock - 1], 9);
    PyMem_RawFree(grown);
}

// A zeroed request gets zeros where a freed block of its size held other bytes, small
// (thread states) or large; an impossible count is refused, not wrapped around.
TEST(InterpreterStartup, ZeroedBlocksAreZeroWhenReused) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 360},  {1, 792},  {16, 40}, {1, 1024},
                                                          {1, 1025}, {3, 8192}, {1, 1}};
    for (const auto& [count, size] : shapes) {
        const std::size_t bytes = count * size;
        for (int round = 0; round < 3; ++round) {
            auto* dirty = static_cast<unsigned char*>(PyMem_RawMalloc(bytes));
            ASSERT_NE(dirty, nullptr);
            std::memset(dirty, 0xAB, bytes);
            PyMem_RawFree(dirty);
            auto* zeroed = static_cast<unsigned char*>(PyMem_RawCalloc(count, size));
            ASSERT_NE(zeroed, nullptr);
            std::size_t nonZero = 0;
            for (std::size_t i = 0; i < bytes; ++i) nonZero += zeroed[i] != 0;
            EXPECT_EQ(nonZero, 0u) << count << " x " << size;
            PyMem_RawFree(zeroed);
        }
    }
    const std::size_t half = std::size_t{1} << (sizeof(std::size_t) * 4);
    EXPECT_EQ(PyMem_RawCalloc(half, half), nullptr);
}

// A fork while other threads take and give back compiler blocks and arenas: the child can
// still take both.
TEST(InterpreterStartup, ChildOfAForkAmidAllocationsCanAllocate) {
    constexpr std::size_t kBlock = 8192 + 2 * sizeof(std::size_t) + 2 * sizeof(void*);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&stop] {
            PyObjectArenaAllocator arenas{};
            PyObject_GetArenaAllocator(&arenas);
            while (!stop.load()) {
                PyMem_RawFree(PyMem_RawMalloc(kBlock));
                arenas.free(arenas.ctx, arenas.alloc(arenas.ctx, 1 << 20), 1 << 20);
            }
        });
    }
    int stuck = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a child that hangs ends by the signal
            PyObjectArenaAllocator arenas{};
            PyObject_GetArenaAllocator(&arenas);
            PyMem_RawFree(PyMem_RawMalloc(kBlock));
            arenas.free(arenas.ctx, arenas.alloc(arenas.ctx, 1 << 20), 1 << 20);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stuck, 0);
}

TEST(InterpreterStartup, LockIsFreeForOtherThreads) {
    bool ran = false;
    std::thread worker([&] {
        GilHold gil;
        ran = PyGILState_Check() == 1;
    });
    worker.join();
    EXPECT_TRUE(ran);
}

// Runs body in a child process and returns its exit status, or -1 when it did not end well
// before the limit (a shutdown that hangs).
int inChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// threading imported on the start-up thread is what makes a careless shutdown wait forever.
void importThreadingOnThisThread() {
    GilHold gil;
    PyObjectPtr threading(PyImport_ImportModule("threading"));
}

TEST(InterpreterShutdown, FromAnotherThreadFinishes) {
    EXPECT_EQ(inChild([] {
                  importThreadingOnThisThread();
                  std::thread stopper(stopInterpreter);
                  stopper.join();
                  return Py_IsInitialized() ? 1 : 0;
              }),
              0);
}

TEST(InterpreterShutdown, FromTheStartupThreadFinishes) {
    EXPECT_EQ(inChild([] {
                  importThreadingOnThisThread();
                  stopInterpreter();
                  stopInterpreter();  // a second call finds nothing to do
                  return Py_IsInitialized() ? 1 : 0;
              }),
              0);
}

}  // namespace
}  // namespace quoril::test
