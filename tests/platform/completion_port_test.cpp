// Completion ports: order, one packet per waiter, the concurrency value, time-outs, and closing
// under waiters.
#include "platform_test_support.h"

#include "platform/completion_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using platform_test::eventually;
using platform_test::startThread;
using platform_test::UniqueHandle;

// The tests drive ports through the Win32 calls, and take turns each wait into a Taken with the
// result, the error and the outputs. Waiters run on threads of their own and leave results in
// variables of the test, which it reads once the thread has ended or an atomic flag is set. Where
// a thread must already be waiting, the test polls platform::portWaiters first, since a started
// thread need not have reached its wait. For ports of value 1, Runner keeps one thread busy with a
// packet, and LongRunBound sets how long such a thread goes on counting.
LPOVERLAPPED const kQuit = reinterpret_cast<LPOVERLAPPED>(static_cast<LONG_PTR>(-1));
// Never dereferenced. It marks an output the call did not write, so a null overlapped after a
// failed take shows that the call itself stored null.
LPOVERLAPPED const kSentinel = reinterpret_cast<LPOVERLAPPED>(0x5a5a);

// INVALID_HANDLE_VALUE asks for a port that is tied to no file. In Win32 a concurrency of 0 means
// as many running threads as there are processors.
UniqueHandle newPort(DWORD concurrency = 0) {
    return UniqueHandle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency));
}

struct Taken {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
};

Taken take(HANDLE port, DWORD milliseconds) {
    Taken taken{FALSE, ERROR_SUCCESS, 0xdead, 0xdead, kSentinel};
    // A call that succeeds need not reset the last error, so an old value could otherwise be taken
    // for this call's.
    SetLastError(ERROR_SUCCESS);
    taken.ok =
        GetQueuedCompletionStatus(port, &taken.bytes, &taken.key, &taken.overlapped, milliseconds);
    // Read at once, before another call on this thread can overwrite it.
    taken.error = GetLastError();
    return taken;
}

TEST(CompletionPort, HandsOutPacketsInPostingOrderExactlyAsPosted) {
    // With value 1 the loop also shows that a thread does not block itself: by coming back for the
    // next packet it gives up the place it held for the last one.
    for (DWORD concurrency : {0u, 1u}) {
        SCOPED_TRACE(concurrency);
        UniqueHandle port = newPort(concurrency);
        ASSERT_TRUE(port);
        OVERLAPPED overlapped{};
        // The rows repeat a key with different overlapped values, reach the largest value of both
        // integers and end with an all-zero packet. The port must treat none of them specially:
        // kQuit has a meaning only for the threads that take it, and the last row differs from a
        // time-out only by the result of the call.
        const struct {
            DWORD bytes;
            ULONG_PTR key;
            LPOVERLAPPED overlapped;
        } packets[] = {
            {0, 0x1234, nullptr}, {7, 0x1234, kQuit},
            {0, 0, kQuit},        {0xFFFFFFFF, ~ULONG_PTR{0}, &overlapped},
            {1, 1, nullptr},      {0, 0, nullptr},
        };
        for (const auto& packet : packets) {
            ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), packet.bytes, packet.key,
                                                   packet.overlapped));
        }
        for (const auto& packet : packets) {
            const Taken taken = take(port.get(), 0);
            ASSERT_TRUE(taken.ok);
            EXPECT_EQ(taken.bytes, packet.bytes);
            EXPECT_EQ(taken.key, packet.key);
            EXPECT_EQ(taken.overlapped, packet.overlapped);
        }
        // The queue is drained now, so a packet handed out twice would show here.
        const Taken empty = take(port.get(), 0);
        EXPECT_FALSE(empty.ok);
        EXPECT_EQ(empty.error, WAIT_TIMEOUT);
    }
}

// Also under a value that keeps most waiters waiting while packets queue.
class CompletionPortUnder : public ::testing::TestWithParam<DWORD> {};

