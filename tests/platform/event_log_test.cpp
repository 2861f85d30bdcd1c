// The event log's file sink: one JSON object per line, read back with Python's json module.
#include "platform_test_support.h"
#include "platform/host_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform_test::startThread;
using platform_test::TempDir;
using platform_test::UniqueHandle;

// Prints type|source|message per line (source and message as UTF-8 hex), or BAD and fails.
const char kReader[] = R"(import datetime, json, re, sys
TIME = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
data = open(sys.argv[1], 'rb').read()
if data and not data.endswith(b'\n'):
    print('BAD unterminated last line'); sys.exit(1)
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
for number, raw in enumerate(data.split(b'\n')[:-1]):
    try:
        event = json.loads(raw.decode('utf-8'))
    except Exception as error:
        print('BAD line', number, error); sys.exit(1)
    if list(event) != ['time', 'source', 'type', 'message'] or not TIME.match(event['time']):
        print('BAD fields on line', number); sys.exit(1)
    when = datetime.datetime.strptime(event['time'], '%Y-%m-%dT%H:%M:%S.%fZ')
    if abs((when - now).total_seconds()) > 600:
        print('BAD time on line', number, event['time']); sys.exit(1)
    print('%s|%s|%s' % (event['type'], event['source'].encode('utf-8').hex(),
                        event['message'].encode('utf-8').hex()))
)";

// One event as the reader script printed it, with the hex undone. The time is not carried over,
// because the script itself checks its format and that it lies within 600 seconds of now.
struct Event {
    std::string type;
    std::string source;
    std::string message;  // UTF-8
};

// Takes two digits at a time, so "c3bf" gives the bytes 0xc3 0xbf and an empty string gives an
// empty one. Hex is what lets a message hold '|' or a line feed without upsetting the split into
// lines and fields in events().
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Gives each test its own directory, a log path published through the environment, and a
// registered source. Nothing here creates the log file, so a test can take its absence as proof
// that nothing was written.
class EventLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty directory path, log_ would become plain "events.log" in the working
        // directory, so set-up stops here.
        ASSERT_FALSE(dir_.path().empty());
        log_ = dir_.path() / "events.log";
        setenv(quoril::host_settings::kEventLog, log_.c_str(), 1);
        source_ = RegisterEventSourceA(nullptr, "quoril-test");
        ASSERT_NE(source_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, and then source_ may still be
        // null.
        if (source_) DeregisterEventSource(source_);
        unsetenv(quoril::host_settings::kEventLog);
    }

    // The count comes from the vector, so an empty list reports an event with no strings. Only
    // pointers are passed on, so the texts must stay alive until the call returns.
    BOOL report(std::vector<const char*> strings, WORD type = EVENTLOG_ERROR_TYPE) {
        return ReportEventA(source_, type, 0, 0, nullptr, static_cast<WORD>(strings.size()), 0,
                            strings.data(), nullptr);
    }

    // The events in the log, each checked to be one well-formed JSON object on its own line.
    std::vector<Event> events() {
        const std::filesystem::path script = dir_.path() / "read_events.py";
        // The temporary stream is closed at the end of this statement, so the whole script is on
        // disk before Python opens it.
        std::ofstream(script) << kReader;
        const std::string command =
            std::string(QUORIL_TEST_PYTHON) + " " + script.string() + " " + log_.string();
        std::vector<Event> result;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot run " << command;
            return result;
        }
        std::string output;
        char chunk[4096];
        // The pipe is drained before pclose: the concurrency test alone prints several megabytes
        // of hex, and the script would block on a full pipe if nobody read it.
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
        const int status = pclose(pipe);
        // The script exits with 1 after printing a BAD line, and Python also exits non-zero when
        // the log cannot be opened, so calling events() without a log file fails the test. This is
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            // For "error|7175|78" the bars are at 5 and 10. An empty message leaves the second bar
            // last, and substr at the very end of the line then gives an empty string.
            const size_t first = line.find('|'), second = line.find('|', first + 1);
            if (first == std::string::npos || second == std::string::npos) {
                ADD_FAILURE() << line;
                continue;
            }
            result.push_back({line.substr(0, first),
                              fromHex(line.substr(first + 1, second - first - 1)),
                              fromHex(line.substr(second + 1))});
        }
        return result;
    }

    TempDir dir_;
    std::filesystem::path log_;
    HANDLE source_ = nullptr;
};

