// I/O completion ports that carry only posted packets: a FIFO under a lock, with the concurrency
// value honoured as Windows does. A thread runs against a port from the moment it is handed a
// packet until it calls GetQueuedCompletionStatus again (or ends); a packet is handed out only
// while fewer threads run than the port's value, else it queues. A packet posted while threads
// wait goes straight to the one that began waiting last: that thread's stack and caches are
// still warm, and the others stay asleep. Closing the port's handle releases every waiter.
//
// The Windows kernel does not count a running thread while it blocks. This layer cannot see
// every way a thread blocks (a lock of the caller's, a sleep, a socket read), so it asks the
// kernel: while packets wait behind the value, the waiter that began waiting last wakes now and
// then and reads the scheduler state of the running threads; when fewer of them can run than
// the value allows, it takes the first packet itself (so more threads may then run than the
// value, as on Windows when a blocked thread wakes).
//
// A thread that waits for a lock that running threads hand on (CountedWait: the interpreter
// lock) still counts: the thread let go in its place could only queue for that lock too.
//
// A thread that has computed for long stops counting, as if it had blocked: one request that
// computes for seconds must not hold every other one up, and the interpreter lock shares time
// between the threads then as it does without the port. Only computing counts towards that: a
// thread that has held its packet as long while waiting (for the interpreter lock, or for a
// module another request executes) still counts once it computes; else under load every long
// wait would let one more thread go, and its successor would wait as long.
#include "platform/completion_port.h"
#include "platform/futex.h"
#include "platform/futex_lock.h"
#include "platform/handle_table.h"
#include "platform/host_settings.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Looks at the running threads follow each other quickly at first, then more slowly while each
// finds enough of them runnable. While looks keep letting threads go (scripts that sleep or
// wait for a database), the pause stays short, as every microsecond a packet waits behind a
// blocked thread is lost; once they have not for a while (threads that compute, or come back
// for the packets that wait behind them), it grows to a look every half millisecond, and holds
// from one time packets wait to the next: a run is looked at within the pause after it began
// or after packets began to wait, whichever is later. The kernel's timer slack stretches the
// short pauses to some 50 microseconds.
constexpr std::chrono::nanoseconds kFirstLook = std::chrono::microseconds(5);
constexpr std::chrono::nanoseconds kBusyLook = std::chrono::microseconds(25);
constexpr std::chrono::nanoseconds kLongestLook = std::chrono::microseconds(500);
constexpr std::chrono::nanoseconds kBusyWindow = std::chrono::milliseconds(2);
// A thread that has just come back for a packet, with none waiting, first spins this long for
// one before it sleeps: a lone request's next one (or the next of a few connections) comes
// within some 50 microseconds, and waking a sleeping thread (a futex wake, often a processor
// leaving its idle state) costs about as much again on the way of every request.
// Not in a process among several that serve the same site on the same processors (a web
// garden, one per processor), nor in one that may run on a single processor: there a spinning
// thread holds the processor that the thread bringing the next request needs.
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(100);

bool spinsBeforeSleeping() {
    static const bool spins = [] {
        const char* value = std::getenv(quoril::host_settings::kMultiprocess);
        if (value != nullptr && std::strcmp(value, quoril::host_settings::kMultiprocessOn) == 0)
            return false;
        cpu_set_t cpus;
        return ::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
    }();
    return spins;
}

// A thread blocked for this long is read again only this often: with many threads asleep a
// look would otherwise spend most of its time reading them.
constexpr std::chrono::nanoseconds kSettled = std::chrono::microseconds(1000);

std::int64_t nanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
};

