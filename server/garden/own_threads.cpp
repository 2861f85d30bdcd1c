/*
 * Lists the calling process's threads from the entry names of /proc/self/task.
 */
#include "garden/own_threads.h"

#include <dirent.h>

#include <cstdlib>
#include <memory>

namespace quoril::server {

std::vector<pid_t> ownThreads() {
    std::vector<pid_t> threads;
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
    if (!tasks) return threads;
    while (const dirent* entry = ::readdir(tasks.get())) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        // Only a name that is wholly a positive number counts; "." and ".." contain no digits and
        // are skipped here.
        if (end != entry->d_name && *end == '\0' && tid > 0)
            threads.push_back(static_cast<pid_t>(tid));
    }
    return threads;
}

}  // namespace quoril::server