TEST_P(CompletionPortUnder, EveryPacketGoesToExactlyOneWaiterInOrder) {
    constexpr int kWaiters = 16, kPosters = 4, kPerPoster = 2500;
    UniqueHandle port = newPort(GetParam());
    ASSERT_TRUE(port);

    // Sized before the threads start and not resized afterwards. Each waiter appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<ULONG_PTR>> received(kWaiters);
    std::vector<UniqueHandle> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back(startThread([&, w] {
            for (;;) {
                const Taken taken = take(port.get(), INFINITE);
                // A waiter stops after one quit packet and leaves the others for its fellows,
                // which is why one is posted per waiter.
                if (!taken.ok || taken.overlapped == kQuit) return DWORD{0};
                received[w].push_back(taken.key);
            }
        }));
        ASSERT_TRUE(waiters.back());
    }
    // Key = poster * kPerPoster + sequence + 1, so no work packet has key 0.
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                EXPECT_TRUE(PostQueuedCompletionStatus(
                    port.get(), 0, static_cast<ULONG_PTR>(p * kPerPoster + i + 1), nullptr));
            }
        });
    }
    for (auto& poster : posters) poster.join();
    // The posters have been joined, so the quit packets queue behind all the work and no waiter
    // leaves while work is still queued ahead of its quit.
    for (int w = 0; w < kWaiters; ++w) PostQueuedCompletionStatus(port.get(), 0, 0, kQuit);
    for (auto& waiter : waiters)
        ASSERT_EQ(WaitForSingleObject(waiter.get(), INFINITE), WAIT_OBJECT_0);

    std::vector<ULONG_PTR> all;
    // The main thread may read these vectors because every waiter has ended.
    for (const auto& keys : received) {
        // One waiter takes packets in queue order, so each poster's keys rise.
        std::vector<ULONG_PTR> last(kPosters, 0);
        for (ULONG_PTR key : keys) {
            // Undoes the key formula: key 2500 gives 2499 / 2500 = 0, the last packet of poster 0,
            // and key 2501 gives 2500 / 2500 = 1, the first of poster 1.
            const size_t poster = (key - 1) / kPerPoster;
            EXPECT_GT(key, last[poster]);
            last[poster] = key;
        }
        all.insert(all.end(), keys.begin(), keys.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kPosters * kPerPoster));
    // With 10000 keys in sorted order, all[i] == i + 1 leaves no room for a lost or doubled
    // packet: either would shift or repeat a value.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

