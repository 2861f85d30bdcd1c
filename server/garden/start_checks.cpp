/*
 * Raises the descriptor limit, counts the usable processors and tries to open the event log; the
 * three functions share no state.
 */
#include "garden/start_checks.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "http/unique_fd.h"

namespace quoril::server {

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

unsigned usableCpus() {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
    // Reached when the affinity cannot be read. hardware_concurrency may return 0 when it does not
    // know, hence the minimum of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

bool eventLogWritable(const std::string& path, std::string& error) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (file) return true;
    // strerror comes before the folder check, which could change errno.
    error = "cannot write the event log " + path + ": " + std::strerror(errno);
    std::error_code ec;
    // A bare file name has an empty parent, meaning the current folder, so no hint is added.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec))
        error += " (the folder " + folder.string() + " does not exist)";
    return false;
}

}  // namespace quoril::server
