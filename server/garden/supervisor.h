// The master of a web garden: it holds the listening sockets, forks the worker processes that
// load the extension, replaces those that die, and recycles them on SIGHUP or when they ask.
// It never loads the extension itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/options.h"
#include "garden/garden_stats.h"
#include "garden/source_watcher.h"
#include "garden/status_endpoint.h"

namespace quoril::server {

// What a freshly forked worker gets.
struct WorkerStart {
    unsigned slot = 0;
    int channel = -1;  // write end of its pipe to the master (see WorkerChannel)
    int cell = -1;     // its counters in the garden's statistics (none: -1)
};

class Supervisor {
  public:
    struct Hooks {
        std::function<void()> beforeFork;             // flush, let Asio prepare for fork
        std::function<void()> afterFork;              // in the master
        std::function<void(unsigned slot)> inWorker;  // in the new worker, before run() returns
        std::function<void()> closeListeners;         // in the master, on SIGTERM/SIGINT
        // A slot waits to be restarted / is about to be: its own sockets are set aside / back.
        std::function<void(unsigned slot)> suspendSlot;
        std::function<bool(unsigned slot)> resumeSlot;
        std::function<void()> reopenLogs;  // SIGUSR1 and SIGHUP, before workers hear of it
        std::function<void()> reloading;   // SIGHUP
        std::function<void()> reloaded;    // every worker a SIGHUP started is ready
        // The serving line, once the first workers are ready; gets the extension's description.
        std::function<void(const std::string&)> serving;
    };

    Supervisor(unsigned processes, Millis shutdownTimeout, Hooks hooks);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // In the master: runs until shutdown and returns the exit status (nullopt never). In each
    // worker: returns its WorkerStart right after the fork.
    struct Outcome {
        std::optional<WorkerStart> worker;
        int exitStatus = 0;
    };
    Outcome run();

    // --reload: a change it reports is taken as a SIGHUP. Set before run().
    void watchSources(SourceWatcher* watcher) { sources_ = watcher; }
    // Each worker counts into a cell of `stats`; the master serves them on `endpoint`.
    void countInto(GardenStats* stats, StatusEndpoint* endpoint) {
        stats_ = stats;
        status_ = endpoint;
    }

    // How long to wait before restarting a slot whose workers died quickly `quickDeaths` times in
    // a row (0 for the first one).
    static Millis restartDelay(unsigned quickDeaths);

  private:
    using Clock = std::chrono::steady_clock;
    // The first wait before a slot is started again: after a quick death in a row, or a
    // worker that could not be forked.
    static constexpr Millis kFirstRestartDelay{500};
    enum class State { Starting, Serving, Draining };
    struct Worker {
        pid_t pid = -1;
        unsigned slot = 0;
        int channel = -1;  // read end
        int cell = -1;     // its counters
        std::string input;
        State state = State::Starting;
        Clock::time_point started;
        pid_t replaces = -1;     // the worker it takes over from, once ready
        bool reload = false;     // started by SIGHUP
        bool replacing = false;  // a successor is on its way
        std::optional<Clock::time_point> killAt;
        std::string importFailure;     // the traceback of an app it could not import
        bool served = false;           // it took a request
        bool stoppedStarting = false;  // told to stop before it was ready: SIGTERM ends it
    };
    struct Slot {
        unsigned quickDeaths = 0;
        bool suspended = false;
        std::optional<Clock::time_point> restartAt;
    };

    bool spawn(unsigned slot, pid_t replaces);  // false in the new worker
    void onSignal(int signal);
    // SIGHUP: new workers for the serving ones, which retire once their successors are ready.
    void reload(const std::string& why);
    void onLine(Worker& worker, const std::string& line);
    void reapChildren();
    void onDeath(Worker worker, int status);
    void beginShutdown();
    void retire(Worker& worker);
    Worker* find(pid_t pid);
    void becomeWorker(unsigned slot, int channel, int cell);

    unsigned processes_;
    Millis shutdownTimeout_;
    Hooks hooks_;
    int signals_ = -1;  // signalfd
    std::vector<Worker> workers_;
    std::vector<Slot> slots_;
    bool announced_ = false;
    bool shuttingDown_ = false;
    bool cutOff_ = false;
    bool appUnimportable_ = false;  // the first workers could not import the app
    unsigned stopSignals_ = 0;
    unsigned reloadPending_ = 0;  // workers of a SIGHUP not ready yet
    std::optional<WorkerStart> child_;
    SourceWatcher* sources_ = nullptr;
    GardenStats* stats_ = nullptr;
    StatusEndpoint* status_ = nullptr;
};

}  // namespace quoril::server
