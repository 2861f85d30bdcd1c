#include "garden/cpu_share.h"
#include "garden/own_threads.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace quoril::server {

cpu_set_t cpuShare(const cpu_set_t& allowed, unsigned slot, unsigned workers) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    cpu_set_t share;
    CPU_ZERO(&share);
    if (cpus.empty() || workers == 0) return share;
    const std::size_t count = cpus.size();
    if (workers >= count) {
        CPU_SET(cpus[slot % count], &share);
        return share;
    }
    // Neighbouring numbers are most often neighbouring cores (a shared cache).
    const std::size_t first = count * slot / workers;
    const std::size_t end = count * (slot + 1) / workers;
    for (std::size_t i = first; i < end; ++i) CPU_SET(cpus[i], &share);
    return share;
}

bool keepToCpuShare(unsigned slot, unsigned workers, std::string& error) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        error = std::string("--cpu-affinity: ") + std::strerror(errno);
        return false;
    }
    const cpu_set_t share = cpuShare(allowed, slot, workers);
    // Every thread already there; the ones started later inherit it from the thread that starts
    // them.
    std::vector<pid_t> threads = ownThreads();
    if (threads.empty()) threads.push_back(0);
    for (const pid_t tid : threads) {
        // A thread that ended meanwhile needs nothing.
        if (::sched_setaffinity(tid, sizeof share, &share) != 0 && errno != ESRCH) {
            error = std::string("--cpu-affinity: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace quoril::server