// A thread that takes packets, with its scheduler state in the kernel. Owned by the thread
// itself and, while it runs against a port, by that port's list of running threads.
class Runner {
  public:
    Runner() : tid_(gettid()) {
        if (pthread_getcpuclockid(pthread_self(), &cpuClock_) != 0) cpuClock_ = kNoClock;
    }
    ~Runner() {
        const int fd = statFd_.load(std::memory_order_relaxed);
        if (fd >= 0) close(fd);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // On the thread itself once it has its first packet: most of a pool never takes one, and
    // a descriptor each would only crowd the process's limit.
    void openState() {
        if (statFd_.load(std::memory_order_relaxed) != kUnopened) return;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", static_cast<long>(tid_));
        statFd_.store(open(path, O_RDONLY | O_CLOEXEC), std::memory_order_release);
    }

    // Whether the kernel has the thread runnable (running or ready to), rather than asleep or
    // waiting. A thread that has just begun its first run counts as runnable. A state that
    // cannot be read counts as blocked: the port then lets the next thread go, which costs
    // speed but never stalls work behind a thread nobody can see.
    bool runnable() const {
        const int fd = statFd_.load(std::memory_order_acquire);
        if (fd == kUnopened) return true;
        if (fd < 0) return false;
        // "tid (name) S ...": the name may hold ')' but no later field before the state does.
        char line[96];
        const ssize_t length = pread(fd, line, sizeof line, 0);
        for (ssize_t i = length - 1; i >= 0; --i) {
            if (line[i] == ')') return i + 2 < length && line[i + 2] == 'R';
        }
        return false;
    }

    // As runnable(), read at a look at time now, trusting for a while that a thread that has
    // been blocked for long still is. Called by one look at a time.
    bool seemsRunnable(std::int64_t now) {
        const std::int64_t settled = kSettled.count();
        const std::int64_t since = blockedSince_.load(std::memory_order_relaxed);
        if (since != 0 && now - since >= settled &&
            now - lastRead_.load(std::memory_order_relaxed) < settled) {
            return false;
        }
        lastRead_.store(now, std::memory_order_relaxed);
        if (runnable()) {
            blockedSince_.store(0, std::memory_order_relaxed);
            return true;
        }
        if (since == 0) blockedSince_.store(now, std::memory_order_relaxed);
        return false;
    }

    // A new run, beginning at time now: whatever it did before says nothing about it now.
    void began(std::int64_t now) {
        blockedSince_.store(0, std::memory_order_relaxed);
        runBegan_.store(now, std::memory_order_relaxed);
    }
    std::int64_t runBegan() const { return runBegan_.load(std::memory_order_relaxed); }

    // Whether the run has gone on for long and the thread, runnable now, has computed for as
    // long again, most of that time; read at a look at time now. Called by one look at a time.
    // A run found so is marked for the port to drop from its count.
    bool computesForLong(std::int64_t now) {
        const std::int64_t run = runBegan_.load(std::memory_order_relaxed);
        const std::int64_t bound = longRunBound().count();
        if (now - run < bound || cpuClock_ == kNoClock) return false;
        const std::int64_t since = now - markedAt_;
        if (markedRun_ == run && since < bound) return false;  // too soon to tell
        timespec cpu{};
        if (clock_gettime(cpuClock_, &cpu) != 0) return false;
        const std::int64_t cpuNow = std::int64_t{cpu.tv_sec} * 1000000000 + cpu.tv_nsec;
        if (markedRun_ == run && 2 * (cpuNow - markedCpu_) >= since) {
            overdueRun_.store(run, std::memory_order_relaxed);
            return true;
        }
        // A new run past the age, or one that waited for much of the time: from now on.
        markedRun_ = run;
        markedAt_ = now;
        markedCpu_ = cpuNow;
        return false;
    }

    // Set by the thread itself around a wait for a lock that running threads hand on.
    void beginCountedWait() { countedWaits_.fetch_add(1, std::memory_order_relaxed); }
    void endCountedWait() { countedWaits_.fetch_sub(1, std::memory_order_relaxed); }
    bool inCountedWait() const { return countedWaits_.load(std::memory_order_relaxed) != 0; }

    // Under the port's lock: whether a look found the current run computing for long.
    bool overdue() const {
        return overdueRun_.load(std::memory_order_relaxed) ==
               runBegan_.load(std::memory_order_relaxed);
    }

    // Its place in the running list of the port it runs against, under that port's lock.
    std::size_t slot = 0;

  private:
    static constexpr int kUnopened = -2;
    static constexpr clockid_t kNoClock = -1;

    const pid_t tid_;
    std::atomic<int> statFd_{kUnopened};
    // When a look first saw it blocked (0: it was runnable), and when one last read it.
    std::atomic<std::int64_t> blockedSince_{0};
    std::atomic<std::int64_t> lastRead_{0};
    clockid_t cpuClock_ = kNoClock;
    // When the current run began; a run found computing for long (-1: none).
    std::atomic<std::int64_t> runBegan_{0};
    std::atomic<std::int64_t> overdueRun_{-1};
    // The looks' last reading of a long run: which run, when, and its processor time then.
    std::int64_t markedRun_ = -1;
    std::int64_t markedAt_ = 0;
    std::int64_t markedCpu_ = 0;
    std::atomic<int> countedWaits_{0};
};

// One thread blocked on the port; lives on that thread's stack.
struct Waiter {
    // Its state, the word it sleeps on: kAsleep while it sleeps (or is about to) with the lock
    // let go, kDelivered once it has a packet, when it may leave at once without the lock.
    static constexpr std::uint32_t kAsleep = 1;
    static constexpr std::uint32_t kDelivered = 2;

