// The master's side of a worker's end: its last words read, the end told, and the slot
// restarted at once, held back while its workers crash in a loop, or left alone when the end
// was expected.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "garden/master_messages.h"
#include "garden/supervisor.h"
#include "garden/worker_process.h"

namespace quoril::server {
namespace {

// A worker that dies sooner than this after its start counts as crash-looping.
constexpr Millis kQuickDeath{5000};
constexpr Millis kLongestDelay{30000};

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("was killed by signal ") + (name ? "SIG" + std::string(name) : "?") +
               (WCOREDUMP(status) ? " (core dumped)" : "");
    }
    return "ended (status " + std::to_string(status) + ")";
}

double seconds(Millis ms) { return static_cast<double>(ms.count()) / 1000.0; }

}  // namespace

Millis Supervisor::restartDelay(unsigned quickDeaths) {
    if (quickDeaths <= 1) return Millis(0);
    Millis delay = kFirstRestartDelay;
    for (unsigned i = 2; i < quickDeaths && delay < kLongestDelay; ++i) delay *= 2;
    return std::min(delay, kLongestDelay);
}

void Supervisor::reapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [&](const Worker& w) { return w.pid == pid; });
        if (it == workers_.end()) continue;
        Worker dead = std::move(*it);
        workers_.erase(it);
        if (stats_) stats_->ended(dead.cell);
        if (dead.channel >= 0) {
            // Its last words may still be in the pipe: that it took a request, or why it could
            // not start.
            char buffer[4096];
            ssize_t n;
            while (dead.input.size() <= kMaxChannelLine &&
                   (n = ::read(dead.channel, buffer, sizeof buffer)) > 0)
                dead.input.append(buffer, static_cast<std::size_t>(n));
            ::close(dead.channel);
            dead.channel = -1;
            std::size_t end;
            while ((end = dead.input.find('\n')) != std::string::npos) {
                const std::string line = dead.input.substr(0, end);
                dead.input.erase(0, end + 1);
                if (line == "served" || line.rfind("import-failed ", 0) == 0) onLine(dead, line);
            }
        }
        onDeath(std::move(dead), status);
        if (child_) return;
    }
}

void Supervisor::onDeath(Worker dead, int status) {
    const int pid = static_cast<int>(dead.pid);
    const std::string how = describeStatus(status);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool unimportable = !dead.importFailure.empty();
    auto printFailure = [&dead] {
        std::fputs(dead.importFailure.c_str(), stderr);
        if (dead.importFailure.back() != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    if (dead.state == State::Draining) {
        // An expected end: shutdown, reload or recycling. Workers that could not import the app
        // either have said so in the first one's words.
        if (unimportable && appUnimportable_) return;
        // A successor still starting while the site serves has nothing to finish, and ends at
        // once on the SIGTERM it was sent (a stop before the site ever served is a failed start).
        const bool stoppedAsTold = announced_ && dead.stoppedStarting && WIFSIGNALED(status) &&
                                   WTERMSIG(status) == SIGTERM;
        if (!clean && !stoppedAsTold) {
            cutOff_ = cutOff_ || shuttingDown_;
            say("worker %d %s while stopping", pid, how.c_str());
        }
        return;
    }
    if (shuttingDown_) {
        cutOff_ = true;
        say("worker %d %s", pid, how.c_str());
        return;
    }
    if (dead.state == State::Starting && !announced_ && !dead.served) {
        // The first workers could not start (bad extension, say): nothing would ever serve.
        if (unimportable) {
            say("worker %d could not import the app; stopping", pid);
            printFailure();
            appUnimportable_ = true;
        } else {
            say("worker %d %s before it was ready; stopping", pid, how.c_str());
        }
        stopSignals_ = 1;
        beginShutdown();
        cutOff_ = true;
        return;
    }
    if (dead.state == State::Starting && dead.replaces >= 0) {
        // A reload or recycle whose new worker does not start: the old one keeps serving.
        if (unimportable) {
            say("new worker %d could not import the app; worker %d keeps serving", pid,
                static_cast<int>(dead.replaces));
            printFailure();
        } else {
            say("new worker %d %s before it was ready; worker %d keeps serving", pid, how.c_str(),
                static_cast<int>(dead.replaces));
        }
        if (Worker* old = find(dead.replaces)) old->replacing = false;
        if (dead.reload && --reloadPending_ == 0 && hooks_.reloaded) hooks_.reloaded();
        return;
    }
    if (stats_) stats_->restarted();
    if (dead.replacing) {
        // Its successor is already on the way.
        say("worker %d %s", pid, how.c_str());
        return;
    }
    Slot& slot = slots_[dead.slot];
    const auto lived = std::chrono::duration_cast<Millis>(Clock::now() - dead.started);
    // One that took a request (it had started, even if its "ready" was not read yet) is replaced
    // at once, however soon it died: only a worker that cannot start, or dies without ever
    // serving, is held back.
    slot.quickDeaths = lived < kQuickDeath && !dead.served ? slot.quickDeaths + 1 : 0;
    const Millis delay = restartDelay(slot.quickDeaths);
    if (delay.count() == 0) {
        say("worker %d %s; starting a new one", pid, how.c_str());
        if (unimportable) printFailure();
        spawn(dead.slot, -1);
        return;
    }
    // Meanwhile the other workers take the connections that would wait for this one.
    if (processes_ > 1 && hooks_.suspendSlot && !slot.suspended) {
        hooks_.suspendSlot(dead.slot);
        slot.suspended = true;
    }
    slot.restartAt = Clock::now() + delay;
    say("worker %d %s %.1f s after its start, %u times in a row; restarting it in %.1f s", pid,
        how.c_str(), seconds(lived), slot.quickDeaths, seconds(delay));
    if (unimportable) printFailure();
}

}  // namespace quoril::server
