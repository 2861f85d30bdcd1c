// A request still inside the interpreter when the pool's bounded shutdown wait ends (this
// program's extension waits only briefly): finalisation ends that worker's thread, and the
// request is still reported done, without a crash or another entry into the interpreter.
#include "gateway/request_procedure.h"
#include "road/road_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace quoril::test {
namespace {

TEST(Straggler, OutlivesTheShutdownWaitAndNeverEntersTheInterpreterAgain) {
    HSE_VERSION_INFO version{};
    ASSERT_TRUE(GetExtensionVersion(&version));
    ScriptDir dir;
    const std::string path =
        dir.write("slow.py",
                  "import time\n"
                  "def application(environ, start_response):\n"
                  "    write = start_response('200 OK', [])\n"
                  "    write(b'early')\n"
                  "    # Wakes often: the first wake after finalisation ends it.\n"
                  "    deadline = time.monotonic() + 60\n"
                  "    while time.monotonic() < deadline:\n"
                  "        time.sleep(0.01)\n"
                  "    return [b'late']\n");
    HostDouble host;
    scriptRequest(host, path, "/slow.py");
    ASSERT_EQ(postRequest(host), HSE_STATUS_PENDING);
    // Once it has written, the request sleeps with the interpreter lock given up.
    const auto limit = std::chrono::steady_clock::now() + kRequestLimit;
    while (host.written().empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(host.written(), "early");

    EXPECT_TRUE(TerminateExtension(0));
    ASSERT_TRUE(host.waitUntilDone(kRequestLimit));
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
    EXPECT_EQ(host.written(), "early");

    HostDouble stranded;
    scriptRequest(stranded, path, "/slow.py");
    EXPECT_EQ(processRequest(stranded.ecb()), 0u);
    EXPECT_EQ(stranded.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
}

}  // namespace
}  // namespace quoril::test
