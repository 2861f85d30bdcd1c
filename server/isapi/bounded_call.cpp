/*
 * A promise shared with a helper thread signals that the call has returned, so the wait can give
 * up while the thread keeps what it still needs.
 */
#include "isapi/bounded_call.h"

#include <future>
#include <memory>
#include <thread>

namespace quoril::server {

bool callWithDeadline(std::function<void()> call, std::chrono::steady_clock::time_point deadline) {
    // Shared with the thread, which may outlive this function.
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread runner([call = std::move(call), returned] {
        // call must not throw: an exception leaving a thread's function ends the process.
        call();
        returned->set_value();
    });
    if (done.wait_until(deadline) == std::future_status::ready) {
        runner.join();
        return true;
    }
    runner.detach();
    return false;
}

}  // namespace quoril::server
