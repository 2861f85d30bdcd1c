// The logger registry: one shared Logger per source name. What the events carry, as the Linux
// event log records them: logger_event_log_test.cpp.
#include "diagnostics/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quoril {
namespace {

TEST(Logger, ManyThreadsAskingAtOnceShareOneLogger) {
    constexpr int kThreads = 32;
    const std::string name = "quoril-test-shared";
    std::vector<std::shared_ptr<Logger>> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            got[i] = getLogger(name);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::shared_ptr<Logger> logger = getLogger(name);
    ASSERT_NE(logger, nullptr);
    EXPECT_NE(logger->eventSource, nullptr);
    for (const std::shared_ptr<Logger>& other : got) EXPECT_EQ(other, logger);
    got.clear();
    EXPECT_EQ(logger.use_count(), 2);  // the registry's and this one: no stray copy was made
    EXPECT_NE(getLogger("quoril-test-other"), logger);
    EXPECT_STREQ(kEventSource, "quoril");
}

}  // namespace
}  // namespace quoril
