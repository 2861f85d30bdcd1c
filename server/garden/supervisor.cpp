/*
 * Runs the master's loop: it forks a worker for each slot, listens to each over a pipe, and
 * replaces workers on a reload or at their own request. Signals arrive through a signalfd, so
 * they, the workers' lines, file changes and status clients are handled one after another between
 * polls. A worker goes from Starting to Serving to Draining. The fork happens deep inside the
 * loop: in the child, child_ is set, and the callers must return without touching the master's
 * state until run hands child_ out.
 */
#include "garden/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "garden/master_messages.h"
#include "garden/worker_process.h"

namespace quoril::server {
namespace {

// How long past its own drain limit a stopping worker gets before it is killed (a recycled
// worker first gives its idle connections up to 2 s more).
constexpr Millis kKillGrace{10000};
// Added to kKillGrace for a retired worker, to cover the time its idle connections get.
constexpr Millis kRetireGrace{3000};
// A worker that is not ready this long after its start (GetExtensionVersion hangs) is killed.
constexpr Millis kStartLimit{60000};

// Used both for blocking and for the signalfd. The two must agree, because a signal that is not
// blocked takes its usual action instead of waiting to be read.
sigset_t masterSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return set;
}

}  // namespace

Supervisor::Supervisor(unsigned processes, Millis shutdownTimeout, Hooks hooks)
    : processes_(processes),
      shutdownTimeout_(shutdownTimeout),
      hooks_(std::move(hooks)),
      slots_(processes) {}

// In a child becomeWorker has already emptied both, so nothing is closed twice.
Supervisor::~Supervisor() {
    if (signals_ >= 0) ::close(signals_);
    for (Worker& w : workers_) {
        if (w.channel >= 0) ::close(w.channel);
    }
}

// The pointer holds only until workers_ next grows or shrinks, so code that may spawn keeps the
// pid and looks again.
Supervisor::Worker* Supervisor::find(pid_t pid) {
    for (Worker& w : workers_) {
        if (w.pid == pid) return &w;
    }
    return nullptr;
}

// True means "still the master", not "a worker was started": when the slot cannot be resumed or
// the pipe or fork fails, restartAt is set and run tries again later. False is returned only in
// the child. replaces is the pid of the worker to retire once this one is ready, or -1.
bool Supervisor::spawn(unsigned slot, pid_t replaces) {
    if (slots_[slot].suspended) {
        if (hooks_.resumeSlot && !hooks_.resumeSlot(slot)) {
            slots_[slot].restartAt = Clock::now() + kFirstRestartDelay;
            return true;
        }
        slots_[slot].suspended = false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        say("cannot start a worker: pipe: %s", std::strerror(errno));
        slots_[slot].restartAt = Clock::now() + kFirstRestartDelay;
        return true;
    }
    // Claimed before the fork, so that master and child both know the number; it is -1 without
    // statistics.
    const int cell = stats_ ? stats_->claim() : -1;
    if (hooks_.beforeFork) hooks_.beforeFork();
    // Taken before the fork, so that the child has the master's pid to compare with its parent's.
    const pid_t master = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The worker ends with the master, whatever way the master goes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the master ended between the fork and the prctl, no death signal will come, so the
        // worker raises it itself. SIGTERM is still blocked here and stays pending until it is
        // unblocked or read.
        if (::getppid() != master) ::raise(SIGTERM);
        becomeWorker(slot, pipeFds[1], cell);
        return false;
    }
    // Runs in the master only, and after a failed fork too, so each beforeFork is followed by one.
    if (hooks_.afterFork) hooks_.afterFork();
    ::close(pipeFds[1]);
    if (pid < 0) {
        say("cannot start a worker: fork: %s", std::strerror(errno));
        ::close(pipeFds[0]);
        if (stats_) stats_->ended(cell);
        slots_[slot].restartAt = Clock::now() + kFirstRestartDelay;
        return true;
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    Worker w;
    w.pid = pid;
    w.slot = slot;
    w.channel = pipeFds[0];
    w.cell = cell;
    if (stats_) stats_->started(cell, pid);
    w.started = Clock::now();
    // killAt serves two purposes: until "ready" it limits the start, then it is cleared, and it is
    // set again when the worker has to stop.
    w.killAt = w.started + kStartLimit;
    w.replaces = replaces;
    // May move the whole vector, so a Worker reference that a caller holds is not valid after
    // spawn.
    workers_.push_back(std::move(w));
    return true;
}