// As on Windows, the thread that began waiting last is woken first; a waiter whose time ran
// out takes nothing that is posted after it left.
TEST_P(CompletionPortUnder, APacketGoesToTheThreadThatBeganWaitingLast) {
    UniqueHandle port = newPort(GetParam());
    ASSERT_TRUE(port);
    // Makes the main thread a waiter that has come and gone. If the port still kept it on its
    // list, the packet posted below could be lost on it.
    EXPECT_EQ(take(port.get(), 1).error, static_cast<DWORD>(WAIT_TIMEOUT));

    Taken first{}, second{};
    UniqueHandle early(startThread([&] {
        first = take(port.get(), INFINITE);
        return DWORD{0};
    }));
    // The early thread must be counted before the late one starts, or the order of the two waits
    // would be left to the scheduler.
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));
    UniqueHandle late(startThread([&] {
        second = take(port.get(), INFINITE);
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 2; }));

    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    // The late thread ends after its one packet, which also frees its place under value 1, so that
    // the second packet can reach the early thread.
    ASSERT_EQ(WaitForSingleObject(late.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.key, 1u);
    // One packet wakes one waiter: the early thread is still waiting.
    EXPECT_EQ(platform::portWaiters(port.get()), 1u);

    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    ASSERT_EQ(WaitForSingleObject(early.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.key, 2u);
}

// Values 1 and 4 lie well below the 16 waiters of the first test, so there packets queue while
// waiters are held back.
INSTANTIATE_TEST_SUITE_P(Concurrency, CompletionPortUnder, ::testing::Values(0u, 1u, 4u));

// How long the port's wakes of sleeping waiters wait first while a HeldBackWakes lives (0: not
// at all), and how many it has made.
std::atomic<std::chrono::nanoseconds::rep> wakeDelay{0};
std::atomic<int> wakesMade{0};

class HeldBackWakes {
  public:
    explicit HeldBackWakes(std::chrono::nanoseconds delay) {
        wakesMade.store(0);
        wakeDelay.store(delay.count());
    }
    ~HeldBackWakes() { wakeDelay.store(0); }
    HeldBackWakes(const HeldBackWakes&) = delete;
    HeldBackWakes& operator=(const HeldBackWakes&) = delete;

    int wakes() const { return wakesMade.load(); }
};

// The bound the port reads while a LongRunBound lives; 0: the product's own.
std::atomic<std::chrono::nanoseconds::rep> boundInForce{0};

// While it lives, a thread that runs for long keeps counting against a port's value until the
// given bound (or, given zero, the usual bound holds).
class LongRunBound {
  public:
    explicit LongRunBound(std::chrono::nanoseconds bound) { boundInForce.store(bound.count()); }
    ~LongRunBound() { boundInForce.store(0); }
    LongRunBound(const LongRunBound&) = delete;
    LongRunBound& operator=(const LongRunBound&) = delete;
};

// A thread that took a packet from a port of value 1, spinning (so always runnable) until it is
// told what to do next. It counts against the value however long it spins, unless given the
// usual bound.
class Runner {
  public:
    // comeBack and waitOnAnotherPort make a second take, whose outcome second() returns. After end
    // and block that value stays zeroed.
    enum class Then { comeBack, end, block, waitOnAnotherPort };

    // The thread outlives the constructor call, so the lambda copies the parameters. It reaches
    // the members through this, so a Runner must stay where it was built.
    Runner(HANDLE port, Then then, HANDLE otherPort,
           std::chrono::nanoseconds bound = std::chrono::hours(1))
        : bound_(bound), thread_(startThread([=] {
              first_ = take(port, 10000);
              // Stored after first_ is complete. tookItsPacket reads first_ only once it has seen
              // this flag, so the two threads do not touch it at the same time.
              took_.store(true);
              while (!go_.load()) {
              }
              switch (then) {
                  case Then::comeBack:
                      second_ = take(port, 10000);
                      break;
                  case Then::end:
                      break;
                  case Then::block:
                      unblock_.wait();
                      break;
                  case Then::waitOnAnotherPort:
                      // Nothing in Runner ends this unbounded wait. The test has to post to the
                      // other port before it can expect ended() to return true.
                      second_ = take(otherPort, INFINITE);
                      break;
              }
              return DWORD{0};
          })) {}
    // Releases the thread from the spin and from the gate, whichever it is in or still has to
    // pass, then waits for it because it uses this object's members.
    ~Runner() {
        go_.store(true);
        unblock_.open();
        if (thread_) WaitForSingleObject(thread_.get(), 10000);
    }

    bool tookItsPacket() {
        return eventually([&] { return took_.load(); }) && first_.ok;
    }
    void go() { go_.store(true); }
    void unblock() { unblock_.open(); }
    bool ended() { return WaitForSingleObject(thread_.get(), 10000) == WAIT_OBJECT_0; }
    // To be read only after ended() has returned true, since the thread writes it without a lock.
    const Taken& second() const { return second_; }

  private:
    // Members are initialised in the order of declaration, so the bound is in force before the
    // thread starts. It is lifted last, after the destructor has waited for the thread.
    LongRunBound bound_;
    Taken first_{}, second_{};
    std::atomic<bool> took_{false}, go_{false};
    platform_test::Gate unblock_;
    // Declared last because starting the thread lets it use the flags, the results and the gate,
    // which must exist by then.
    UniqueHandle thread_;
};

struct RunnerCase {
    const char* name;
    Runner::Then then;
    // True only for comeBack, the one case in which the runner asks this port for a packet again.
    bool runnerTakesTheNext;  // else the waiter does
};

void PrintTo(const RunnerCase& c, std::ostream* out) { *out << c.name; }

class CompletionPortRunner : public ::testing::TestWithParam<RunnerCase> {};

// Value 1: while the thread that took the first packet runs, the second waits, also for a
// waiter; it goes once that thread comes back for more, ends, blocks or turns to another port.
TEST_P(CompletionPortRunner, TheNextPacketWaitsOnlyWhileTheRunningThreadRuns) {
    const RunnerCase& c = GetParam();
    UniqueHandle port = newPort(1), otherPort = newPort(1);
    ASSERT_TRUE(port && otherPort);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    Runner runner(port.get(), c.then, otherPort.get());
    ASSERT_TRUE(runner.tookItsPacket());
    // Key 2 is queued while the runner fills the only place, so from here on the port has a packet
    // that it must hold back.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));

    Taken early{}, late{};
    std::atomic<bool> timedOut{false};
    UniqueHandle waiter(startThread([&] {
        // This wait runs out although a packet is queued, which shows that the value holds back a
        // thread already waiting and not just a new one.
        early = take(port.get(), 50);
        timedOut.store(true);
        late = take(port.get(), INFINITE);
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return timedOut.load(); }));
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, WAIT_TIMEOUT);
    // The waiter has to be back in its second wait before the runner moves, so that with comeBack
    // both could get key 2 and the choice between them is tested.
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));

    runner.go();
    // A runner that comes back gets key 2 ahead of the thread that is already waiting. It then
    // ends and frees the place, and key 3 goes to the waiter.
    if (c.runnerTakesTheNext) {
        ASSERT_TRUE(runner.ended());
        EXPECT_TRUE(runner.second().ok);
        EXPECT_EQ(runner.second().key, 2u);
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 3, nullptr));
    }
    ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.key, c.runnerTakesTheNext ? 3u : 2u);
    // A blocked runner is still blocked: the packet did not wait for it.
    runner.unblock();
    // The runner left the first port by waiting on this one. Key 4 ends that wait and shows that
    // the thread was really there.
    if (c.then == Runner::Then::waitOnAnotherPort) {
        ASSERT_TRUE(PostQueuedCompletionStatus(otherPort.get(), 0, 4, nullptr));
        ASSERT_TRUE(runner.ended());
        EXPECT_EQ(runner.second().key, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Then, CompletionPortRunner,
    ::testing::Values(RunnerCase{"ComesBack", Runner::Then::comeBack, true},
                      RunnerCase{"Ends", Runner::Then::end, false},
                      RunnerCase{"Blocks", Runner::Then::block, false},
                      RunnerCase{"WaitsOnAnotherPort", Runner::Then::waitOnAnotherPort, false}),
    [](const ::testing::TestParamInfo<RunnerCase>& info) { return info.param.name; });

// A wait that may not block still finds a packet whose running thread has blocked.
TEST(CompletionPort, AZeroWaitTakesAQueuedPacketOnceTheRunningThreadBlocks) {
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    Runner runner(port.get(), Runner::Then::block, nullptr);
    ASSERT_TRUE(runner.tookItsPacket());
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    // Refused because the runner still spins: key 2 is queued, but the only place is taken.
    const Taken refused = take(port.get(), 0);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, WAIT_TIMEOUT);

    runner.go();
    Taken taken{};
    // go() only ends the spin, and the runner blocks some time later. Each failed look returns at
    // once and takes nothing, so looking again is harmless.
    EXPECT_TRUE(eventually([&] { return (taken = take(port.get(), 0)).ok; }));
    EXPECT_EQ(taken.key, 2u);
}

