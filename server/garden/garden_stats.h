// The garden's statistics: a cell of counters for each worker process, in memory that the master
// maps before it forks (MAP_SHARED), which the master reads and renders in the Prometheus text
// format. The master hands a free cell to each worker it starts; when the worker ends, its counts
// go into the master's totals and the cell is free again, so that counters never go back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/worker_counters.h"

namespace quoril::server {

class GardenStats {
  public:
    // Room for the workers of `processes` slots, with their successors during reloads; null
    // when the memory cannot be mapped.
    static std::unique_ptr<GardenStats> create(unsigned processes);
    ~GardenStats();
    GardenStats(const GardenStats&) = delete;
    GardenStats& operator=(const GardenStats&) = delete;

    // In the master, before a fork: a free cell, cleared (the spare, shared one when every cell
    // is taken: its counts still count).
    int claim();
    void started(int cell, pid_t pid);
    // The worker of `cell` has ended (or was never forked).
    void ended(int cell);
    // A worker ended unasked (a crash, a kill) and another takes its place.
    void restarted() { ++restarts_; }

    // In the worker: its cell.
    WorkerCounters& cell(int index) { return cells_[static_cast<std::size_t>(index)]; }

    // In the master: every metric, as GET /metrics answers.
    std::string render() const;

  private:
    GardenStats(WorkerCounters* cells, std::size_t count, std::size_t bytes);

    WorkerCounters* cells_ = nullptr;  // count_ + 1 (the spare last)
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::vector<pid_t> pids_;  // per cell; 0: free
    WorkerCounters ended_;     // the counts of the workers that have ended
    std::uint64_t restarts_ = 0;
};

// Resident memory of a process in bytes (/proc/PID/statm); 0 when it cannot be read.
std::uint64_t residentBytes(pid_t pid);

}  // namespace quoril::server
