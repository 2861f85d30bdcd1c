// A call waited for only until its deadline.
#include "isapi/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace quoril::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(CallWithDeadline, ACallThatReturnsInTimeIsJoined) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(callWithDeadline([&] { ran = true; }, Clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(ran);
}

TEST(CallWithDeadline, ACallStillRunningAtTheDeadlineIsLeftBehind) {
    // Released after the check, so that the thread left behind ends before the program does.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();

    const auto start = Clock::now();
    EXPECT_FALSE(callWithDeadline(
        [released, ended] {
            released.wait();
            ended->set_value();
        },
        start + milliseconds(200)));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(200));
    EXPECT_LT(waited, milliseconds(5000));

    release->set_value();
    EXPECT_EQ(threadEnded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace quoril::server