void Supervisor::becomeWorker(unsigned slot, int channel, int cell) {
    // Nothing of the master's survives in the worker but the listening sockets.
    if (signals_ >= 0) ::close(signals_);
    signals_ = -1;
    // These are copies of the read ends of the other workers' pipes. Kept open here, they would
    // stop those workers from noticing that the master has gone.
    for (Worker& w : workers_) {
        if (w.channel >= 0) ::close(w.channel);
    }
    workers_.clear();
    if (sources_) sources_->closeInChild();
    if (status_) status_->closeAll();
    // The child inherits the master's signal mask. Only SIGCHLD is unblocked here; the other
    // master signals stay blocked as the worker starts.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &childSignal, nullptr);
    // This is what the tests of child_ in run look for.
    child_ = WorkerStart{slot, channel, cell};
    if (hooks_.inWorker) hooks_.inWorker(slot);
}

Supervisor::Outcome Supervisor::run() {
    sigset_t set = masterSignals();
    // Blocked before the first fork, since the SIGCHLD of a worker that ends early would otherwise
    // be discarded.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        say("signalfd: %s", std::strerror(errno));
        return Outcome{std::nullopt, 1};
    }
    for (unsigned slot = 0; slot < processes_; ++slot) {
        if (!spawn(slot, -1)) return Outcome{child_, 0};
    }

    // Having no workers is not enough to stop: outside a shutdown, slots may be waiting for their
    // restart.
    while (!(shuttingDown_ && workers_.empty())) {
        // Due restarts and kills.
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (unsigned slot = 0; slot < processes_; ++slot) {
            auto& at = slots_[slot].restartAt;
            if (!at) continue;
            if (shuttingDown_) {
                at.reset();
            } else if (*at <= now) {
                // Cleared before spawn, which may set a new restart time when it fails; clearing
                // it afterwards would lose that retry.
                at.reset();
                if (!spawn(slot, -1)) return Outcome{child_, 0};
            } else {
                next = std::min(next, *at);
            }
        }
        for (Worker& w : workers_) {
            if (!w.killAt) continue;
            if (*w.killAt <= now) {
                const bool starting = w.state == State::Starting;
                say("worker %d did not %s in time; killing it", static_cast<int>(w.pid),
                    starting ? "start" : "stop");
                ::kill(w.pid, SIGKILL);
                // SIGKILL is sent once, and the entry stays until the child is reaped. Only a
                // worker that failed to stop sets cutOff_, which makes the exit code 1.
                w.killAt.reset();
                if (!starting) cutOff_ = true;
            } else {
                next = std::min(next, *w.killAt);
            }
        }

        if (sources_ && !shuttingDown_) {
            // While new workers still start, their import may predate the change: it waits for
            // them, to start workers of its own.
            if (const auto due = sources_->dueAt()) {
                if (*due <= now && reloadPending_ == 0) {
                    reload(sources_->takeChange() + " changed");
                    if (child_) return Outcome{child_, 0};
                } else {
                    // A change already due would make the timeout 0 and the loop spin while new
                    // workers start. If it was due 40 ms ago, the next look is 100 ms from now.
                    next = std::min(next, std::max(*due, now + Millis(100)));
                }
            }
        }

        std::vector<pollfd> fds;
        fds.push_back(pollfd{signals_, POLLIN, 0});
        // The source watcher's, when there is one, comes second.
        const bool watching = sources_ != nullptr && sources_->fd() >= 0;
        if (watching) fds.push_back(pollfd{sources_->fd(), POLLIN, 0});
        for (Worker& w : workers_) {
            // A closed channel is left out, so a place in fds does not tell the place in workers_.
            if (w.channel >= 0) fds.push_back(pollfd{w.channel, POLLIN, 0});
        }
        // The status endpoint's come last.
        const std::size_t statusFrom = fds.size();
        const int statusWait = status_ ? status_->addTo(fds) : -1;
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            // The 1 makes up for the part of a millisecond the cast cuts off, so that poll does
            // not wake just before the time.
            auto wait = std::chrono::duration_cast<Millis>(next - Clock::now()).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
        }
        // -1 means no limit, so a plain minimum would be wrong: of -1 and 500 it would pick -1 and
        // wait for ever.
        if (statusWait >= 0) timeout = timeout < 0 ? statusWait : std::min(timeout, statusWait);
        // After EINTR the loop goes on: revents is 0 in all the entries, so the steps below find
        // nothing to do.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            say("poll: %s", std::strerror(errno));
            return Outcome{std::nullopt, 1};
        }

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            // Equal signals that are pending together arrive as one record, so one SIGCHLD may
            // stand for several ended children.
            while (::read(signals_, &info, sizeof info) == sizeof info) {
                onSignal(static_cast<int>(info.ssi_signo));
                if (child_) return Outcome{child_, 0};
            }
        }
        if (watching && (fds[1].revents & POLLIN)) sources_->readEvents(Clock::now());
        for (std::size_t i = watching ? 2 : 1; i < statusFrom; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Looked up by descriptor, because a signal or an earlier line may have changed
            // workers_ since the poll. If a new worker has been given the same number, the
            // non-blocking read just finds nothing yet.
            auto it = std::find_if(workers_.begin(), workers_.end(),
                                   [&](const Worker& w) { return w.channel == fds[i].fd; });
            if (it == workers_.end()) continue;
            char buffer[1024];
            ssize_t n = ::read(it->channel, buffer, sizeof buffer);
            if (n <= 0) {
                // End of file means the worker's end is closed, not that the worker has ended. It
                // stays in workers_, and its time limit still holds.
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(it->channel);
                    it->channel = -1;
                }
                continue;
            }
            it->input.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            // A read may bring several lines or part of one: from "served\nret" the first is
            // handled and "ret" waits for the rest.
            while ((end = it->input.find('\n')) != std::string::npos) {
                std::string line = it->input.substr(0, end);
                it->input.erase(0, end + 1);
                const pid_t pid = it->pid;
                onLine(*it, line);
                if (child_) return Outcome{child_, 0};
                // onLine may have started workers: find this one again.
                it = std::find_if(workers_.begin(), workers_.end(),
                                  [&](const Worker& w) { return w.pid == pid; });
                if (it == workers_.end()) break;
            }
            // Checked after the whole lines are taken out, so it limits one unfinished line. The
            // worker is not killed for it, but its later messages go unheard.
            if (it != workers_.end() && it->input.size() > kMaxChannelLine) {
                say("worker %d sent a line of over %zu bytes; no longer reading it",
                    static_cast<int>(it->pid), kMaxChannelLine);
                ::close(it->channel);
                it->channel = -1;
                it->input.clear();
            }
        }
        if (status_) status_->handle(fds.data() + statusFrom, fds.size() - statusFrom);
        // Children that ended while signals were being read are reaped here too.
        reapChildren();
        if (child_) return Outcome{child_, 0};
    }
    // An app that could not be imported takes precedence over a worker that had to be killed.
    return Outcome{std::nullopt, appUnimportable_ ? kAppImportFailed : cutOff_ ? 1 : 0};
}

