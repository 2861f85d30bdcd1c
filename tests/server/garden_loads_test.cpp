#include "net/garden_loads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

TEST(ConnectionsToLetGo, DownToTheMeanWhileOneWorkerHoldsTwoMoreThanTheLeastLoaded) {
    struct Case {
        unsigned mine;
        std::vector<unsigned> all;
        unsigned letGo;
    } cases[] = {
        {10, {10}, 0},                              // one worker: nothing to even out
        {33, {31, 33}, 1},                          // 64 over 2: to 32
        {32, {32, 32}, 0},                          //
        {6, {5, 6, 6}, 0},                          // within one of the least loaded
        {10, {10, 2, 4}, 5},                        // to the mean, 5
        {4, {10, 2, 4}, 0},                         // at the mean already
        {6, {6, 6, 6, 6, 6, 6, 6, 6, 6, 9, 1}, 1},  // someone starves: the mean (5) and down
        {9, {6, 6, 6, 6, 6, 6, 6, 6, 6, 9, 1}, 4},  //
        {3, {3, 1, 0, 0}, 2},                       // the mean (1) but above the least (0 + 1)
        {0, {0, 0, 5}, 0},                          //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connectionsToLetGo(c.mine, c.all), c.letGo) << c.mine << " of " << c.all.size();
    }
}

TEST(GardenLoads, WorkersSeeTheCountsOfTheOthersForkedAfterIt) {
    GardenLoads loads(2);
    ASSERT_TRUE(loads.active());
    const pid_t child = fork();
    if (child == 0) {
        loads.update(1, 2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(loads.update(0, 10), 4u);  // down to the mean of 10 and 2
    // A worker that stops accepting no longer counts: nothing is left to even out with.
    loads.forget(0);
    EXPECT_EQ(loads.update(1, 10), 0u);
    EXPECT_FALSE(GardenLoads(1).active());
}

}  // namespace
}  // namespace quoril::server