// Rounds as under load: a packet goes to the thread that waits last, the next waits behind its
// run, which comes back for it and then waits again. The looks find the run runnable and slow
// down, and the other thread, the one that looks, sleeps on its timer through the rounds,
// unwoken. A run that then blocks as soon as it began is still found, and the packet behind
// it goes to the other thread. The parameter: microseconds between the rounds, within which
// the looker's timer may run out once, twice or not at all. The two threads do the same: a
// look that found one blocked for a moment lets the other run.
class CompletionPortAfterRounds : public ::testing::TestWithParam<int> {};

TEST_P(CompletionPortAfterRounds, ARunThatBlocksAsItBeginsIsFound) {
    constexpr ULONG_PTR kRounds = 5, kBlocks = 2 * kRounds + 1, kLast = kBlocks + 1;
    const std::chrono::microseconds gap(GetParam());
    const LongRunBound bound(std::chrono::hours(1));
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    std::atomic<bool> taken[kLast + 1] = {};
    platform_test::Gate unblock;
    const auto body = [&] {
        for (;;) {
            const Taken packet = take(port.get(), INFINITE);
            if (!packet.ok || packet.key > kLast) return DWORD{1};
            taken[packet.key].store(true);
            if (packet.key == kLast) return DWORD{0};
            if (packet.key == kBlocks) {
                unblock.wait();
                return DWORD{0};
            }
            // The first of a round runs long enough for several looks.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::microseconds(packet.key % 2 == 1 ? 1000 : 200);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    };
    UniqueHandle first(startThread(body)), second(startThread(body));
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 2; }));
    // Without eventually's pause, so that the gap is as given.
    const auto soon = [](const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit) return false;
        }
        return true;
    };
    for (ULONG_PTR key = 1; key < kBlocks; key += 2) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, key, nullptr));
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, key + 1, nullptr));
        ASSERT_TRUE(soon([&] {
            return taken[key + 1].load() && platform::portWaiters(port.get()) == 2;
        })) << "round "
            << key / 2;
        std::this_thread::sleep_for(gap);
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, kBlocks, nullptr));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, kLast, nullptr));
    EXPECT_TRUE(soon([&] { return taken[kLast].load(); }));
    unblock.open();
    EXPECT_EQ(WaitForSingleObject(first.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.get(), 10000), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(Gap, CompletionPortAfterRounds,
                         ::testing::Values(0, 50, 100, 200, 300, 400, 600, 1000, 3000));

// A thread that has held its packet past the bound no longer counts: the next packet goes to
// another thread, and so do the ones after it, each at once, while the first still spins.
TEST(CompletionPort, AThreadThatRunsPastTheBoundLetsEveryLaterPacketGoElsewhere) {
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    // A bound of zero keeps the usual one instead of the default hour, so the spinning runner
    // stops counting after a while.
    Runner runner(port.get(), Runner::Then::comeBack, nullptr, std::chrono::nanoseconds(0));
    ASSERT_TRUE(runner.tookItsPacket());
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));

    constexpr ULONG_PTR kPackets = 500;
    std::vector<ULONG_PTR> keys;
    UniqueHandle waiter(startThread([&] {
        for (;;) {
            const Taken taken = take(port.get(), INFINITE);
            if (!taken.ok || taken.overlapped == kQuit) return DWORD{0};
            keys.push_back(taken.key);
        }
    }));
    // The waiter may have taken key 2 by now or may still be waiting for it. Both are fine, since
    // the later packets queue behind it.
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));
    for (ULONG_PTR key = 3; key < kPackets; ++key) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, key, nullptr));
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 0, kQuit));
    ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    // Key 2 and keys 3 to 499 make 498 packets, which is kPackets - 2, and keys[0] is 2. The quit
    // packet is not stored.
    ASSERT_EQ(keys.size(), kPackets - 2);
    for (ULONG_PTR i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i + 2);

    // A wait that may not block takes a packet without any thread of its own blocking. Each such
    // wait looks once; on a loaded machine a look can find the runner without a processor, so
    // it may take a few.
    for (ULONG_PTR key = kPackets; key < kPackets + 100; ++key) {
        // The waiter has ended, so only the spinning runner could stand in the way of the main
        // thread's own takes.
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, key, nullptr));
        Taken taken{};
        ASSERT_TRUE(eventually([&] {
            taken = take(port.get(), 0);
            return taken.ok;
        }));
        EXPECT_EQ(taken.key, key);
    }

    runner.go();
    // The runner lost its place under the value but not its use of the port: coming back, it still
    // gets a packet.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 7, nullptr));
    ASSERT_TRUE(runner.ended());
    EXPECT_TRUE(runner.second().ok);
}