void Supervisor::onSignal(int signal) {
    switch (signal) {
        case SIGCHLD:
            reapChildren();
            break;
        case SIGUSR1:
            if (hooks_.reopenLogs) hooks_.reopenLogs();
            for (Worker& w : workers_) ::kill(w.pid, SIGUSR1);
            break;
        case SIGHUP:
            // May fork, and the child then returns through here to run, which tests child_ after
            // each signal.
            reload("SIGHUP received");
            break;
        case SIGINT:
        case SIGTERM:
            ++stopSignals_;
            if (stopSignals_ == 1) {
                say("%s received, stopping %zu worker(s)", signal == SIGINT ? "SIGINT" : "SIGTERM",
                    workers_.size());
                // Only the first stop signal gets here, so the time limits are not set again by
                // later ones.
                beginShutdown();
            } else {
                // A second signal cuts the workers' drain short.
                for (Worker& w : workers_) ::kill(w.pid, SIGTERM);
            }
            break;
        default:
            break;
    }
}

void Supervisor::reload(const std::string& why) {
    if (shuttingDown_) return;
    if (hooks_.reloading) hooks_.reloading();
    if (hooks_.reopenLogs) hooks_.reopenLogs();
    // A copy, because spawn adds to workers_ during the loop; the new workers must not be visited
    // themselves.
    const std::vector<Worker> before = workers_;
    unsigned started = 0;
    for (const Worker& w : before) {
        // A worker whose successor is already on its way is passed over, so that two reloads in
        // quick succession do not start two for it.
        if (w.state != State::Serving || w.replacing) continue;
        if (Worker* same = find(w.pid)) same->replacing = true;
        ++started;
        // In the child workers_ is empty by now, so back() below must not be reached.
        if (!spawn(w.slot, w.pid)) return;
        workers_.back().reload = true;
    }
    reloadPending_ += started;
    say("%s: starting %u new worker(s); the old ones finish their requests", why.c_str(), started);
    // With no worker to wait for, the reload is over at once; otherwise onLine calls the hook when
    // the count gets to 0.
    if (reloadPending_ == 0 && hooks_.reloaded) hooks_.reloaded();
}

