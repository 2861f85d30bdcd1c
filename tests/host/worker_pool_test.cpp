#include "host/worker_pool.h"

#include "deletion_trace.h"
#include "platform/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quoril {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::DeleteRecord;
using test::expectDeleteOnThisThread;

// Bound for waits that only fail when the pool is wrong.
constexpr auto kPatience = std::chrono::seconds(30);

LPOVERLAPPED const kQuitOverlapped = reinterpret_cast<LPOVERLAPPED>(static_cast<ULONG_PTR>(-1));

template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = steady_clock::now() + kPatience;
    while (!predicate()) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Procedures arrive at the gate and stay there until the test opens it.
class Gate {
  public:
    void arriveAndHold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Opens the gate when it goes, so that a failed assertion never leaves workers held.
class GateOpener {
  public:
    explicit GateOpener(Gate& gate) : gate_(gate) {}
    ~GateOpener() { gate_.open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

  private:
    Gate& gate_;
};

// What one run of an item left behind: where it ran and where the pool freed it.
struct RunRecord {
    WorkItem* item = nullptr;
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    DWORD ranOnId = 0;
    DeleteRecord deletion;
    Gate* gate = nullptr;  // held there when set
};

DWORD recordRun(LPVOID argument) {
    RunRecord& record = *static_cast<RunRecord*>(argument);
    record.ranOn = std::this_thread::get_id();
    record.ranOnId = GetCurrentThreadId();
    record.runs.fetch_add(1);
    if (record.gate != nullptr) record.gate->arriveAndHold();
    expectDeleteOnThisThread(record.item, &record.deletion);
    return 0;
}

WorkItem* itemFor(RunRecord& record) {
    record.item = new WorkItem;
    record.item->procedure = &recordRun;
    record.item->argument = &record;
    return record.item;
}

DWORD holdAtGate(LPVOID gate) {
    static_cast<Gate*>(gate)->arriveAndHold();
    return 0;
}

void postHeldItems(const WorkerPool& pool, Gate& gate, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        auto* item = new WorkItem;
        item->procedure = &holdAtGate;
        item->argument = &gate;
        ASSERT_TRUE(pool.post(item));
    }
}

int endedWorkers(const WorkerPool& pool) {
    int ended = 0;
    for (DWORD i = 0; i < pool.count(); ++i) {
        if (WaitForSingleObject(pool.threads()[i], 0) == WAIT_OBJECT_0) ++ended;
    }
    return ended;
}

#ifdef _WIN32

// Windows tells only libraries that a thread ends; the thread's own handle, opened while it still
// runs, is signalled once the thread has ended.
class ThreadEnds {
  public:
    static ThreadEnds& watch() {
        static ThreadEnds ends;
        return ends;
    }
    ~ThreadEnds() {
        for (const auto& thread : threads_) CloseHandle(thread.second);
    }
    // Call while the thread still runs.
    void follow(DWORD threadId) { threads_[threadId] = OpenThread(SYNCHRONIZE, FALSE, threadId); }
    bool waitFor(DWORD threadId) {
        const auto thread = threads_.find(threadId);
        return thread != threads_.end() && thread->second != nullptr &&
               WaitForSingleObject(thread->second, kPatienceMs) == WAIT_OBJECT_0;
    }

  private:
    static constexpr DWORD kPatienceMs = 30000;
    ThreadEnds() = default;
    std::map<DWORD, HANDLE> threads_;
};

// Wine's CloseHandle on a completion port leaves the threads waiting on it blocked (Windows fails
// their wait). Wine's ntdll alone exports wine_get_version.
bool runningOnWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

// Thread ends as the module notifications report them, after the thread routine has returned.
class ThreadEnds {
  public:
    static ThreadEnds& watch() {
        static ThreadEnds ends;
        return ends;
    }
    // Every thread started after watch() is followed already.
    void follow(DWORD) {}
    bool waitFor(DWORD threadId) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ended_.count(threadId) != 0; });
    }

  private:
    ThreadEnds() { platform::attachModule(&ThreadEnds::dllMain); }

    static BOOL WINAPI dllMain(HINSTANCE, DWORD reason, LPVOID) {
        if (reason == DLL_THREAD_DETACH) {
            ThreadEnds& ends = watch();
            std::lock_guard<std::mutex> lock(ends.mutex_);
            ends.ended_.insert(GetCurrentThreadId());
            ends.changed_.notify_all();
        }
        return TRUE;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<DWORD> ended_;
};

bool runningOnWine() { return false; }

#endif  // _WIN32

TEST(WorkerPool, EveryItemPostedBeforeTheShutdownRunsOnceAndIsFreedByItsWorker) {
    constexpr int kPosters = 4;
    constexpr int kItemsEach = 500;
    std::vector<RunRecord> records(kPosters * kItemsEach);
    {
        WorkerPool pool;
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = p * kItemsEach; i < (p + 1) * kItemsEach; ++i) {
                    EXPECT_TRUE(pool.post(itemFor(records[i])));
                }
            });
        }
        for (std::thread& poster : posters) poster.join();
    }  // the shutdown follows the last post at once
    for (size_t i = 0; i < records.size(); ++i) {
        const RunRecord& record = records[i];
        ASSERT_EQ(record.runs.load(), 1) << "item " << i;
        ASSERT_EQ(record.deletion.count.load(), 1) << "item " << i;
        ASSERT_EQ(record.deletion.thread, record.ranOn) << "item " << i;
        ASSERT_NE(record.ranOn, std::this_thread::get_id()) << "item " << i;
    }
}

struct PacketCase {
    const char* name;
    ULONG_PTR key;  // kDecoyKey: the address of an item that must not run
    LPOVERLAPPED overlapped;
    DWORD packets;
    int workersEnded;
};