    explicit Waiter(const std::shared_ptr<Runner>& runner) : runner(runner) {}
    const std::shared_ptr<Runner>& runner;
    Packet packet{};
    // Changed only under the port's lock; read without it by the waiter itself.
    std::atomic<std::uint32_t> state{0};
    // Told that packets wait behind the value and that it is the one to look; also read without
    // the lock while it spins.
    std::atomic<bool> looking{false};
    // Under the port's lock: when its sleep ends by itself, if it sleeps; what set that time,
    // and how many times packets had begun to wait then.
    enum class Timer { none, look, rearmed };
    Clock::time_point wakesAt = Clock::time_point::max();
    Timer timer = Timer::none;
    std::uint64_t waitsSeen = 0;

    bool delivered() const { return state.load(std::memory_order_acquire) == kDelivered; }
};

// Under the port's lock, for a waiter still on the list (so still there): it wakes, if it
// sleeps, and takes the lock to see why.
void nudge(Waiter& waiter) {
    if (waiter.state.fetch_and(~Waiter::kAsleep, std::memory_order_relaxed) & Waiter::kAsleep) {
        wakeOne(&waiter.state);
    }
}

class CompletionPort final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::completionPort;

    explicit CompletionPort(std::size_t limit) : KernelObject(kKind), limit(limit) {
        idle.reserve(256);
        running.reserve(256);
        lookedAt.reserve(256);
    }

    void handleClosed() override {
        std::lock_guard<FutexLock> lock(mutex);
        closed = true;
        packets.clear();
        for (Waiter* waiter : idle) nudge(*waiter);
        idle.clear();
    }

    // How many threads may run against the port at once.
    const std::size_t limit;

    FutexLock mutex;
    // Packets wait here only while no thread may take them: no thread waits, or as many run
    // as the value allows.
    std::deque<Packet> packets;
    // Blocked threads, the one that began waiting last at the back.
    std::vector<Waiter*> idle;
    // The threads that run against the port.
    std::vector<std::shared_ptr<Runner>> running;
    // How many threads have begun to run, ever: a look counts the ones that began during it.
    std::uint64_t started = 0;
    // A look reads the running threads' states without the lock, from this copy.
    std::vector<std::shared_ptr<Runner>> lookedAt;
    bool lookInProgress = false;
    // When the next look is due, and the pause after it if it finds enough threads runnable.
    Clock::time_point nextLook{};
    std::chrono::nanoseconds lookBackoff = kFirstLook;
    // When a look last let a thread go.
    Clock::time_point lastRelease{};
    // How many times packets have begun to wait behind the value.
    std::uint64_t waitsBegun = 0;
    bool closed = false;
};

// The rest take port.mutex held.

void startRunning(CompletionPort& port, const std::shared_ptr<Runner>& runner) {
    ++port.started;
    runner->began(nanoseconds(Clock::now()));
    try {
        port.running.push_back(runner);
    } catch (const std::bad_alloc&) {
        return;  // the thread runs uncounted, as if it had blocked
    }
    runner->slot = port.running.size() - 1;
}