// A thread in an I/O wait stops counting while it lasts, though it stays runnable: the packet
// behind the value goes at once; once the wait is over the thread counts again.
TEST(CompletionPort, AThreadInAnIoWaitCountsOnlyBeforeAndAfterIt) {
    // With the usual bound the runner could stop counting just by spinning, and the last refusal
    // in this test would not hold.
    const LongRunBound spinnersStayCounted(std::chrono::hours(1));
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    std::atomic<int> phase{0};  // 1: took its packet, 2: in the wait, 3: after it
    std::atomic<bool> leaveWait{false}, end{false};
    UniqueHandle runner(startThread([&] {
        // On failure the phase stays 0, so the test stops at its first wait for a phase.
        if (!take(port.get(), 10000).ok) return DWORD{1};
        phase.store(1);
        {
            // The I/O wait lasts as long as this object. It is destroyed before phase 3 is stored,
            // so a test that sees 3 knows the thread counts again.
            const platform::IoWait wait;
            phase.store(2);
            // Spins instead of sleeping, so that the IoWait alone can have freed the place, not a
            // blocked thread.
            while (!leaveWait.load()) {
            }
        }
        phase.store(3);
        while (!end.load()) {
        }
        return DWORD{0};
    }));
    // Tests for at least 1, because the runner may have moved on to phase 2 before the first look.
    ASSERT_TRUE(eventually([&] { return phase.load() >= 1; }));
    Taken other{};
    std::atomic<bool> otherTook{false};
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    UniqueHandle helper(startThread([&] {
        other = take(port.get(), 10000);
        otherTook.store(true);
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return phase.load() == 2; }));
    ASSERT_TRUE(eventually([&] { return otherTook.load(); }));
    EXPECT_TRUE(other.ok);
    EXPECT_EQ(other.key, 2u);
    // Were the helper still running, the refusal below could be due to it and would say nothing
    // about the runner.
    ASSERT_EQ(WaitForSingleObject(helper.get(), 10000), WAIT_OBJECT_0);  // it ended: uncounted

    leaveWait.store(true);
    ASSERT_TRUE(eventually([&] { return phase.load() == 3; }));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 3, nullptr));
    const Taken behind = take(port.get(), 100);
    EXPECT_FALSE(behind.ok);
    EXPECT_EQ(behind.error, WAIT_TIMEOUT);
    end.store(true);
    ASSERT_EQ(WaitForSingleObject(runner.get(), 10000), WAIT_OBJECT_0);
    // The runner has ended, so its place is free. The wait that timed out before did not use up
    // key 3.
    const Taken after = take(port.get(), 10000);
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.key, 3u);

    // A thread that runs against no port waits uncounted anyway (this one runs against it now).
    UniqueHandle portless(startThread([] {
        const platform::IoWait nothingToLeave;
        return DWORD{0};
    }));
    ASSERT_EQ(WaitForSingleObject(portless.get(), 10000), WAIT_OBJECT_0);
}

