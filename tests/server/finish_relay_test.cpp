#include "net/finish_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quoril::server {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until count reaches want.
bool reaches(const std::atomic<int>& count, int want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count.load() < want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

TEST(FinishRelay, RefusesWhileNotRunning) {
    FinishRelay relay;
    int ran = 0;
    EXPECT_FALSE(relay.offer([&ran] { ++ran; }));
    relay.start();
    relay.stop();
    EXPECT_FALSE(relay.offer([&ran] { ++ran; }));
    EXPECT_EQ(ran, 0);
}

// Offers from many threads each run once, on the relay's thread; also the first after the
// relay went to sleep.
TEST(FinishRelay, RunsEveryOfferOnceAlsoAfterSleeping) {
    FinishRelay relay;
    relay.start();
    std::atomic<int> ran{0};
    std::atomic<bool> elsewhere{true};
    const auto self = std::this_thread::get_id();
    auto post = [&] {
        if (std::this_thread::get_id() == self) elsewhere = false;
        ++ran;
    };
    std::vector<std::thread> offerers;
    for (int t = 0; t < 4; ++t) {
        offerers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) ASSERT_TRUE(relay.offer(post));
        });
    }
    for (auto& t : offerers) t.join();
    ASSERT_TRUE(reaches(ran, 1000));
    std::this_thread::sleep_for(FinishRelay::kLinger * 3);  // asleep by now
    ASSERT_TRUE(relay.offer(post));
    ASSERT_TRUE(reaches(ran, 1001));
    relay.stop();
    EXPECT_EQ(ran.load(), 1001);
    EXPECT_TRUE(elsewhere.load());
}

// Stopping runs what is still held before it returns.
TEST(FinishRelay, StopRunsWhatIsLeft) {
    FinishRelay relay;
    relay.start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(relay.offer([&ran] { ++ran; }));
    relay.stop();
    EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace quoril::server
