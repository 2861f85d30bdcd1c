// The events a Logger writes, read back from the file the Linux event log appends them to
// (QUORIL_EVENT_LOG).
#include "diagnostics/logger.h"
#include "platform/host_settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quoril {
namespace {

// Points the event log at a fresh file for one test and reads back its lines.
class EventLogFile {
  public:
    // mkstemp creates the file empty, so a test whose logger writes nothing reads back no lines.
    // The descriptor is closed at once because only the name is needed.
    EventLogFile() {
        char path[] = "/tmp/quoril-events-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        path_ = path;
        setenv(host_settings::kEventLog, path_.c_str(), 1);
    }
    // Removes the variable and does not bring back an earlier value. Threads that log must be
    // joined before this runs.
    ~EventLogFile() {
        unsetenv(host_settings::kEventLog);
        unlink(path_.c_str());
    }
    // A copy's destructor would unlink the file while the first object is still reading it.
    EventLogFile(const EventLogFile&) = delete;
    EventLogFile& operator=(const EventLogFile&) = delete;

    // An empty line counts as an entry, so a stray line break in the log changes the size that the
    // tests compare.
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

  private:
    std::string path_;
};

// The string value of a key in one JSON line (the texts used here need no unescaping).
std::string field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "<missing>";
    // Skips the quoted key and its colon: for "type" that is 4 + 3 characters. If no quote
    // follows, at + 1 wraps to 0 and the next search can still succeed, so both positions are
    // tested.
    at = line.find('"', at + key.size() + 3);
    const size_t end = line.find('"', at + 1);
    if (at == std::string::npos || end == std::string::npos) return "<malformed>";
    return line.substr(at + 1, end - at - 1);
}

TEST(Logger, EachEventLandsAsOneLineUpToTheFirstNul) {
    struct Event {
        std::string message;
        const char* written;
    };
    // The explicit length 12 (6 + 1 + 5) carries the NUL and the text after it into the string.
    // The empty message must still give a line.
    const std::vector<Event> events = {
        {"Script /app.py failed", "Script /app.py failed"},
        {std::string("before\0after", 12), "before"},
        {"", ""},
    };
    const EventLogFile log;
    const std::shared_ptr<Logger> logger = getLogger(kEventSource);
    for (const Event& event : events) logger->reportError(event.message);

    const std::vector<std::string> lines = log.lines();
    // Fatal, because the loop below indexes lines by event.
    ASSERT_EQ(lines.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(field(lines[i], "source"), "quoril");
        EXPECT_EQ(field(lines[i], "type"), "error");
        EXPECT_EQ(field(lines[i], "message"), events[i].written);
    }
}

TEST(Logger, EventsFromManyThreadsNeverShareALine) {
    constexpr int kThreads = 8;
    constexpr int kEventsEach = 50;
    const EventLogFile log;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::shared_ptr<Logger> logger = getLogger(kEventSource);
            for (int i = 0; i < kEventsEach; ++i) {
                logger->reportError("thread " + std::to_string(t) + " event " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kEventsEach, false));
    const std::vector<std::string> lines = log.lines();
    // 8 * 50 = 400 lines, each in range and none seen twice, means that every event arrived
    // exactly once.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEventsEach));
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(sscanf(field(line, "message").c_str(), "thread %d event %d", &t, &i), 2) << line;
        // Must come before seen is indexed, as a garbled line could give any numbers.
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEventsEach) << line;
        EXPECT_FALSE(seen[t][i]) << line;
        seen[t][i] = true;
    }
}

TEST(Logger, WithoutAnEventSourceWritesNothing) {
    const EventLogFile log;
    Logger logger("quoril-test-unregistered");
    // This Logger is built directly, not through getLogger, so the shared one keeps its source.
    // The handle is given back before the pointer to it is cleared.
    DeregisterEventSource(logger.eventSource);
    logger.eventSource = nullptr;  // as a failed registration leaves it
    logger.reportError("lost");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quoril