// A thread waiting for a lock that running threads hand on (the interpreter lock) still counts,
// though it sleeps: the packet behind the value waits. Once it waits for anything else, the
// packet goes.
TEST(CompletionPort, AThreadInACountedWaitStillCounts) {
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    std::atomic<int> phase{0};  // 1: in the counted wait, 2: in a plain one
    platform_test::Gate leaveCounted, end;
    UniqueHandle runner(startThread([&] {
        if (!take(port.get(), 10000).ok) return DWORD{1};
        {
            const platform::CountedWait forTheLock;
            phase.store(1);
            leaveCounted.wait();
        }
        phase.store(2);
        end.wait();
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    const Taken behind = take(port.get(), 200);
    EXPECT_FALSE(behind.ok);
    EXPECT_EQ(behind.error, WAIT_TIMEOUT);

    leaveCounted.open();
    ASSERT_TRUE(eventually([&] { return phase.load() == 2; }));
    const Taken after = take(port.get(), 10000);
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.key, 2u);
    end.open();
    ASSERT_EQ(WaitForSingleObject(runner.get(), 10000), WAIT_OBJECT_0);

    // A thread that never waited on a port has nothing to count against.
    UniqueHandle portless(startThread([] {
        const platform::CountedWait nothingToCount;
        return DWORD{0};
    }));
    ASSERT_EQ(WaitForSingleObject(portless.get(), 10000), WAIT_OBJECT_0);
}

// A thread that waited past the bound for a lock (a module another request executes) counts
// again once it has the lock and computes: only computing for long drops it from the count.
// Else each such wait let one more thread go, to wait as long behind it.
TEST(CompletionPort, AThreadBackFromALongWaitCountsUntilItHasComputedForLong) {
    using std::chrono::milliseconds;
    constexpr milliseconds kBound(300);
    const LongRunBound bound(kBound);
    UniqueHandle port = newPort(1);
    ASSERT_TRUE(port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    std::mutex moduleLock;
    std::unique_lock<std::mutex> held(moduleLock);
    std::atomic<bool> took{false}, computing{false}, end{false};
    std::atomic<std::chrono::steady_clock::rep> computingSince{0};
    UniqueHandle runner(startThread([&] {
        if (!take(port.get(), 10000).ok) return DWORD{1};
        took.store(true);
        { const std::lock_guard<std::mutex> lock(moduleLock); }
        computingSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
        computing.store(true);
        while (!end.load()) {
        }
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return took.load(); }));
    std::this_thread::sleep_for(kBound + milliseconds(100));
    held.unlock();
    ASSERT_TRUE(eventually([&] { return computing.load(); }));

    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    const Taken behind = take(port.get(), 50);
    const auto computed = std::chrono::steady_clock::now() -
                          std::chrono::steady_clock::time_point(
                              std::chrono::steady_clock::duration(computingSince.load()));
    // A machine that held this thread up for the bound can no longer tell.
    if (computed < kBound) {
        EXPECT_FALSE(behind.ok) << "the packet went while the thread had computed for "
                                << std::chrono::duration_cast<milliseconds>(computed).count()
                                << " ms";
        EXPECT_EQ(behind.error, WAIT_TIMEOUT);
    }
    // Computing on, it stops counting.
    Taken later = behind;
    if (!later.ok) later = take(port.get(), 10000);
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.key, 2u);
    end.store(true);
    ASSERT_EQ(WaitForSingleObject(runner.get(), 10000), WAIT_OBJECT_0);
}

// The waiter that looks at the running threads is released by the close like the others.
TEST(CompletionPort, ClosingReleasesWaitersBehindTheValue) {
    // A plain handle, because the test closes it itself and a UniqueHandle would close it a second
    // time.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
    Runner runner(port, Runner::Then::comeBack, nullptr);
    ASSERT_TRUE(runner.tookItsPacket());
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 2, nullptr));
    std::vector<Taken> results(3);
    std::vector<UniqueHandle> waiters;
    for (Taken& result : results) {
        const size_t before = platform::portWaiters(port);
        // result names an element of the vector, which keeps its size, so the reference stays good
        // after this turn of the loop.
        waiters.emplace_back(startThread([&] {
            result = take(port, INFINITE);
            return DWORD{0};
        }));
        ASSERT_TRUE(eventually([&] { return platform::portWaiters(port) == before + 1; }));
    }
    // Key 2 is still queued here. The waiters must report the close and not receive that packet.
    ASSERT_TRUE(CloseHandle(port));
    for (auto& waiter : waiters) ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    for (const Taken& taken : results) {
        EXPECT_FALSE(taken.ok);
        EXPECT_EQ(taken.error, ERROR_ABANDONED_WAIT_0);
    }
    runner.go();
    ASSERT_TRUE(runner.ended());
    EXPECT_FALSE(runner.second().ok);
    // The runner calls after the close, so it finds an invalid handle, whereas the threads that
    // were already waiting see their wait abandoned.
    EXPECT_EQ(runner.second().error, ERROR_INVALID_HANDLE);
}

