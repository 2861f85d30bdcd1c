#include "garden/worker_process.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

namespace quoril::server {

WorkerChannel::~WorkerChannel() {
    if (fd_ >= 0) ::close(fd_);
}

void WorkerChannel::ready(const std::string& description) { send("ready " + description); }

void WorkerChannel::retire(const std::string& reason) {
    if (retired_.exchange(true)) return;
    send("retire " + reason);
}

void WorkerChannel::importFailed(const std::string& text) {
    send("import-failed " + escapeLine(text));
}

std::string escapeLine(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c != '\r') {
            line += c;
        }
    }
    return line;
}

std::string unescapeLine(const std::string& line) {
    std::string text;
    text.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            text += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else {
            text += line[i];
        }
    }
    return text;
}

void WorkerChannel::send(std::string line) {
    if (fd_ < 0) return;
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    line.push_back('\n');
    // Short lines on a pipe go in one piece; the master reads them whole.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the master is gone: it cannot be told
        done += static_cast<std::size_t>(n);
    }
}

RequestBudget::RequestBudget(std::uint64_t limit, std::uint64_t seed) : limit_(limit) {
    if (limit_ == 0) return;
    std::mt19937_64 random(seed);
    limit_ += std::uniform_int_distribution<std::uint64_t>(0, limit_ / 8)(random);
}

void scheduleAsBatch() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    // Every thread already there (a sanitizer's, a preloaded library's, this one); the ones
    // started later inherit the class from the thread that starts them.
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), &::closedir);
    if (!tasks) {
        ::sched_setscheduler(0, SCHED_BATCH, &parameters);
        return;
    }
    while (const dirent* entry = ::readdir(tasks.get())) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && tid > 0)
            ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_BATCH, &parameters);
    }
}

}  // namespace quoril::server
