// What scripts leave behind cannot hold up the unload (this program's extension waits only
// briefly for its workers): a worker stuck in a script, in whose request threading was first
// imported, and a thread that a script started as a non-daemon thread and never ends.
#include "road/road_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace quoril::test {
namespace {

// Far beyond the pool's shortened wait; an unload that is not back by then never will be.
constexpr std::chrono::seconds kUnloadLimit{20};

bool waitForWrite(const HostDouble& host) {
    const auto limit = std::chrono::steady_clock::now() + kRequestLimit;
    while (host.written().empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !host.written().empty();
}

TEST(Leftovers, NeitherAStuckWorkerNorANonDaemonThreadHoldsUpTheUnload) {
    HSE_VERSION_INFO version{};
    ASSERT_TRUE(GetExtensionVersion(&version));
    ScriptDir dir;
    HostDouble stuck;
    scriptRequest(stuck,
                  dir.write("stuck.py",
                            "def application(environ, start_response):\n"
                            "    import threading, time\n"
                            "    start_response('200 OK', [])(b'stuck')\n"
                            "    while True:\n"
                            "        time.sleep(0.01)\n"),
                  "/stuck.py");
    ASSERT_EQ(postRequest(stuck), HSE_STATUS_PENDING);
    ASSERT_TRUE(waitForWrite(stuck));

    HostDouble starter;
    scriptRequest(starter,
                  dir.write("starter.py",
                            "import threading, time\n"
                            "def forever():\n"
                            "    while True:\n"
                            "        time.sleep(0.01)\n"
                            "def application(environ, start_response):\n"
                            "    threading.Thread(target=forever, daemon=False).start()\n"
                            "    start_response('200 OK', [])\n"
                            "    return [b'started']\n"),
                  "/starter.py");
    ASSERT_EQ(postRequest(starter), HSE_STATUS_PENDING);
    ASSERT_TRUE(starter.waitUntilDone(kRequestLimit));
    ASSERT_EQ(starter.written(), "started");
    clearEvents();

    const auto start = std::chrono::steady_clock::now();
    std::future<BOOL> unload = std::async(std::launch::async, [] { return TerminateExtension(0); });
    if (unload.wait_for(kUnloadLimit) != std::future_status::ready) {
        // The unload will never return: a join of it at the end of the test would hang too.
        std::fprintf(stderr, "TerminateExtension did not return within %lld s\n",
                     static_cast<long long>(kUnloadLimit.count()));
        std::_Exit(1);
    }
    EXPECT_TRUE(unload.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_TRUE(stuck.waitUntilDone(kRequestLimit));
    EXPECT_EQ(stuck.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"Interpreter shutdown: 1 thread(s) started by scripts were "
                                       "still running; the interpreter was finalised without "
                                       "waiting for them."});
}

}  // namespace
}  // namespace quoril::test