TEST_F(EventLog, WritesOneJsonLinePerEventWithItsTypeAndSource) {
    const struct {
        WORD type;
        const char* name;
    } types[] = {
        {EVENTLOG_ERROR_TYPE, "error"},
        {EVENTLOG_WARNING_TYPE, "warning"},
        {EVENTLOG_INFORMATION_TYPE, "information"},
        {EVENTLOG_SUCCESS, "success"},
    };
    // The type's name doubles as the message, so comparing row by row below also checks that
    // events are stored in the order they were reported.
    for (const auto& type : types) ASSERT_TRUE(report({type.name}, type.type));

    const std::vector<Event> logged = events();
    // Has to be fatal: the loop indexes types by the number of logged events, and more than four
    // would run past the table.
    ASSERT_EQ(logged.size(), 4u);
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].type, types[i].name);
        EXPECT_EQ(logged[i].source, "quoril-test");
        EXPECT_EQ(logged[i].message, types[i].name);
    }
}

// Well-formed sequences pass through unchanged, while a malformed one is converted byte by byte. A
// byte from 0x80 up becomes two bytes, 0xc0 | b >> 6 and 0x80 | b & 0x3f, so 0xff is logged as c3
// bf. In "cut \xe2\x82x" the two stray bytes become c3 a2 and c2 82, and the x that broke the
// sequence off stays an x.
TEST_F(EventLog, MessagesAreEscapedAndAlwaysValidUtf8) {
    const struct {
        // A std::string and not a char pointer, so that one row can hold a NUL in the middle: 15
        // characters, the NUL and "hidden" make its 22 bytes.
        std::string reported;
        std::string logged;  // as UTF-8
    } cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {"controls \x01\b\f\n\r\t\x1f\x7f end", "controls \x01\b\f\n\r\t\x1f\x7f end"},
        {std::string("ends at the NUL\0hidden", 22), "ends at the NUL"},
        {"valid: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "valid: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // Each byte of a malformed sequence stands for the latin-1 character of that value.
        {"lone \xff", "lone \xc3\xbf"},
        {"cut \xc3", "cut \xc3\x83"},
        {"cut \xe2\x82x", "cut \xc3\xa2\xc2\x82x"},
        {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
        {"too high \xf4\x90\x80\x80", "too high \xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"stray \x80 continuation", "stray \xc2\x80 continuation"},
    };
    // c_str() passes no length, so the text ends at its first NUL and "hidden" must not turn up in
    // the log.
    for (const auto& c : cases) ASSERT_TRUE(report({c.reported.c_str()}));

    // No raw control byte may reach the file: the reader's strict JSON would refuse it.
    const std::vector<Event> logged = events();
    ASSERT_EQ(logged.size(), std::size(cases));
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i].message, cases[i].logged) << i;
}

TEST_F(EventLog, SeveralStringsAreJoinedByLineFeeds) {
    ASSERT_TRUE(report({"first", "second", "third"}));
    // No strings at all is still a valid event: it gets its own line with an empty message.
    ASSERT_TRUE(report({}));
    const std::vector<Event> logged = events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "first\nsecond\nthird");
    EXPECT_EQ(logged[1].message, "");
}

TEST_F(EventLog, TheSourceNameIsEscapedToo) {
    // The name has a quote, a line feed and a malformed byte, so it needs both the JSON escaping
    // and the latin-1 conversion that messages get.
    HANDLE odd = RegisterEventSourceA(nullptr, "odd \"name\"\n\xff");
    ASSERT_NE(odd, nullptr);
    const char* strings[] = {"x"};
    // Called directly because report() is tied to the fixture's source_.
    ASSERT_TRUE(ReportEventA(odd, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_TRUE(DeregisterEventSource(odd));
    const std::vector<Event> logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].source, "odd \"name\"\n\xc3\xbf");
}