void Supervisor::beginShutdown() {
    shuttingDown_ = true;
    if (hooks_.closeListeners) hooks_.closeListeners();
    const auto killAt = Clock::now() + shutdownTimeout_ + kKillGrace;
    for (Worker& w : workers_) {
        // One already draining (reload, recycling) goes on with it undisturbed.
        if (w.state != State::Draining) ::kill(w.pid, SIGTERM);
        // Noted before the state is overwritten, as Draining no longer tells that the worker was
        // never ready.
        if (w.state == State::Starting) w.stoppedStarting = true;
        w.state = State::Draining;
        // The earlier limit wins. With a timeout of 30 s a worker retired 20 s ago has 23 s left
        // (30 + 10 + 3 - 20) and keeps them, though a new limit would be 40 s.
        w.killAt = w.killAt ? std::min(*w.killAt, killAt) : killAt;
    }
    for (Slot& s : slots_) s.restartAt.reset();
}

void Supervisor::retire(Worker& worker) {
    // Makes a second call harmless: no second signal is sent and the time limit is not moved.
    if (worker.state == State::Draining) return;
    worker.state = State::Draining;
    worker.killAt = Clock::now() + shutdownTimeout_ + kKillGrace + kRetireGrace;
    // SIGUSR2: stop accepting, finish what is running, then TerminateExtension.
    ::kill(worker.pid, SIGUSR2);
}

// Takes one line without its newline; a line that matches none of the forms below is ignored. The
// caller must not use worker afterwards without finding it again, since a "retire" may spawn.
void Supervisor::onLine(Worker& worker, const std::string& line) {
    const pid_t pid = worker.pid;
    if (line.rfind("ready", 0) == 0) {
        // A repeated "ready" changes nothing, and neither does one from a worker that
        // beginShutdown has already set to Draining.
        if (worker.state != State::Starting) return;
        worker.state = State::Serving;
        worker.killAt.reset();
        // "ready " is 6 characters long; a bare "ready" gives an empty description.
        const std::string description = line.size() > 6 ? line.substr(6) : std::string();
        if (shuttingDown_) {
            ::kill(pid, SIGTERM);
            worker.state = State::Draining;
            worker.killAt = Clock::now() + shutdownTimeout_ + kKillGrace;
            return;
        }
        const pid_t old = worker.replaces;
        worker.replaces = -1;
        if (worker.reload) {
            worker.reload = false;
            if (--reloadPending_ == 0 && hooks_.reloaded) hooks_.reloaded();
        }
        // The old worker is retired only now that its successor can serve, so the slot is not left
        // empty. It may have ended by itself meanwhile, and find then returns null.
        if (old >= 0) {
            if (Worker* previous = find(old)) retire(*previous);
        }
        if (!announced_) {
            bool allReady = std::all_of(workers_.begin(), workers_.end(),
                                        [](const Worker& w) { return w.state == State::Serving; });
            // Both tests are needed: with 4 processes and one waiting for its restart, the 3 in
            // workers_ may all be serving, yet the server is not complete.
            if (allReady && workers_.size() >= processes_) {
                announced_ = true;
                if (hooks_.serving) hooks_.serving(description);
            }
        }
        return;
    }
    if (line == "served") {
        worker.served = true;
        return;
    }
    if (line.rfind("import-failed ", 0) == 0) {
        // 14 is the length of the prefix with its space. The text comes escaped, as a newline in
        // it would end the line.
        worker.importFailure = unescapeLine(line.substr(14));
        return;
    }
    if (line.rfind("retire", 0) == 0) {
        if (shuttingDown_ || worker.state != State::Serving || worker.replacing) return;
        say("worker %d asks to be recycled (%s); starting its successor", static_cast<int>(pid),
            line.size() > 7 ? line.substr(7).c_str() : "");
        // Set before spawn, after which worker may no longer be valid. The result of spawn is not
        // needed here: run tests child_ as soon as this returns.
        worker.replacing = true;
        spawn(worker.slot, pid);
    }
}

}  // namespace quoril::server
