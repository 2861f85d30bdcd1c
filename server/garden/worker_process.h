// A worker of the web garden: its line to the master, and the count of requests after which it
// asks to be recycled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quoril::server {

// The exit status of a worker that could not import the app it serves.
constexpr int kAppImportFailed = 3;
// The most a master holds of a worker's unfinished line. The app runs in the worker (as --user
// too) and could write to the channel; without a bound it would grow the master's memory. An
// import's traceback, the longest line a worker sends, is far shorter.
constexpr std::size_t kMaxChannelLine = 1024 * 1024;

// One line per message on a pipe that only this worker writes: "ready DESCRIPTION" once the
// extension has started, "served" when it takes its first request, "retire REASON" when the
// worker wants a successor, "import-failed TEXT" (escaped: see unescapeLine) before it exits with
// kAppImportFailed. The master reads it.
class WorkerChannel {
  public:
    WorkerChannel() = default;
    explicit WorkerChannel(int fd) : fd_(fd) {}
    ~WorkerChannel();
    WorkerChannel(const WorkerChannel&) = delete;
    WorkerChannel& operator=(const WorkerChannel&) = delete;

    bool open() const { return fd_ >= 0; }
    void ready(const std::string& description);
    // Any thread, before each request; only the first call is sent.
    void served() {
        if (!served_.load(std::memory_order_relaxed) && !served_.exchange(true)) send("served");
    }
    // Any thread; only the first call is sent.
    void retire(const std::string& reason);
    // The whole text, line breaks included.
    void importFailed(const std::string& text);

  private:
    void send(std::string line);

    int fd_ = -1;
    std::atomic<bool> retired_{false};
    std::atomic<bool> served_{false};
};

// A channel line's text with its line breaks: a backslash and "n" stand for a line break, two
// backslashes for one.
std::string escapeLine(const std::string& text);
std::string unescapeLine(const std::string& line);

// --max-requests with jitter: each worker draws its own limit in [limit, limit + limit / 8], so
// that workers started together do not recycle together.
class RequestBudget {
  public:
    RequestBudget(std::uint64_t limit, std::uint64_t seed);
    // Counts one request; true exactly once, for the request that reaches the limit.
    bool spend() {
        if (limit_ == 0) return false;
        return served_.fetch_add(1, std::memory_order_relaxed) + 1 == limit_;
    }
    std::uint64_t limit() const { return limit_; }

  private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> served_{0};
};

// The worker's threads hand every request on to one another: network thread, the extension's
// worker, network thread again. A woken thread of the normal class preempts the one that woke it,
// which on a shared core costs several switches a request (the waker is put off while it still
// holds the lock the woken one needs next). Batch threads run when the waker blocks or its slice
// ends; a free core still takes them at once. Called before the worker starts a thread of its
// own, as threads inherit it; threads already there are moved as well. Best effort: a refusal
// leaves the normal class.
void scheduleAsBatch();

}  // namespace quoril::server