TEST(CompletionPort, ClosingThePortReleasesEveryWaiter) {
    constexpr int kWaiters = 32;
    for (DWORD milliseconds : {INFINITE, 60000u}) {
        SCOPED_TRACE(milliseconds);
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
        std::vector<Taken> results(kWaiters);
        std::vector<UniqueHandle> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.emplace_back(startThread([&, w] {
                results[w] = take(port, milliseconds);
                return DWORD{0};
            }));
        }
        ASSERT_TRUE(eventually([&] { return platform::portWaiters(port) == kWaiters; }));
        ASSERT_TRUE(CloseHandle(port));

        for (auto& waiter : waiters) {
            ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
        }
        for (const Taken& taken : results) {
            EXPECT_FALSE(taken.ok);
            EXPECT_EQ(taken.error, ERROR_ABANDONED_WAIT_0);
            EXPECT_EQ(taken.overlapped, nullptr);
        }
    }
}

TEST(CompletionPort, CallsOnAClosedPortFailAtOnce) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    // Leaves a packet in the queue, so the test also shows that a closed port no longer hands out
    // what it held.
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
    ASSERT_TRUE(CloseHandle(port));

    // Run the unbounded wait on a thread so that a hang shows as a failed bounded wait.
    Taken taken{};
    UniqueHandle waiter(startThread([&] {
        taken = take(port, INFINITE);
        return DWORD{0};
    }));
    ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(taken.overlapped, nullptr);

    // The last error belongs to each thread, so the take on the waiter left nothing here. Clearing
    // it shows that the post sets its own.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CompletionPort, TimedWaitEndsWithWaitTimeout) {
    UniqueHandle port = newPort();
    ASSERT_TRUE(port);
    // With 0 the lower bound holds trivially and only the prompt return is tested. With 100 the
    // wait must also last its full time.
    for (DWORD milliseconds : {0u, 100u}) {
        const auto start = std::chrono::steady_clock::now();
        const Taken taken = take(port.get(), milliseconds);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(taken.ok);
        EXPECT_EQ(taken.error, WAIT_TIMEOUT);
        EXPECT_EQ(taken.overlapped, nullptr);
        EXPECT_GE(elapsed, std::chrono::milliseconds(milliseconds));
        // Wide enough for a loaded machine: it is meant to catch a wait that hangs, not to measure
        // precision.
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

TEST(CompletionPort, TimedWaiterTakesAPacketPostedWhileItWaits) {
    UniqueHandle port = newPort();
    ASSERT_TRUE(port);
    Taken taken{};
    UniqueHandle waiter(startThread([&] {
        // Far longer than the 10 seconds the test allows the thread, so a packet noticed only when
        // the time runs out would fail the test.
        taken = take(port.get(), 60000);
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 3, 0x77, kQuit));
    ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(taken.ok);
    EXPECT_EQ(taken.key, 0x77u);
    EXPECT_EQ(taken.overlapped, kQuit);
}

// A packet posted just as a timed wait runs out goes either to that wait or to the next: never
// to both, never lost.
TEST(CompletionPort, APacketPostedAsAWaitRunsOutIsTakenOnce) {
    constexpr int kRounds = 300;
    UniqueHandle port = newPort();
    ASSERT_TRUE(port);
    int timedOut = 0;
    for (int round = 0; round < kRounds; ++round) {
        Taken taken{};
        UniqueHandle waiter(startThread([&] {
            taken = take(port.get(), 1);
            return DWORD{0};
        }));
        // From just before the time-out to just after it.
        std::this_thread::sleep_for(std::chrono::microseconds(600 + 5 * (round % 160)));
        const auto key = static_cast<ULONG_PTR>(round + 1);
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, key, nullptr));
        ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
        if (!taken.ok) {
            ASSERT_EQ(taken.error, WAIT_TIMEOUT);
            ++timedOut;
            taken = take(port.get(), 0);
            ASSERT_TRUE(taken.ok);
        }
        EXPECT_EQ(taken.key, key);
        EXPECT_EQ(take(port.get(), 0).error, WAIT_TIMEOUT);
    }
    RecordProperty("timedOut", timedOut);
}

