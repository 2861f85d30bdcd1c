/*
 * Keeps request counters in shared memory and renders them as Prometheus text. claim() reserves a
 * cell before the fork, started() records the pid in it, and ended() folds the cell's counts into
 * ended_ and frees it; render() adds ended_ to the cells as they stand. The pid table, ended_ and
 * restarts_ are ordinary memory: after a fork, a change to them is seen only in the process that
 * makes it, while a change to a cell is seen in both.
 */
#include "garden/garden_stats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <new>

namespace quoril::server {
namespace {

// Relaxed is enough because each counter is read on its own. Nothing orders one counter against
// another, so one rendering may mix slightly different moments.
std::uint64_t get(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

void line(std::string& out, const char* name, const char* labels, std::uint64_t value) {
    // snprintf cuts at 255 characters, newline included, so names and labels have to stay short.
    char text[256];
    std::snprintf(text, sizeof text, "%s%s %" PRIu64 "\n", name, labels, value);
    out += text;
}

void head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::unique_ptr<GardenStats> GardenStats::create(unsigned processes) {
    // Four cells per process slot and four more: 2 slots give 12 cells, and the mapping holds 13
    // with the spare at index 12.
    const std::size_t count = static_cast<std::size_t>(processes) * 4 + 4;
    const std::size_t bytes = sizeof(WorkerCounters) * (count + 1);
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* cells = static_cast<WorkerCounters*>(memory);
    // Raw mapped bytes are not yet counters: each is constructed in place here, and the destructor
    // destroys each by hand before unmapping.
    for (std::size_t i = 0; i <= count; ++i) new (&cells[i]) WorkerCounters();
    return std::unique_ptr<GardenStats>(new GardenStats(cells, count, bytes));
}

GardenStats::GardenStats(WorkerCounters* cells, std::size_t count, std::size_t bytes)
    : cells_(cells), count_(count), bytes_(bytes), pids_(count + 1, 0) {}

GardenStats::~GardenStats() {
    for (std::size_t i = 0; i <= count_; ++i) cells_[i].~WorkerCounters();
    ::munmap(cells_, bytes_);
}

int GardenStats::claim() {
    for (std::size_t i = 0; i < count_; ++i) {
        if (pids_[i] == 0) {
            cells_[i].clear();
            pids_[i] = -1;  // taken, its worker not forked yet
            return static_cast<int>(i);
        }
    }
    // started() and ended() ignore this index, so the spare is never cleared or freed and several
    // workers may add to it at once.
    return static_cast<int>(count_);
}

void GardenStats::started(int cell, pid_t pid) {
    if (cell >= 0 && static_cast<std::size_t>(cell) < count_)
        pids_[static_cast<std::size_t>(cell)] = pid;
}

void GardenStats::ended(int cell) {
    if (cell < 0 || static_cast<std::size_t>(cell) >= count_) return;
    // The worker is gone: nothing writes the cell any more.
    ended_.addCounts(cells_[static_cast<std::size_t>(cell)]);
    // Cleared only after its counts were added to ended_: left in place, they would be counted
    // twice by render().
    cells_[static_cast<std::size_t>(cell)].clear();
    pids_[static_cast<std::size_t>(cell)] = 0;
}

std::string GardenStats::render() const {
    WorkerCounters total;
    total.addCounts(ended_);
    // Gauges are summed signed and a negative total is shown as 0; cast directly, -1 would print
    // as 18446744073709551615.
    std::int64_t inFlight = 0;
    std::int64_t queued = 0;
    std::vector<pid_t> workers;
    // Runs up to and including count_, so the spare's counts are in the totals. A cell claimed but
    // not yet started holds -1 and is not listed as a worker.
    for (std::size_t i = 0; i <= count_; ++i) {
        total.addCounts(cells_[i]);
        inFlight += cells_[i].inFlight.load(std::memory_order_relaxed);
        queued += cells_[i].queued.load(std::memory_order_relaxed);
        if (i < count_ && pids_[i] > 0) workers.push_back(pids_[i]);
    }
    std::string out;
    head(out, "quoril_requests_total", "counter", "Responses sent, by status class.");
    for (std::size_t c = 0; c < total.responses.size(); ++c) {
        char labels[32];
        std::snprintf(labels, sizeof labels, "{code=\"%zuxx\"}", c + 1);
        line(out, "quoril_requests_total", labels, get(total.responses[c]));
    }
    head(out, "quoril_requests_in_flight", "gauge", "Requests being read, run or answered.");
    line(out, "quoril_requests_in_flight", "",
         static_cast<std::uint64_t>(inFlight > 0 ? inFlight : 0));
    head(out, "quoril_requests_queued", "gauge",
         "Script requests waiting for an extension worker thread.");
    line(out, "quoril_requests_queued", "", static_cast<std::uint64_t>(queued > 0 ? queued : 0));
    head(out, "quoril_queue_rejections_total", "counter",
         "503 responses of a full queue or of a request that waited past the queue time-out.");
    line(out, "quoril_queue_rejections_total", "", get(total.queueRefusals));
    head(out, "quoril_received_bytes_total", "counter", "Bytes read from client connections.");
    line(out, "quoril_received_bytes_total", "", get(total.bytesIn));
    head(out, "quoril_sent_bytes_total", "counter", "Bytes written to client connections.");
    line(out, "quoril_sent_bytes_total", "", get(total.bytesOut));

    head(out, "quoril_request_duration_seconds", "histogram",
         "From a request's first byte to the end of its response.");
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < WorkerCounters::kBuckets; ++b) {
        // Each cell bucket counts only its own range, while the text format wants running totals:
        // buckets of 3, 2 and 1 come out as 3, 5 and 6. The last total, labelled +Inf, is also the
        // histogram's count.
        cumulative += get(total.durations[b]);
        char labels[48];
        if (b < WorkerCounters::kBucketMicros.size()) {
            // Bounds are kept in microseconds and printed in seconds: 5000 becomes 0.005.
            std::snprintf(labels, sizeof labels, "{le=\"%g\"}",
                          static_cast<double>(WorkerCounters::kBucketMicros[b]) / 1e6);
        } else {
            std::snprintf(labels, sizeof labels, "{le=\"+Inf\"}");
        }
        line(out, "quoril_request_duration_seconds_bucket", labels, cumulative);
    }
    char sum[96];
    std::snprintf(sum, sizeof sum, "quoril_request_duration_seconds_sum %.6f\n",
                  static_cast<double>(get(total.durationMicros)) / 1e6);
    out += sum;
    line(out, "quoril_request_duration_seconds_count", "", cumulative);

    head(out, "quoril_worker_processes", "gauge", "Worker processes running.");
    line(out, "quoril_worker_processes", "", workers.size());
    head(out, "quoril_worker_restarts_total", "counter",
         "Worker processes that ended unasked (crashed or killed) and were replaced.");
    line(out, "quoril_worker_restarts_total", "", restarts_);
    head(out, "quoril_resident_memory_bytes", "gauge",
         "Resident memory of the master and of each worker process.");
    char labels[64];
    std::snprintf(labels, sizeof labels, "{process=\"master\",pid=\"%d\"}",
                  static_cast<int>(::getpid()));
    line(out, "quoril_resident_memory_bytes", labels, residentBytes(::getpid()));
    for (pid_t pid : workers) {
        std::snprintf(labels, sizeof labels, "{process=\"worker\",pid=\"%d\"}",
                      static_cast<int>(pid));
        line(out, "quoril_resident_memory_bytes", labels, residentBytes(pid));
    }
    return out;
}

std::uint64_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // The first two fields of statm are total and resident size in pages; 500 resident pages of
    // 4096 bytes give 2048000. A process that has already gone reads as 0.
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quoril::server