// All threads report through the one handle source_ into the one file, which must end up with 16 *
// 200 = 3200 whole lines.
TEST_F(EventLog, ConcurrentEventsNeverInterleave) {
    constexpr int kThreads = 16, kEvents = 200;
    std::vector<UniqueHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread starts. The
        // threads also use the fixture through this, so they must be waited for before the test
        // ends.
        threads.emplace_back(startThread([this, t] {
            // Long enough that a split write would show as a broken line.
            const std::string padding(600, static_cast<char>('a' + t));
            // Failures are counted here and returned as the exit code, which leaves the checking
            // to the main thread.
            DWORD failures = 0;
            for (int e = 0; e < kEvents; ++e) {
                const std::string message =
                    std::to_string(t) + " " + std::to_string(e) + " \"" + padding + "\"";
                if (!report({message.c_str()})) ++failures;
            }
            return failures;
        }));
        ASSERT_TRUE(threads.back());
    }
    for (auto& thread : threads) {
        ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
        // Starts at 1 so that a GetExitCodeThread that fails and stores nothing shows up as a
        // failure.
        DWORD failures = 1;
        GetExitCodeThread(thread.get(), &failures);
        EXPECT_EQ(failures, 0u);
    }

    const std::vector<Event> logged = events();
    ASSERT_EQ(logged.size(), static_cast<size_t>(kThreads * kEvents));
    // The log has 3200 lines, so 3200 different pairs mean that every event was written exactly
    // once.
    std::set<std::pair<int, int>> seen;
    for (const Event& event : logged) {
        int t = -1, e = -1;
        std::istringstream(event.message) >> t >> e;
        // The range check comes first because t is used below to rebuild the padding letter.
        // Comparing the whole message is what catches text from another thread mixed into it.
        ASSERT_TRUE(t >= 0 && t < kThreads && e >= 0 && e < kEvents) << event.message;
        EXPECT_EQ(event.message, std::to_string(t) + " " + std::to_string(e) + " \"" +
                                     std::string(600, static_cast<char>('a' + t)) + "\"");
        seen.insert({t, e});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEvents));
}

// Covers four kinds of bad handle: null, the invalid value, a source already deregistered, and a
// live handle to some other kind of object.
TEST_F(EventLog, BadHandlesWriteNothing) {
    // A completion port tied to no file. It is open and valid, so it is refused only if the
    // handle's kind is checked as well as its existence.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE gone = RegisterEventSourceA(nullptr, "quoril-gone");
    ASSERT_TRUE(DeregisterEventSource(gone));
    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, gone, port}) {
        const char* strings[] = {"lost"};
        // Cleared each time round, so that the error left by the previous handle cannot satisfy
        // the check after ReportEventA.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReportEventA(bad, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(DeregisterEventSource(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(port);
    // The log path was set all along, so a missing file shows that the handle is checked before
    // the sink opens anything.
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(EventLog, RefusesBadArguments) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Only the local log is served: naming a server is refused even though the source name is
    // good.
    EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "quoril-test"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const char* withNull[] = {"a", nullptr};
    // Each row has one thing wrong. The first has an undefined type, and its count of 0 needs no
    // strings; the second promises one string but has no array; the third has a null after a good
    // string.
    const struct {
        WORD type;
        WORD count;
        LPCSTR* strings;
    } cases[] = {{0x0003, 0, nullptr},
                 {EVENTLOG_ERROR_TYPE, 1, nullptr},
                 {EVENTLOG_ERROR_TYPE, 2, withNull}};
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReportEventA(source_, c.type, 0, 0, nullptr, c.count, 0, c.strings, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Even the row whose first string is good leaves no file, so the arguments are checked in full
    // before anything is written.
    EXPECT_FALSE(std::filesystem::exists(log_));
}

// source_ was registered while the variable named log_, yet each later change takes effect on the
// next event, so the path is not fixed at registration.
TEST_F(EventLog, FileSinkFollowsTheEnvironmentAtEachEvent) {
    unsetenv(quoril::host_settings::kEventLog);
    EXPECT_TRUE(report({"only to syslog"}));
    EXPECT_FALSE(std::filesystem::exists(log_));

    // The parent directory does not exist. The sink does not create it, and the call reports
    // failure rather than dropping the event silently.
    const std::string missing = (dir_.path() / "no-such-dir" / "events.log").string();
    setenv(quoril::host_settings::kEventLog, missing.c_str(), 1);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(report({"cannot be written"}));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    setenv(quoril::host_settings::kEventLog, log_.c_str(), 1);
    EXPECT_TRUE(report({"written"}));
    const std::vector<Event> logged = events();
    // Just one event: the two reported earlier are not kept back and written once the path works.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "written");
}

// The entries hold the whole text of the errors that clients are only given a reference to: a
// file the sink makes is not for every local user to read.
TEST_F(EventLog, TheFileItMakesIsNotReadableByOthers) {
    // A fixed umask makes the result independent of the environment. Under 022 a file created with
    // mode 0666 would come out as 0644, whose last digit fails the check, whereas a stricter umask
    // could hide that.
    const mode_t saved = umask(022);
    EXPECT_TRUE(report({"Traceback with the database password"}));
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test early.
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << (st.st_mode & 0777);
}

}  // namespace