void stopRunning(CompletionPort& port, Runner& runner) {
    const std::size_t slot = runner.slot;
    if (slot >= port.running.size() || port.running[slot].get() != &runner) return;
    if (slot + 1 != port.running.size()) {
        port.running[slot] = std::move(port.running.back());
        port.running[slot]->slot = slot;
    }
    port.running.pop_back();
}

// Takes the threads that a look found computing for long out of the count: they go on running
// uncounted until they come back for another packet.
void dropLongRuns(CompletionPort& port) {
    for (std::size_t slot = 0; slot < port.running.size();) {
        if (!port.running[slot]->overdue()) {
            ++slot;
            continue;
        }
        if (slot + 1 != port.running.size()) {
            port.running[slot] = std::move(port.running.back());
            port.running[slot]->slot = slot;
        }
        port.running.pop_back();
    }
}

// Hands the packet to a waiter taken off the list. Returns its word when it sleeps, else null
// (it spins): the caller wakes it there, under the lock or after it, but must touch the waiter
// no more, as the waiter may leave as soon as it sees the packet.
const std::atomic<std::uint32_t>* deliver(CompletionPort& port, Waiter& waiter,
                                          const Packet& packet) {
    waiter.packet = packet;
    startRunning(port, waiter.runner);
    const std::atomic<std::uint32_t>* const word = &waiter.state;
    const std::uint32_t before =
        waiter.state.exchange(Waiter::kDelivered, std::memory_order_release);
    return before == Waiter::kAsleep ? word : nullptr;
}

void wakeIfAsleep(const std::atomic<std::uint32_t>* word) {
    if (word != nullptr) wakeOne(word);
}

// When packets wait behind the value, the waiter at the back is the one to look. It is woken
// only when it sleeps past the next look: one whose timer ends by then wakes in time anyway.
void wakeLooker(CompletionPort& port) {
    if (port.packets.empty() || port.idle.empty()) return;
    Waiter& back = *port.idle.back();
    back.looking = true;
    if (back.wakesAt <= port.nextLook) return;
    nudge(back);
}

// When the first look is due once packets begin to wait. While looks have let threads go of late,
// at once. Else a run is looked at once the pause has passed since it began: a run that began
// within it (most often the one the poster has just let go, which has not yet had a processor)
// is not read before; the pause has grown as far as looks have found the threads runnable.
// Sooner when the looker's timer ends sooner anyway.
void packetsBeginToWait(CompletionPort& port) {
    ++port.waitsBegun;
    const Clock::time_point now = Clock::now();
    if (now - port.lastRelease < kBusyWindow || port.running.empty()) {
        port.nextLook = Clock::time_point::min();
        port.lookBackoff = kFirstLook;
        return;
    }
    std::int64_t oldest = port.running.front()->runBegan();
    for (const std::shared_ptr<Runner>& runner : port.running) {
        oldest = std::min(oldest, runner->runBegan());
    }
    port.nextLook = Clock::time_point(std::chrono::nanoseconds(oldest)) + port.lookBackoff;
    if (!port.idle.empty()) {
        port.nextLook = std::min(port.nextLook, std::max(now, port.idle.back()->wakesAt));
    }
}

// After a thread stopped running without coming back for a packet.
void releaseQueued(CompletionPort& port) {
    while (!port.packets.empty() && !port.idle.empty() && port.running.size() < port.limit) {
        Waiter& waiter = *port.idle.back();
        port.idle.pop_back();
        wakeIfAsleep(deliver(port, waiter, port.packets.front()));
        port.packets.pop_front();
    }
    wakeLooker(port);
}

// Which port the calling thread runs against, if any, and its state for the ports. Leaves
// that port when the thread ends.
class Association {
  public:
    Association() = default;
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;
    ~Association() {
        if (const std::shared_ptr<CompletionPort> port = port_.lock()) {
            std::lock_guard<FutexLock> lock(port->mutex);
            stopRunning(*port, *runner_);
            releaseQueued(*port);
        }
    }

    // Null only when memory ran out.
    const std::shared_ptr<Runner>& runner() {
        if (!runner_) {
            try {
                runner_ = std::make_shared<Runner>();
            } catch (const std::bad_alloc&) {
            }
        }
        return runner_;
    }