constexpr ULONG_PTR kDecoyKey = 1;

void PrintTo(const PacketCase& packet, std::ostream* out) { *out << packet.name; }

class WorkerPoolPacket : public ::testing::TestWithParam<PacketCase> {};

// The packets go first; then one held item per worker shows how many workers are left.
TEST_P(WorkerPoolPacket, EndsExactlyTheWorkersItShould) {
    const PacketCase& packet = GetParam();
    RunRecord decoyRecord;
    std::unique_ptr<WorkItem> decoy(itemFor(decoyRecord));
    const ULONG_PTR key = packet.key == kDecoyKey ? reinterpret_cast<ULONG_PTR>(decoy.get()) : 0;
    Gate gate;
    const int running = static_cast<int>(WorkerPool::kWorkerCount) - packet.workersEnded;
    {
        WorkerPool pool;
        const GateOpener opener(gate);
        for (DWORD i = 0; i < packet.packets; ++i) {
            ASSERT_TRUE(PostQueuedCompletionStatus(pool.port(), 0, key, packet.overlapped));
        }
        postHeldItems(pool, gate, WorkerPool::kWorkerCount);
        ASSERT_TRUE(gate.waitForArrivals(running));
        ASSERT_TRUE(eventually([&] { return endedWorkers(pool) >= packet.workersEnded; }));
        // Every live worker holds an item now, so these counts are final.
        EXPECT_EQ(endedWorkers(pool), packet.workersEnded);
        EXPECT_EQ(gate.arrived(), running);
    }
    EXPECT_EQ(decoyRecord.runs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, WorkerPoolPacket,
    ::testing::Values(PacketCase{"KeyZeroIsIgnored", 0, nullptr, WorkerPool::kWorkerCount, 0},
                      PacketCase{"QuitEndsOneWorker", 0, kQuitOverlapped, 1, 1},
                      PacketCase{"QuitKeyIsNotLookedAt", kDecoyKey, kQuitOverlapped, 1, 1}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(WorkerPool, StartsItsWorkersAndAnIdleShutdownReturnsWellBeforeTheLimit) {
    auto pool = std::make_unique<WorkerPool>();
    EXPECT_EQ(pool->count(), 255u);
    EXPECT_NE(pool->port(), nullptr);
    EXPECT_TRUE(std::all_of(pool->threads(), pool->threads() + pool->count(),
                            [](HANDLE thread) { return thread != nullptr; }));
    const auto start = steady_clock::now();
    pool.reset();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WorkerPool, ShutdownWithAStuckWorkerReturnsAtTheLimitAndTheWorkerLaterEndsCleanly) {
    ThreadEnds& ends = ThreadEnds::watch();
    constexpr DWORD kLimitMs = 300;
    Gate gate;
    RunRecord stuck;
    stuck.gate = &gate;
    auto pool = std::make_unique<WorkerPool>(kLimitMs);
    GateOpener opener(gate);
    ASSERT_TRUE(pool->post(itemFor(stuck)));
    ASSERT_TRUE(gate.waitForArrivals(1));
    ends.follow(stuck.ranOnId);

    const auto start = steady_clock::now();
    pool.reset();  // the shutdown, then the pool object is freed
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(kLimitMs));
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    gate.open();
    ASSERT_TRUE(ends.waitFor(stuck.ranOnId));
    EXPECT_EQ(stuck.runs.load(), 1);
    EXPECT_EQ(stuck.deletion.count.load(), 1);
    EXPECT_EQ(stuck.deletion.thread, stuck.ranOn);
}

// The port lets one worker run at a time; one that blocks must not hold back the next item.
TEST(WorkerPool, AWorkerThatBlocksLetsTheNextItemRun) {
    Gate gate;
    RunRecord held, next;
    held.gate = &gate;
    WorkerPool pool;
    const GateOpener opener(gate);
    ASSERT_TRUE(pool.post(itemFor(held)));
    ASSERT_TRUE(gate.waitForArrivals(1));
    ASSERT_TRUE(pool.post(itemFor(next)));
    EXPECT_TRUE(eventually([&] { return next.deletion.count.load() == 1; }));
    EXPECT_EQ(held.deletion.count.load(), 0);
}

TEST(WorkerPool, ClosingThePortEndsTheWaitingWorkers) {
    if (runningOnWine()) {
        GTEST_SKIP() << "Wine does not wake the threads waiting on a completion port it closes";
    }
    WorkerPool pool;
    RunRecord first;
    ASSERT_TRUE(pool.post(itemFor(first)));
    ASSERT_TRUE(eventually([&] { return first.deletion.count.load() == 1; }));

    pool.closePort();
    EXPECT_EQ(pool.port(), nullptr);
    EXPECT_TRUE(eventually([&] { return endedWorkers(pool) == 255; }));
}

DWORD throwFromProcedure(LPVOID argument) {
    RunRecord& record = *static_cast<RunRecord*>(argument);
    record.deletion.announce = "item freed\n";
    expectDeleteOnThisThread(record.item, &record.deletion);
    throw std::runtime_error("escaped the procedure");
}

#ifdef _WIN32
// Rethrown past the thread's first frame, the exception ends the process through the system's
// unhandled-exception path, which prints no terminate message of the C++ run-time.
constexpr const char* kDiedOfTheException = "item freed";
#else
constexpr const char* kDiedOfTheException = "item freed.*escaped the procedure";
#endif

TEST(WorkerPoolDeathTest, AnExceptionEscapingAProcedureFreesTheItemAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RunRecord record;
            WorkerPool pool;
            record.item = new WorkItem;
            record.item->procedure = &throwFromProcedure;
            record.item->argument = &record;
            pool.post(record.item);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        kDiedOfTheException);
}

}  // namespace
}  // namespace quoril
