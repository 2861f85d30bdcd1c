// How --cpu-affinity shares the processors out: every allowed one used, none twice while there
// are enough, only allowed ones.
#include "garden/cpu_share.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace quoril::server {
namespace {

// CPU_ZERO has to come first, since a local cpu_set_t starts with indeterminate bits.
cpu_set_t setOf(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

// Lists the processors in ascending order, so that two sets can be compared as vectors and a
// failure prints their numbers.
std::vector<int> listOf(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

TEST(CpuShare, SharesTheAllowedProcessorsOut) {
    struct Case {
        const char* name;
        cpu_set_t allowed;
        unsigned workers;
        std::vector<std::vector<int>> shares;  // by slot
    };
    const Case cases[] = {
        {"one each", setOf({0, 1, 2, 3}), 4, {{0}, {1}, {2}, {3}}},
        {"a taskset with gaps", setOf({2, 5, 9}), 3, {{2}, {5}, {9}}},
        {"more workers than processors: in turn", setOf({0, 1, 2}), 5, {{0}, {1}, {2}, {0}, {1}}},
        {"fewer workers: neighbouring runs",
         setOf({0, 1, 2, 3, 4, 5, 6}),
         3,
         {{0, 1}, {2, 3}, {4, 5, 6}}},
        {"one worker: all of them", setOf({3, 4, 7}), 1, {{3, 4, 7}}},
        {"nothing allowed", setOf({}), 2, {{}, {}}},
    };
    // The number of shares listed equals the number of workers, so each slot is checked. Seven
    // processors over three workers come out as runs of 2, 2 and 3, with none left over.
    for (const Case& c : cases) {
        for (unsigned slot = 0; slot < c.shares.size(); ++slot)
            EXPECT_EQ(listOf(cpuShare(c.allowed, slot, c.workers)), c.shares[slot])
                << c.name << ", slot " << slot;
    }
}

// Threads already running when the worker takes its share (a sanitizer's, a preloaded
// library's) keep to it too, not only the ones started afterwards.
TEST(CpuShare, KeepsThreadsAlreadyRunningToTheShare) {
    // The affinity before the change serves twice: it is put back at the end, and the expected
    // share is worked out from it.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    std::promise<void> done;
    // Started before the share is taken and held on the future, so it is certainly alive when its
    // affinity is changed and read.
    std::thread running([finished = done.get_future()]() mutable { finished.wait(); });
    std::string error;
    const bool kept = keepToCpuShare(1, 2, error);
    cpu_set_t ofRunning;
    CPU_ZERO(&ofRunning);
    const int read =
        ::pthread_getaffinity_np(running.native_handle(), sizeof ofRunning, &ofRunning);
    // The thread is released and joined, and the old affinity restored, before the first assertion
    // on the results. A failed ASSERT returns at once; with the thread still joinable its
    // destructor would end the program, and later tests would run on the narrowed set.
    done.set_value();
    running.join();
    cpu_set_t ofThis;
    ::sched_getaffinity(0, sizeof ofThis, &ofThis);
    ::sched_setaffinity(0, sizeof before, &before);
    ASSERT_TRUE(kept) << error;
    ASSERT_EQ(read, 0);
    const std::vector<int> share = listOf(cpuShare(before, 1, 2));
    // The calling thread must have the share as well as the one that was already running.
    EXPECT_EQ(listOf(ofThis), share);
    EXPECT_EQ(listOf(ofRunning), share);
}

}  // namespace
}  // namespace quoril::server