    bool runsAgainst(const std::shared_ptr<CompletionPort>& port) const {
        return !port_.owner_before(port) && !port.owner_before(port_);
    }

    // Stops running against the port it runs against, when that is not this one.
    void leaveOtherThan(const std::shared_ptr<CompletionPort>& port) {
        if (runsAgainst(port)) return;
        if (const std::shared_ptr<CompletionPort> other = port_.lock()) {
            std::lock_guard<FutexLock> lock(other->mutex);
            stopRunning(*other, *runner_);
            releaseQueued(*other);
        }
        port_.reset();
    }

    // Takes port.mutex held.
    void leave(CompletionPort& port) {
        stopRunning(port, *runner_);
        port_.reset();
    }

    void runAgainst(const std::shared_ptr<CompletionPort>& port) { port_ = port; }

    // The thread's state when it has ever waited on a port, else null.
    Runner* existingRunner() const { return runner_.get(); }

    // An I/O wait begins: the thread stops counting against its port, which lets the next
    // packet go; false when it was not counted.
    bool pause() {
        const std::shared_ptr<CompletionPort> port = port_.lock();
        if (!port || !runner_) return false;
        std::lock_guard<FutexLock> lock(port->mutex);
        const std::size_t slot = runner_->slot;
        if (slot >= port->running.size() || port->running[slot] != runner_) return false;
        stopRunning(*port, *runner_);
        releaseQueued(*port);
        return true;
    }

    // The wait is over: the thread counts again, above the value if others run meanwhile.
    void resume() {
        const std::shared_ptr<CompletionPort> port = port_.lock();
        if (!port) return;
        std::lock_guard<FutexLock> lock(port->mutex);
        if (!port->closed) startRunning(*port, runner_);
    }

  private:
    std::shared_ptr<Runner> runner_;
    std::weak_ptr<CompletionPort> port_;
};

Association& association() {
    thread_local Association instance;
    return instance;
}

