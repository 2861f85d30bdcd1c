/*
 * Sends a worker's messages to the master as lines on a pipe, sets the request count at which it
 * asks to be recycled, and moves its threads to batch scheduling. Each message goes through
 * send(), which keeps it to a single line, so text whose line breaks matter is escaped first and
 * can be restored with unescapeLine(). A failed write is dropped without a report to the caller.
 */
#include "garden/worker_process.h"
#include "garden/own_threads.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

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
        // Taking escapes in pairs from the left keeps an escaped backslash followed by "n" from
        // turning into a line break. A lone backslash at the end is kept.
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
    // The master would take a line break inside a message for the end of it.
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
    // A limit of 1000 gains 0 to 125; one below 8 gains nothing, as the division gives 0.
    limit_ += std::uniform_int_distribution<std::uint64_t>(0, limit_ / 8)(random);
}

void scheduleAsBatch() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    // Every thread already there; the ones started later inherit the class from the thread that
    // starts them.
    const std::vector<pid_t> threads = ownThreads();
    // Without a list, only the calling thread is moved: that is what pid 0 means.
    if (threads.empty()) {
        ::sched_setscheduler(0, SCHED_BATCH, &parameters);
        return;
    }
    for (const pid_t tid : threads) ::sched_setscheduler(tid, SCHED_BATCH, &parameters);
}

}  // namespace quoril::server
