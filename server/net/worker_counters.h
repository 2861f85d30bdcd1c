// What one worker process counts of its requests: responses by status class, a histogram of their
// durations, bytes through its sockets, requests in flight and waiting for the extension, and 503s
// of a full or slow queue. It lives in memory that the master maps before it forks (a cell of the
// garden's statistics), or in the worker alone when no one reads it. Every change is one relaxed
// atomic add: the request path takes no lock and waits for no other process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quoril::server {

struct WorkerCounters {
    // Upper bounds of the duration buckets (the last bucket holds the rest).
    static constexpr std::array<std::uint64_t, 11> kBucketMicros = {
        5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
    static constexpr std::size_t kBuckets = kBucketMicros.size() + 1;

    std::array<std::atomic<std::uint64_t>, 5> responses{};         // 1xx to 5xx
    std::array<std::atomic<std::uint64_t>, kBuckets> durations{};  // per bucket, not cumulative
    std::atomic<std::uint64_t> durationMicros{0};
    std::atomic<std::uint64_t> queueRefusals{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::int64_t> inFlight{0};
    std::atomic<std::int64_t> queued{0};

    // A response has ended (status 0: none was sent; it is timed all the same).
    void requestDone(int status, std::chrono::microseconds duration) {
        if (status >= 100 && status < 600)
            add(responses[static_cast<std::size_t>(status / 100 - 1)]);
        const auto micros = static_cast<std::uint64_t>(duration.count() > 0 ? duration.count() : 0);
        std::size_t bucket = 0;
        while (bucket < kBucketMicros.size() && micros > kBucketMicros[bucket]) ++bucket;
        add(durations[bucket]);
        add(durationMicros, micros);
    }
    void received(std::size_t bytes) { add(bytesIn, bytes); }
    void sent(std::size_t bytes) { add(bytesOut, bytes); }
    void refusedByQueue() { add(queueRefusals); }

    // The counts (not the gauges) of `other` added to these; in the master, of a worker that died.
    void addCounts(const WorkerCounters& other);
    void clear();

  private:
    template <typename T>
    static void add(std::atomic<T>& a, std::uint64_t n = 1) {
        a.fetch_add(static_cast<T>(n), std::memory_order_relaxed);
    }
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "counters shared between processes must be lock-free");

// A request in flight from its first byte until its response has ended (or it is dropped).
class InFlight {
  public:
    InFlight() = default;
    explicit InFlight(WorkerCounters& counters) : counters_(&counters) {
        counters_->inFlight.fetch_add(1, std::memory_order_relaxed);
    }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    InFlight& operator=(InFlight&& other) noexcept {
        if (this != &other) {
            end();
            counters_ = other.counters_;
            other.counters_ = nullptr;
        }
        return *this;
    }
    void end() {
        if (counters_) counters_->inFlight.fetch_sub(1, std::memory_order_relaxed);
        counters_ = nullptr;
    }

  private:
    WorkerCounters* counters_ = nullptr;
};

}  // namespace quoril::server
