#include "supervisor.h"
#include "worker_process.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

TEST(Supervisor, RestartDelayGrowsWithQuickDeathsAndIsCapped) {
    struct Case {
        unsigned quickDeaths;
        long long ms;
    } cases[] = {{0, 0}, {1, 0}, {2, 500}, {3, 1000}, {4, 2000}, {8, 30000}, {100, 30000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Supervisor::restartDelay(c.quickDeaths).count(), c.ms) << c.quickDeaths;
    }
}

TEST(RequestBudget, ReachesItsJitteredLimitExactlyOnce) {
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        RequestBudget budget(80, seed);
        ASSERT_GE(budget.limit(), 80u);
        ASSERT_LE(budget.limit(), 90u);
        std::uint64_t reached = 0, at = 0;
        for (std::uint64_t i = 1; i <= 200; ++i) {
            if (budget.spend()) {
                ++reached;
                at = i;
            }
        }
        EXPECT_EQ(reached, 1u);
        EXPECT_EQ(at, budget.limit());
    }
    // Different workers draw different limits.
    EXPECT_NE(RequestBudget(1000, 1).limit(), RequestBudget(1000, 2).limit());
}

TEST(RequestBudget, ZeroIsOff) {
    RequestBudget budget(0, 7);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.spend());
}

}  // namespace
}  // namespace quoril::server
