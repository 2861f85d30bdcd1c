// The parts of the host double that the request-context tests do not reach.
#include "support/host_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quoril::test {
namespace {

using namespace std::chrono_literals;

// The status lives on this stack frame, which is enough because the double copies the value during
// the call.
BOOL reportDone(EXTENSION_CONTROL_BLOCK* ecb, DWORD status) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr,
                                      nullptr);
}

TEST(HostDouble, WaitUntilDoneSeesAReportFromAnotherThread) {
    HostDouble host;
    // Nothing has been reported yet, so this wait has to run out and return false.
    EXPECT_FALSE(host.waitUntilDone(1ms));
    std::thread worker([&] { reportDone(host.ecb(), HSE_STATUS_SUCCESS_AND_KEEP_CONN); });
    // Taken before join(), after which the thread object no longer has the worker's id.
    const std::thread::id workerId = worker.get_id();
    EXPECT_TRUE(host.waitUntilDone(60s));
    worker.join();
    EXPECT_TRUE(host.waitUntilDone(0ms)) << "a report already made counts at once";
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
    EXPECT_EQ(host.callThreads().at(0), workerId);
}

TEST(HostDouble, UnknownRequestCodeFails) {
    HostDouble host;
    EXPECT_EQ(host.ecb()->ServerSupportFunction(host.ecb()->ConnID, HSE_REQ_IS_KEEP_CONN, nullptr,
                                                nullptr, nullptr),
              FALSE);
    // A refused request is still recorded, but it must not count as the end of the session.
    ASSERT_EQ(host.supportCalls().size(), 1u);
    EXPECT_EQ(host.supportCalls()[0].request, HSE_REQ_IS_KEEP_CONN);
    EXPECT_FALSE(host.done());
}

}  // namespace
}  // namespace quoril::test