// Reads the running threads' states without the lock; true with *packet set when fewer can
// run than the value allows and this waiter took the first packet. Returns with the lock held.
bool lookAndTake(CompletionPort& port, std::unique_lock<FutexLock>& lock, Waiter& self,
                 Packet* packet) {
    try {
        port.lookedAt.assign(port.running.begin(), port.running.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    port.lookInProgress = true;
    const std::uint64_t startedBefore = port.started;
    lock.unlock();
    const Clock::time_point now = Clock::now();
    std::size_t runnable = 0;
    bool overdue = false;
    // The threads that began last first: the likeliest to run still.
    for (auto runner = port.lookedAt.rbegin(); runner != port.lookedAt.rend(); ++runner) {
        if (runnable >= port.limit) break;
        if ((*runner)->inCountedWait()) {
            ++runnable;
            continue;
        }
        // Only a runnable thread can compute, and threads asleep for long are read seldom.
        if (!(*runner)->seemsRunnable(nanoseconds(now))) continue;
        if ((*runner)->computesForLong(nanoseconds(now))) {
            overdue = true;
        } else {
            ++runnable;
        }
    }
    lock.lock();
    port.lookedAt.clear();
    port.lookInProgress = false;
    if (overdue) dropLongRuns(port);
    // Threads that began to run during the look have not had the time to block.
    runnable += static_cast<std::size_t>(port.started - startedBefore);
    if (runnable >= port.limit || self.delivered() || port.closed || port.packets.empty() ||
        port.idle.back() != &self) {
        const Clock::time_point after = Clock::now();
        port.nextLook = after + port.lookBackoff;
        const bool busy = after - port.lastRelease < kBusyWindow;
        port.lookBackoff = std::min(2 * port.lookBackoff, busy ? kBusyLook : kLongestLook);
        return false;
    }
    // The thread let go now is likely to block soon too.
    port.lookBackoff = kFirstLook;
    port.nextLook = now + kFirstLook;
    port.lastRelease = now;
    port.idle.pop_back();
    *packet = port.packets.front();
    port.packets.pop_front();
    startRunning(port, self.runner);
    wakeLooker(port);
    return true;
}

// Takes a waiter out of the list when its time is up.
void stopWaiting(CompletionPort& port, Waiter& self) {
    const auto found = std::find(port.idle.begin(), port.idle.end(), &self);
    if (found == port.idle.end()) return;
    const bool wasBack = found + 1 == port.idle.end();
    port.idle.erase(found);
    if (wasBack) wakeLooker(port);
}

void relaxProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Rounds of the spin between two readings of the clock: a round's pause lasts up to some 50
// nanoseconds, so the spin overruns its time by a few microseconds at most, and the clock
// costs little beside the rounds.
constexpr unsigned kRoundsPerClockRead = 64;

// Spins until a packet is handed to the waiter (true), it is told to look, or the time is up;
// without the port's lock.
bool spinForPacket(const Waiter& self, Clock::time_point until) {
    for (unsigned round = 1;; ++round) {
        if (self.delivered()) return true;
        if (self.looking.load(std::memory_order_relaxed)) return false;
        if (round % kRoundsPerClockRead == 0 && Clock::now() >= until) return false;
        relaxProcessor();
    }
}

// Sleeps until the waiter is handed a packet (true), it is nudged or the time comes, with the
// port's lock let go meanwhile; taken again unless a packet came. A wake that changed nothing
// (one meant for an earlier waiter at the same address) does not end the sleep.
bool sleepForPacket(std::unique_lock<FutexLock>& lock, Waiter& self, Clock::time_point until) {
    self.state.store(Waiter::kAsleep, std::memory_order_relaxed);
    lock.unlock();
    while (self.state.load(std::memory_order_relaxed) == Waiter::kAsleep &&
           sleepWhile(self.state, Waiter::kAsleep, until)) {
    }
    if (self.delivered()) return true;
    lock.lock();
    self.state.fetch_and(~Waiter::kAsleep, std::memory_order_relaxed);
    return false;
}

// Blocks until a packet is handed to this thread, the port closes or the time is up; true
// with *packet set when one came. port.mutex is held on entry, and on return unless a packet came
// while the thread spun or slept: the poster has let go of the waiter then, and the lock is not
// needed.
bool waitForPacket(CompletionPort& port, std::unique_lock<FutexLock>& lock, DWORD milliseconds,
                   const std::shared_ptr<Runner>& runner, Packet* packet) {
    Waiter self(runner);
    try {
        port.idle.push_back(&self);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const Clock::time_point begun = Clock::now();
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline =
        forever ? Clock::time_point::max() : begun + std::chrono::milliseconds(milliseconds);
    // A wait that may not block looks at once, and does not spin.
    bool lookNow = milliseconds == 0;
    bool spin = milliseconds != 0 && spinsBeforeSleeping();
    for (;;) {
        if (self.delivered()) {
            *packet = self.packet;
            return true;
        }
        if (port.closed) return false;  // closing emptied the list already
        self.looking = !port.packets.empty() && port.idle.back() == &self;
        const Clock::time_point now = Clock::now();
        const bool due = lookNow || now >= port.nextLook;
        if (self.looking && due && !port.lookInProgress) {
            lookNow = false;
            if (lookAndTake(port, lock, self, packet)) return true;
            continue;
        }
        if (now >= deadline) {
            stopWaiting(port, self);
            return false;
        }
        // Only the waiter at the back is handed the next packet; packets that wait behind the
        // value have it look instead.
        if (spin && !self.looking && port.idle.back() == &self) {
            spin = false;
            lock.unlock();
            if (spinForPacket(self, std::min(deadline, now + kSpin))) {
                *packet = self.packet;
                return true;
            }
            lock.lock();
            continue;
        }
        Clock::time_point until = deadline;
        Waiter::Timer timer = Waiter::Timer::none;
        if (self.looking) {
            // Another waiter's look, still under way, sets the next time.
            until = std::min(deadline, due ? now + kFirstLook : port.nextLook);
            timer = Waiter::Timer::look;
        } else if ((self.timer == Waiter::Timer::look ||
                    (self.timer == Waiter::Timer::rearmed && port.waitsBegun != self.waitsSeen)) &&
                   now - port.lastRelease >= kBusyWindow) {
            // Its look timer ran out with none waiting now (the run they waited behind came back
            // for them): packets likely wait again soon, behind as short a run, and a looker
            // whose timer ends by the next look need not be woken for it then. Once more only
            // when they have. Not while looks let threads go: the next look is due at once then.
            until = std::min(deadline, now + port.lookBackoff);
            timer = Waiter::Timer::rearmed;
        }
        self.timer = timer;
        self.waitsSeen = port.waitsBegun;
        self.wakesAt = until;
        if (sleepForPacket(lock, self, until)) {
            *packet = self.packet;
            return true;
        }
    }
}

}  // namespace

IoWait::IoWait() : left_(association().pause()) {}

IoWait::~IoWait() {
    if (left_) association().resume();
}

// Counted on the thread whether or not it runs against a port now: a look reads it only while
// the thread is in a port's running list.
CountedWait::CountedWait() {
    if (Runner* runner = association().existingRunner()) {
        runner->beginCountedWait();
        counted_ = true;
    }
}

CountedWait::~CountedWait() {
    if (counted_) association().existingRunner()->endCountedWait();
}

}  // namespace platform

extern "C" {

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                     ULONG_PTR /*CompletionKey*/, DWORD NumberOfConcurrentThreads) {
    // Only new ports tied to no file exist here.
    if (FileHandle != INVALID_HANDLE_VALUE || ExistingCompletionPort != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // 0: as many as the machine has processors, as on Windows.
    std::size_t limit = NumberOfConcurrentThreads;
    if (limit == 0) limit = std::max(1u, std::thread::hardware_concurrency());
    const ULONG_PTR handle = platform::insertNew<platform::CompletionPort>(limit);
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return platform::toHandle(handle);
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                                      DWORD dwMilliseconds) {
    if (!lpNumberOfBytesTransferred || !lpCompletionKey || !lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpOverlapped = nullptr;
    std::shared_ptr<platform::CompletionPort> port =
        platform::findObjectAs<platform::CompletionPort>(platform::handleValue(CompletionPort));
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::Association& self = platform::association();
    const std::shared_ptr<platform::Runner>& runner = self.runner();
    if (!runner) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Coming back for a packet ends the thread's run against whatever port it ran against.
    self.leaveOtherThan(port);
    // A run still counts while it waits for the port's own lock (held only a moment at a time):
    // seen blocked there by a look, it would have the packet it came back for go to a waiter.
    runner->beginCountedWait();
    std::unique_lock<platform::FutexLock> lock(port->mutex);
    runner->endCountedWait();
    self.leave(*port);
    if (port->closed) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return FALSE;
    }
    platform::Packet packet{};
    if (!port->packets.empty() && port->running.size() < port->limit) {
        packet = port->packets.front();
        port->packets.pop_front();
        platform::startRunning(*port, runner);
    } else {
        if (!platform::waitForPacket(*port, lock, dwMilliseconds, runner, &packet)) {
            SetLastError(port->closed ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT);
            return FALSE;
        }
    }
    if (lock.owns_lock()) lock.unlock();
    self.runAgainst(port);
    runner->openState();
    *lpNumberOfBytesTransferred = packet.bytes;
    *lpCompletionKey = packet.key;
    *lpOverlapped = packet.overlapped;
    return TRUE;
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<platform::CompletionPort> port =
        platform::findObjectAs<platform::CompletionPort>(platform::handleValue(CompletionPort));
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock<platform::FutexLock> lock(port->mutex);
    if (port->closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const platform::Packet packet{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped};
    if (!port->idle.empty() && port->running.size() < port->limit) {
        // Threads wait with room to run only while the queue is empty, so handing over keeps
        // the posting order.
        platform::Waiter* waiter = port->idle.back();
        port->idle.pop_back();
        const std::atomic<std::uint32_t>* const sleeper = platform::deliver(*port, *waiter, packet);
        // After the lock: the others that want it need not wait for the wake.
        lock.unlock();
        platform::wakeIfAsleep(sleeper);
        return TRUE;
    }
    try {
        port->packets.push_back(packet);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (port->packets.size() == 1) platform::packetsBeginToWait(*port);
    platform::wakeLooker(*port);
    return TRUE;
}

}  // extern "C"
