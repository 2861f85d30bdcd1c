// The connections each worker of a garden holds, in memory that the master maps before it forks,
// so that every worker sees the others' counts. The kernel gives a new connection to a worker by
// a hash of its addresses, which spreads kept-alive connections unevenly (64 over 11 workers:
// some get 1, others 10), and a worker can use about one core for Python whatever it holds. A
// worker holding more than its share lets some go (Connection: close after a response); their
// clients connect again, and the hash gives each to any worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace quoril::server {

// How many of its `mine` connections a worker lets go, given the counts of every worker that
// accepts, its own included: none once no worker holds two more than the least loaded one, else
// down to the mean (rounded down) but never to the least loaded one's count.
unsigned connectionsToLetGo(unsigned mine, const std::vector<unsigned>& all);

class GardenLoads {
  public:
    // For `slots` workers; holds nothing (and balances nothing) below two.
    explicit GardenLoads(unsigned slots);
    ~GardenLoads();
    GardenLoads(const GardenLoads&) = delete;
    GardenLoads& operator=(const GardenLoads&) = delete;

    bool active() const { return table_ != nullptr; }
    // In the worker of `slot`: publishes its count and returns how many connections to let go.
    unsigned update(unsigned slot, unsigned connections);
    // The worker of `slot` no longer accepts: its count stops counting (unless a successor has
    // already taken the slot over).
    void forget(unsigned slot);

  private:
    struct Entry {
        std::atomic<pid_t> pid;
        std::atomic<std::uint32_t> connections;
        std::atomic<std::int64_t> updatedMs;  // steady clock, the same in every process; 0: none
    };

    Entry* table_ = nullptr;
    unsigned slots_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace quoril::server