// A wake that comes late, once its waiter has left with its packet, may reach that thread's
// next wait (the same place on its stack): that wait goes on until a packet comes.
TEST(CompletionPort, ALateWakeDoesNotEndTheNextWait) {
    UniqueHandle port = newPort();
    ASSERT_TRUE(port);
    Taken first{}, second{};
    std::atomic<bool> tookFirst{false}, tookSecond{false};
    UniqueHandle waiter(startThread([&] {
        first = take(port.get(), 20);
        tookFirst.store(true);
        second = take(port.get(), 60000);
        tookSecond.store(true);
        return DWORD{0};
    }));
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));
    {
        const HeldBackWakes heldBack(std::chrono::milliseconds(100));
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
        // The waiter's time ran out meanwhile and it found its packet without the wake.
        EXPECT_TRUE(tookFirst.load());
        EXPECT_EQ(heldBack.wakes(), 1);
    }
    ASSERT_TRUE(eventually([&] { return platform::portWaiters(port.get()) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tookSecond.load());
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 2, nullptr));
    ASSERT_EQ(WaitForSingleObject(waiter.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.key, 1u);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.key, 2u);
}

TEST(CompletionPort, RejectsWhatIsNotANewPortOrNotAPort) {
    UniqueHandle port = newPort();
    ASSERT_TRUE(port);
    // A new port needs INVALID_HANDLE_VALUE as the file and no existing port. Each row breaks one
    // of these two conditions.
    const struct {
        HANDLE file;
        HANDLE existing;
    } creations[] = {
        {nullptr, nullptr},
        {reinterpret_cast<HANDLE>(3), nullptr},
        {INVALID_HANDLE_VALUE, port.get()},
    };
    for (const auto& creation : creations) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateIoCompletionPort(creation.file, creation.existing, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }

    // Gives the loop a real handle of the wrong kind. It stays valid after the thread has ended,
    // until it is closed.
    UniqueHandle thread(startThread([] { return DWORD{0}; }));
    for (HANDLE notAPort : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, thread.get()}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(PostQueuedCompletionStatus(notAPort, 0, 1, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        const Taken taken = take(notAPort, 0);
        EXPECT_FALSE(taken.ok);
        EXPECT_EQ(taken.error, ERROR_INVALID_HANDLE);
        EXPECT_EQ(taken.overlapped, nullptr);
    }
    WaitForSingleObject(thread.get(), INFINITE);
}

}  // namespace

// _ZN8platform12longRunBoundEv is the linker's name of platform::longRunBound(), which the port
// calls and the linker sends here (--wrap): the bound in force, else the product's own. So too
// _ZN8platform7wakeOneEPKSt6atomicIjE, platform::wakeOne(): after the delay in force.
extern "C" {

std::chrono::nanoseconds __real__ZN8platform12longRunBoundEv();

std::chrono::nanoseconds __wrap__ZN8platform12longRunBoundEv() {
    const std::chrono::nanoseconds::rep bound = boundInForce.load();
    return bound > 0 ? std::chrono::nanoseconds(bound) : __real__ZN8platform12longRunBoundEv();
}

void __real__ZN8platform7wakeOneEPKSt6atomicIjE(const std::atomic<std::uint32_t>* word);

void __wrap__ZN8platform7wakeOneEPKSt6atomicIjE(const std::atomic<std::uint32_t>* word) {
    const std::chrono::nanoseconds::rep delay = wakeDelay.load();
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
        wakesMade.fetch_add(1);
    }
    __real__ZN8platform7wakeOneEPKSt6atomicIjE(word);
}

}  // extern "C"
