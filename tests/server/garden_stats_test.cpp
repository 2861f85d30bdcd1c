/*
 * Checks the counters that worker processes keep and the metrics text rendered from them. A worker
 * claims a cell before the fork and counts into it from the child, and the parent sees those
 * counts through the same GardenStats. Calling started and ended tells the statistics when the
 * cell's worker comes and goes; ended keeps the totals but drops the gauges. The tests read the
 * result back from the rendered text.
 */
#include "garden/garden_stats.h"

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

// Turns the rendered text into a map from metric name, labels included, to value. The last space
// separates the two, so a line ending in {code="2xx"} 3 is stored under everything before that
// space. Comment lines are skipped.
std::map<std::string, double> parse(const std::string& text) {
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

TEST(WorkerCounters, DurationsFallIntoTheirBucket) {
    struct Case {
        long long micros;
        std::size_t bucket;
    } cases[] = {
        {0, 0},      {-5, 0},      {5000, 0},      {5001, 1},      {10000, 1},
        {999999, 7}, {1000000, 7}, {10000000, 10}, {10000001, 11}, {3600000000LL, 11},
    };
    // Upper bounds belong to their bucket: 5000 microseconds fall into bucket 0 and 5001 into
    // bucket 1. Negative durations count as the shortest, and everything above ten seconds goes
    // into the last bucket, 11.
    for (const Case& c : cases) {
        WorkerCounters counters;
        counters.requestDone(200, std::chrono::microseconds(c.micros));
        for (std::size_t b = 0; b < WorkerCounters::kBuckets; ++b)
            EXPECT_EQ(counters.durations[b].load(), b == c.bucket ? 1u : 0u) << c.micros;
    }
    WorkerCounters classes;
    // The class index is the status divided by 100, less one. 0, 99 and 600 fall outside the five
    // classes and add to none of them, while 503 and 599 share the last.
    for (int status : {0, 99, 100, 204, 304, 404, 503, 599, 600}) {
        classes.requestDone(status, std::chrono::microseconds(1));
    }
    EXPECT_EQ(classes.responses[0].load(), 1u);
    EXPECT_EQ(classes.responses[1].load(), 1u);
    EXPECT_EQ(classes.responses[2].load(), 1u);
    EXPECT_EQ(classes.responses[3].load(), 1u);
    EXPECT_EQ(classes.responses[4].load(), 2u);
}

// A forked worker counts into its cell; once it ends its counts stay in the totals, the cell
// is cleared for the next one, and the gauges it left behind (a request in flight when it was
// killed) no longer count.
TEST(GardenStats, CountsOfEndedWorkersStayAndTheirCellsAreReused) {
    std::unique_ptr<GardenStats> made = GardenStats::create(1);
    ASSERT_TRUE(made);
    GardenStats& stats = *made;
    // Claimed before the fork, so that parent and child both know the number.
    const int cell = stats.claim();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        WorkerCounters& mine = stats.cell(cell);
        for (int i = 0; i < 3; ++i) mine.requestDone(200, std::chrono::milliseconds(20));
        mine.received(100);
        mine.sent(1000);
        mine.inFlight.fetch_add(1);  // dies holding a request
        // Leaves at once, without the parent's test cleanup running a second time in the child.
        std::_Exit(0);
    }
    stats.started(cell, pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child has exited, but ended has not been called yet, so its process and its open request
    // are still counted.
    auto m = parse(stats.render());
    EXPECT_EQ(m["quoril_requests_total{code=\"2xx\"}"], 3);
    EXPECT_EQ(m["quoril_requests_in_flight"], 1);
    EXPECT_EQ(m["quoril_worker_processes"], 1);

    stats.ended(cell);
    stats.restarted();
    m = parse(stats.render());
    EXPECT_EQ(m["quoril_requests_total{code=\"2xx\"}"], 3);
    EXPECT_EQ(m["quoril_received_bytes_total"], 100);
    EXPECT_EQ(m["quoril_sent_bytes_total"], 1000);
    // Buckets are cumulative. Three requests of 20 ms are above 0.01 s and within 0.025 s, so they
    // appear from that bucket up to +Inf, and their sum is 0.06 s.
    EXPECT_EQ(m["quoril_request_duration_seconds_bucket{le=\"0.025\"}"], 3);
    EXPECT_EQ(m["quoril_request_duration_seconds_bucket{le=\"0.01\"}"], 0);
    EXPECT_EQ(m["quoril_request_duration_seconds_bucket{le=\"+Inf\"}"], 3);
    EXPECT_DOUBLE_EQ(m["quoril_request_duration_seconds_sum"], 0.06);
    EXPECT_EQ(m["quoril_requests_in_flight"], 0);
    EXPECT_EQ(m["quoril_worker_processes"], 0);
    EXPECT_EQ(m["quoril_worker_restarts_total"], 1);

    const int again = stats.claim();
    EXPECT_EQ(again, cell);
    // The earlier 2xx count now lives in the totals; left in the cell as well, it would be counted
    // twice.
    EXPECT_EQ(stats.cell(again).responses[1].load(), 0u);

    // With every cell taken, workers share the spare one, whose counts still count.
    std::vector<int> taken{again};
    // Sixteen more claims are enough to run out of cells, which shows in the last two returning
    // the same number.
    for (int i = 0; i < 16; ++i) taken.push_back(stats.claim());
    const int spare = taken.back();
    EXPECT_EQ(taken[taken.size() - 2], spare);
    stats.cell(spare).requestDone(500, std::chrono::microseconds(1));
    stats.ended(spare);
    EXPECT_EQ(parse(stats.render())["quoril_requests_total{code=\"5xx\"}"], 1);
}

}  // namespace
}  // namespace quoril::server
