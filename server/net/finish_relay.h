// Hands the ends of responses from the extension's workers to the network threads while many
// requests wait for a worker.
//
// Waking a network thread that sleeps in epoll costs the waking thread some 5 microseconds (on
// a virtual machine most of it the interrupt to the other processor), and the worker that pays
// it is the one every waiting request waits for. Under such a load the worker leaves the post
// to the relay's thread instead, which takes what was left every kInterval and posts it, so the
// wake-ups are paid off the workers' path, several at a time. The client gets its response up
// to kInterval later, next to the time it already waits in the queue. The relay's own thread
// spends more than the worker saves (the wake-ups, and its pauses): a trade for the one process
// whose worker is the bottleneck, while other cores are free.
//
// The relay polls only while ends keep coming; idle, it sleeps until the next one, which then
// wakes it once.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quoril::server {

class FinishRelay {
  public:
    // How long a handed-over end waits at most before it is posted.
    static constexpr std::chrono::microseconds kInterval{50};
    // How long the relay goes on looking after the last end before it sleeps.
    static constexpr std::chrono::milliseconds kLinger{2};
    // The load from which the relay is worth it: with this many requests waiting for a worker,
    // the worker has more to do than one interval, so holding a response back that long costs
    // its client the interval and the worker nothing.
    static constexpr std::size_t kWaitingAtLeast = 8;

    FinishRelay() = default;
    ~FinishRelay();
    FinishRelay(const FinishRelay&) = delete;
    FinishRelay& operator=(const FinishRelay&) = delete;

    // Starts the relay's thread (in the process that serves).
    void start();
    // Posts what is left, at once, and ends the thread; later offers are refused.
    void stop();

    // Takes post to run on the relay's thread within kInterval; false (post not taken) when the
    // relay is not running, and the caller posts itself.
    bool offer(std::function<void()> post);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> queue_;
    bool running_ = false;
    bool sleeping_ = false;
    std::thread thread_;
};

}  // namespace quoril::server
