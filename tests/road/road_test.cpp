// Whole requests through HttpExtensionProc on the extension's own pool: what the client, the
// server and the event log get from each kind of application.
#include "context/thread_context_map.h"
#include "gateway/request_procedure.h"
#include "host/request_queue.h"
#include "python/python.h"
#include "road/road_support.h"
#include "road/road_test_main.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace quoril::test {
namespace {

// A file that cannot be opened gives an empty string, so a log that was never written shows up as
// a failed comparison and not as an exception.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces every "{name}" in text.
std::string substitute(std::string text, const std::string& name, const std::string& value) {
    // The braces belong to the key, so the bare word elsewhere in a script stays. Each search
    // starts again at the front of the text, so value must not contain the key itself or the loop
    // would not end.
    const std::string key = "{" + name + "}";
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Fixture for one request: serve or serveAt runs it to its end, and the test then reads what the
// double recorded and what the log holds. GoogleTest builds a new fixture for each test, so the
// double starts without calls from an earlier one.
class RoadTest : public ::testing::Test {
  protected:
    // The log file belongs to the whole process; without this a test would also see the events of
    // the tests before it.
    RoadTest() { clearEvents(); }

    // Writes the script, serves one request for it and waits for the request's end.
    void serve(const std::string& script) {
        // Only {dir} is filled in here; a script with other placeholders has to be substituted
        // before it is written.
        const std::string path = dir.write("app.py", substitute(script, "dir", dir.root()));
        serveAt(path);
    }
    void serveAt(const std::string& path) {
        scriptRequest(host, path, "/app.py");
        // An ASSERT in a helper leaves only the helper: the test that called it goes on and runs
        // its own checks.
        ASSERT_EQ(postRequest(host), HSE_STATUS_PENDING);
        // The request runs on a worker of the pool. The recorded calls and events are complete
        // only once the request has been reported done, so they are read after this wait.
        ASSERT_TRUE(host.waitUntilDone(kRequestLimit));
    }

    // Keeps one string per WriteClient call, so a test can tell {"a", "b"} from {"ab"}.
    std::vector<std::string> writes() const {
        std::vector<std::string> bytes;
        for (const auto& write : host.writes()) bytes.push_back(write.bytes);
        return bytes;
    }
    // The one head sent for the request.
    HostDouble::HeaderSend head() const {
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. The
        // empty default below then lets the test go on without calling front() on an empty list.
        const auto sends = host.headerSends();
        EXPECT_EQ(sends.size(), 1u);
        return sends.empty() ? HostDouble::HeaderSend{} : sends.front();
    }

    ScriptDir dir;
    HostDouble host;
};

// --- What an application's result becomes --------------------------------------------------

struct ResultCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* script;
    const char* status;                   // of the one head
    std::vector<std::string> bodyWrites;  // the application's body, one entry per write
    // The error message that follows the body as one more write, and is the one event.
    std::string error;
    bool errorIsPrefix;  // error is only the start of the message
    // The one event when the body was cut off (no error body then).
    std::string truncatedEvent;
    // The status reported at the end. A complete response keeps the connection even when it is a
    // 500; a body that broke off after the head went out ends with HSE_STATUS_ERROR.
    DWORD done;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; otherwise it
// would dump the bytes of the struct.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class Results : public RoadTest, public ::testing::WithParamInterface<ResultCase> {};

// At most one of error and truncatedEvent is set. An exception out of the call itself adds its
// text to the body even after a write (WriteThenRaise), while one during iteration after the first
// item goes to the log alone (GeneratorRaisesAfterOneItem). An empty bodyWrites means no write at
// all, which differs from {""}, one write of no bytes. Strings with NUL bytes are given their
// length, since a plain literal would end at the first NUL.
const ResultCase kResultCases[] = {
    {"EmptyList",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return []\n",
     "200 OK",
     {},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"OneEmptyBytes",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return [b'']\n",
     "200 OK",
     {""},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"Generator",
     "def application(environ, start_response):\n"
     "    start_response('201 Created', [])\n"
     "    yield b'one'\n"
     "    yield b'two'\n",
     "201 Created",
     {"one", "two"},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"BareStringByCharacter",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return 'abc'\n",
     "200 OK",
     {"a", "b", "c"},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"NumbersAsTheirText",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return [42, 3.5]\n",
     "200 OK",
     {"42", "3.5"},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"TextAsUtf8",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return ['caf\\u00e9']\n",
     "200 OK",
     {"caf\xc3\xa9"},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"NulBytesKept",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return [b'a\\x00b', b'\\x00']\n",
     "200 OK",
     {std::string("a\0b", 3), std::string("\0", 1)},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ClassAsApplication",
     "class application:\n"
     "    def __init__(self, environ, start_response):\n"
     "        start_response('200 OK', [])\n"
     "    def __iter__(self):\n"
     "        yield b'instance'\n",
     "200 OK",
     {"instance"},
     "",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"NoApplication",
     "value = 1\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "AttributeError: module '",
     true,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ApplicationNotCallable",
     "application = 5\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "Wsgi entry point must be callable.",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ReturnsNone",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "Wsgi entry point must return something iterable.",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ReturnsSeven",
     "def application(environ, start_response):\n"
     "    return 7\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "Wsgi entry point must return something iterable.",
     false,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ApplicationRaises",
     "def application(environ, start_response):\n"
     "    raise ValueError('early')\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "ValueError: early\r\n",
     true,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    // The head is out with the application's status; the client cannot be told more.
    {"WriteThenRaise",
     "def application(environ, start_response):\n"
     "    write = start_response('201 Created', [])\n"
     "    write(b'partial')\n"
     "    raise ValueError('late')\n",
     "201 Created",
     {"partial"},
     "ValueError: late\r\n",
     true,
     "",
     HSE_STATUS_ERROR},
    {"GeneratorRaisesAfterOneItem",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    yield b'one'\n"
     "    raise ValueError('boom')\n",
     "200 OK",
     {"one"},
     "",
     false,
     "ValueError: boom\r\n",
     HSE_STATUS_ERROR},
    {"ItemUnencodableAfterTheHead",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return ['ok', '\\udcff', 'never']\n",
     "200 OK",
     {"ok"},
     "",
     false,
     "UnicodeEncodeError: ",
     HSE_STATUS_ERROR},
    // Nothing has gone out yet, so the failure still gets a complete error response.
    {"GeneratorRaisesBeforeAnyItem",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    raise ValueError('first')\n"
     "    yield b'never'\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "ValueError: first\r\n",
     true,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"FirstItemUnencodable",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return ['\\udcff']\n",
     "500 INTERNAL SERVER ERROR",
     {},
     "UnicodeEncodeError: ",
     true,
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
};

// Runs one case and compares three views of it: the head and writes the client gets, the status
// the server gets, and the events. The cases come from a loopback client, so an error's full text
// is expected in the body as well as in the log.
TEST_P(Results, ReachClientServerAndEventLog) {
    const ResultCase& c = GetParam();
    serve(c.script);

    EXPECT_EQ(head().status, c.status);
    const std::vector<std::string> written = writes();
    const std::vector<std::string> events = eventMessages();
    // Comparing the whole list also checks that the request was reported done exactly once.
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{c.done});
    // Every write goes out after the head.
    const auto calls = host.calls();
    // The search gives the position of the first call of each kind; a body without writes gives
    // end().
    const auto firstWrite = std::find(calls.begin(), calls.end(), HostDouble::Call::WriteClient);
    const auto firstSupport =
        std::find(calls.begin(), calls.end(), HostDouble::Call::ServerSupportFunction);
    // If there is a write but no ServerSupportFunction call, firstSupport is end() and the
    // comparison fails as it should.
    EXPECT_TRUE(firstWrite == calls.end() || firstSupport < firstWrite);

    // No error text in the body: the writes have to be the application's own and nothing more.
    if (c.error.empty()) {
        EXPECT_EQ(written, c.bodyWrites);
        if (c.truncatedEvent.empty()) {
            // The message after << is evaluated only when the check fails, and then events has a
            // front.
            EXPECT_TRUE(events.empty()) << events.front();
        } else {
            ASSERT_EQ(events.size(), 1u);
            // rfind with position 0 can match only at the start, so a result of 0 means "starts
            // with". The rest of the event, such as a traceback, is left open.
            EXPECT_EQ(events[0].rfind(c.truncatedEvent, 0), 0u) << events[0];
        }
        return;
    }
    // The error message: one write after the body, the same text as the one event.
    ASSERT_EQ(written.size(), c.bodyWrites.size() + 1);
    // Leaves out the last write, the error text. For WriteThenRaise, written holds two entries and
    // this compares {"partial"}.
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.end() - 1), c.bodyWrites);
    const std::string& message = written.back();
    if (c.errorIsPrefix) {
        EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
    } else {
        EXPECT_EQ(message, c.error);
    }
    ASSERT_EQ(events.size(), 1u);
    // Client and log must get the same text to the last byte, including the part that a prefix
    // case leaves unchecked above.
    EXPECT_EQ(events[0], message);
    // Only when nothing went out before the error does the response consist of the error text
    // alone, so that its length can be in the head. After a partial body the head has already been
    // sent.
    if (c.bodyWrites.empty()) {
        EXPECT_EQ(headerValue(head().header, "content-length"), std::to_string(message.size()));
    }
}

// The lambda puts the case's name in place of its index, so a failure reads as .../EmptyList and
// not .../0.
INSTANTIATE_TEST_SUITE_P(Cases, Results, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An application that never calls start_response and returns an empty body still gets a head: the
// default status and content type, sent without any write.
TEST_F(RoadTest, NoStartResponseSendsTheInitialHead) {
    serve(
        "def application(environ, start_response):\n"
        "    return []\n");
    const auto sent = head();
    EXPECT_EQ(sent.status, "200 OK");
    // The blank line that ends the header block is part of the text handed to the server.
    EXPECT_EQ(sent.header, "content-type: text/plain\r\n\r\n");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
}

TEST_F(RoadTest, MissingScriptIsNotFoundWithItsEvent) {
    // dir.path only forms the name; since nothing is written there, the request meets a script
    // that does not exist.
    serveAt(dir.path("app.py"));  // never written
    // The message names the resource as it stands in the URL, not by its path on disk.
    const std::string message = "An error occurred accessing resource (/app.py). Error number (2).";
    const auto sent = head();
    EXPECT_EQ(sent.status, "404 NOT FOUND");
    EXPECT_EQ(headerValue(sent.header, "content-length"), std::to_string(message.size()));
    EXPECT_EQ(host.written(), message);
    EXPECT_EQ(eventMessages(), std::vector<std::string>{message});
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
}

// The application announces two lengths in different letter cases and then fails. Both must give
// way to one length that fits the error text; either of them left in place would announce a wrong
// body size.
TEST_F(RoadTest, ErrorResponseCarriesOneContentLength) {
    serve(
        "def application(environ, start_response):\n"
        "    start_response('200 OK', [('Content-Length', '99'), ('CONTENT-LENGTH', '7'),\n"
        "                              ('Content-Type', 'text/html')])\n"
        "    raise ValueError('after the head was set')\n");
    const auto sent = head();
    EXPECT_EQ(sent.status, "500 INTERNAL SERVER ERROR");
    // headerCount ignores letter case, so a leftover CONTENT-LENGTH would make this 2.
    EXPECT_EQ(headerCount(sent.header, "content-length"), 1u) << sent.header;
    EXPECT_EQ(headerValue(sent.header, "content-length"), std::to_string(host.written().size()));
    // The application's other headers stay.
    EXPECT_EQ(headerValue(sent.header, "content-type"), "text/html");
}

// A failure nobody on the road anticipates (here memory exhausted in the host's callback): a
// 500 while the head is still pending, an event, and the request still reported done.
BOOL WINAPI exhaustedServerVariable(HCONN, LPSTR, LPVOID, LPDWORD) { throw std::bad_alloc(); }

TEST_F(RoadTest, UnexpectedFailureStillEndsTheRequest) {
    // A copy, so that only this request sees the failing callback. The other callbacks and the
    // connection are still the double's, which is why the response can be read from host.
    EXTENSION_CONTROL_BLOCK ecb = *host.ecb();
    ecb.GetServerVariable = &exhaustedServerVariable;
    // Called directly and not through the queue: the copied block on this stack lives until the
    // call returns, and the check of currentContext at the end looks at the same thread that ran
    // the request.
    EXPECT_EQ(processRequest(&ecb), 0u);

    // Not even the client's address can be had: it is not known to be local, so the client
    // gets the reference and the event the text.
    const std::string body = host.written();
    std::smatch match;
    // The reference is not known beforehand, so the pattern captures it. regex_match has to cover
    // the whole body, so any further text would fail the test.
    ASSERT_TRUE(std::regex_match(
        body, match, std::regex("500 INTERNAL SERVER ERROR\r\nReference: ([0-9a-f]{16})\r\n")))
        << body;
    EXPECT_EQ(head().status, "500 INTERNAL SERVER ERROR");
    EXPECT_EQ(headerValue(head().header, "content-length"), std::to_string(body.size()));
    // The captured reference must be the one in the event: it is what leads from the client's
    // answer to the logged text.
    EXPECT_EQ(eventMessages(), std::vector<std::string>{"Reference: " + match[1].str() +
                                                        "\r\nThe request failed: std::bad_alloc"});
    // Unlike an exception from the application, this failure ends in HSE_STATUS_ERROR although a
    // complete 500 went out.
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
    // The thread must have no context left once the request is over, even when it ended by an
    // exception.
    EXPECT_EQ(currentContext(), nullptr);
}

// Under the default setting a client that is not on this machine gets no message, source line
// or path, from a failing import as from a failing call, and a missing script's 404 alike.
TEST_F(RoadTest, RemoteClientGetsAReferenceInPlaceOfTheText) {
    // One row for each way to fail: while the module is executed, while the application is called,
    // and before there is a module. For the missing script the text to keep back is the resource's
    // own name.
    const struct {
        const char* label;
        const char* script;  // nullptr: no script at the path
        const char* status;
        const char* secret;  // in the event, not in the body
    } cases[] = {
        {"ImportFails",
         "# password: hunter2\n"
         "raise RuntimeError('cannot reach db with hunter2')\n",
         "500 INTERNAL SERVER ERROR", "hunter2"},
        {"CallFails",
         "def application(environ, start_response):\n"
         "    raise ValueError('secret-value')\n",
         "500 INTERNAL SERVER ERROR", "secret-value"},
        {"NoScript", nullptr, "404 NOT FOUND", "/NoScript.py"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture clears the log once per test; the loop needs it empty for each case, as it
        // expects exactly one event.
        clearEvents();
        // A double of its own for each case, since the fixture's would collect the writes and
        // statuses of all three.
        HostDouble remote;
        const std::string name = std::string(c.label) + ".py";
        // Without a script the path is formed but no file is written.
        const std::string path = c.script ? dir.write(name, c.script) : dir.path(name);
        scriptRequest(remote, path, "/" + name);
        // Must come after scriptRequest, which sets a loopback address. This one lies in a range
        // reserved for documentation, so it is not the machine's own.
        remote.setServerVariable("REMOTE_ADDR", "203.0.113.7");
        ASSERT_EQ(postRequest(remote), HSE_STATUS_PENDING);
        ASSERT_TRUE(remote.waitUntilDone(kRequestLimit));

        const std::string body = remote.written();
        std::smatch match;
        // As the match covers the whole body, it also proves that the message, the source line and
        // the path are absent.
        ASSERT_TRUE(std::regex_match(
            body, match, std::regex(std::string(c.status) + "\r\nReference: ([0-9a-f]{16})\r\n")))
            << body;
        const auto events = eventMessages();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("Reference: " + match[1].str() + "\r\n", 0), 0u) << events[0];
        // The text is not lost: what the client does not get has to be in the event.
        EXPECT_NE(events[0].find(c.secret), std::string::npos) << events[0];
        // An answer that carries a reference is still a complete response, so the connection is
        // kept.
        EXPECT_EQ(remote.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
    }
}

// --- close() of the result, once, however the body ended -----------------------------------

struct CloseCase {
    const char* name;
    // It calls log() from kLogHelper, which the test puts in front of it.
    const char* script;  // logs to {dir}/calls.log
    // All writes of the request, so an error text sent by the runner is listed here too.
    std::vector<std::string> bodyWrites;
    // The log gets one line per call, so a close() that ran twice would show as two lines.
    const char* calls;  // what the log holds afterwards
    const char* event;  // start of the one event, or "" for none
    DWORD done;
    // The double records a refused write as well. With 2, two writes succeed and the third is
    // refused, so bodyWrites holds three entries; with 0 the very first is refused and bodyWrites
    // holds one.
    int writesBeforeFailure = -1;  // WriteClient fails after this many writes (-1: never)
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

// Its cases differ in how the body ends: exhausted, broken off by an error, never iterated, or
// refused by the client.
class Closing : public RoadTest, public ::testing::WithParamInterface<CloseCase> {};

// Opens the file for appending, so repeated calls add up instead of overwriting each other. {dir}
// is filled in by serve.
const char* const kLogHelper =
    "def log(text):\n"
    "    with open('{dir}/calls.log', 'a') as f:\n"
    "        f.write(text + '\\n')\n";

// For a generator the finally block stands in for close(). An exhausted one has already run it,
// and a later close() does nothing, so it is logged once. One stopped at a yield runs it only
// because close() raises GeneratorExit there. A result that cannot be iterated still gets its
// close(), after which the client reads the error text. A client that goes away leaves no event.
const CloseCase kCloseCases[] = {
    {"ListWithCloseAtTheEnd",
     "class Result(list):\n"
     "    def close(self):\n"
     "        log('close')\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result([b'a', b'b'])\n",
     {"a", "b"},
     "close\n",
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"ExhaustedGeneratorRunsItsFinallyOnce",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    try:\n"
     "        yield b'a'\n"
     "    finally:\n"
     "        log('finally')\n",
     {"a"},
     "finally\n",
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"IteratorRaisingAfterAnItem",
     "class Result:\n"
     "    def __init__(self):\n"
     "        self.items = [b'a']\n"
     "    def __iter__(self):\n"
     "        return self\n"
     "    def __next__(self):\n"
     "        if self.items:\n"
     "            return self.items.pop()\n"
     "        raise KeyError('gone')\n"
     "    def close(self):\n"
     "        log('close')\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result()\n",
     {"a"},
     "close\n",
     "KeyError: 'gone'",
     HSE_STATUS_ERROR},
    {"GeneratorStoppedByAnUnencodableItem",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    try:\n"
     "        yield b'a'\n"
     "        yield '\\udcff'\n"
     "        yield b'never'\n"
     "    finally:\n"
     "        log('finally')\n",
     {"a"},
     "finally\n",
     "UnicodeEncodeError: ",
     HSE_STATUS_ERROR},
    {"NotIterableButClosable",
     "class Result:\n"
     "    def close(self):\n"
     "        log('close')\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result()\n",
     {"Wsgi entry point must return something iterable."},
     "close\n",
     "Wsgi entry point must return something iterable.",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    // A close() that fails is logged; the complete body stays complete.
    {"CloseRaises",
     "class Result(list):\n"
     "    def close(self):\n"
     "        log('close')\n"
     "        raise RuntimeError('close failed')\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result([b'a'])\n",
     {"a"},
     "close\n",
     "RuntimeError: close failed",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    // Looking close up: an AttributeError from __getattr__ means there is none; any other
    // failure of the lookup is logged.
    {"CloseLookupRaisesAttributeError",
     "class Result(list):\n"
     "    def __getattr__(self, name):\n"
     "        log('lookup ' + name)\n"
     "        raise AttributeError(name)\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result([b'a'])\n",
     {"a"},
     "lookup close\n",
     "",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"CloseLookupRaisesOtherError",
     "class Result(list):\n"
     "    def __getattr__(self, name):\n"
     "        log('lookup ' + name)\n"
     "        raise LookupError('no lookup')\n"
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    return Result([b'a'])\n",
     {"a"},
     "lookup close\n",
     "LookupError: no lookup",
     HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    // A client that has gone ends the body at the first write it does not take.
    {"EndlessGeneratorWhoseClientIsGone",
     "def application(environ, start_response):\n"
     "    start_response('200 OK', [])\n"
     "    try:\n"
     "        while True:\n"
     "            yield b'x'\n"
     "    finally:\n"
     "        log('finally')\n",
     {"x", "x", "x"},
     "finally\n",
     "",
     HSE_STATUS_ERROR,
     2},
    {"WriteRaisesOSErrorAndTheResultIsNotIterated",
     "class Result(list):\n"
     "    def close(self):\n"
     "        log('close')\n"
     "def application(environ, start_response):\n"
     "    write = start_response('200 OK', [])\n"
     "    try:\n"
     "        write(b'a')\n"
     "    except OSError as e:\n"
     "        log(type(e).__name__ + ': ' + str(e))\n"
     "    return Result([b'never'])\n",
     {"a"},
     "OSError: The response could not be written to the client.\nclose\n",
     "",
     HSE_STATUS_ERROR,
     0},
};

TEST_P(Closing, CallsCloseOnceOnEveryPath) {
    const CloseCase& c = GetParam();
    // Has to be set before serve, which posts the request and returns only after its end.
    if (c.writesBeforeFailure >= 0) host.failWritesAfter(c.writesBeforeFailure);
    serve(std::string(kLogHelper) + c.script);
    EXPECT_EQ(writes(), c.bodyWrites);
    // The exact comparison catches a close() that is missing, one that is repeated, and one that
    // comes in the wrong order after other logged lines.
    EXPECT_EQ(readFile(dir.path("calls.log")), c.calls);
    const std::vector<std::string> events = eventMessages();
    // An empty event stands for "nothing logged", so it must not be used as a prefix, which any
    // message would match.
    if (*c.event == '\0') {
        EXPECT_TRUE(events.empty()) << events.front();
    } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind(c.event, 0), 0u) << events[0];
    }
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{c.done});
}

INSTANTIATE_TEST_SUITE_P(Cases, Closing, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result of a request whose client has gone keeps no reference of ours.
TEST_F(RoadTest, ResultOfAGoneClientIsReleased) {
    // The first write succeeds and the second is refused. The iterator never ends by itself, so
    // only the refused write can end the request.
    host.failWritesAfter(1);
    // The script stores the result in sys, where it outlives the request and the test can look at
    // it. The count of close() calls is kept on the class.
    serve(
        "import sys\n"
        "class Endless:\n"
        "    closed = 0\n"
        "    def __iter__(self):\n"
        "        return self\n"
        "    def __next__(self):\n"
        "        return b'x' * 10\n"
        "    def close(self):\n"
        "        Endless.closed += 1\n"
        "sys.road_result = Endless()\n"
        "def application(environ, start_response):\n"
        "    start_response('200 OK', [])\n"
        "    return sys.road_result\n");
    // The accepted write and the refused one; a third would mean that iteration went on after the
    // client had gone.
    EXPECT_EQ(host.writes().size(), 2u);
    // The test's thread must take the interpreter lock before it runs Python code, as the workers
    // use the same interpreter.
    const PyGILState_STATE state = PyGILState_Ensure();
    // A failed assert makes PyRun_SimpleString return -1. The expected count of 2 is the attribute
    // in sys plus the argument of getrefcount itself; one reference kept by the runner would make
    // it 3. The del at the end keeps the object out of later tests.
    EXPECT_EQ(PyRun_SimpleString("import sys\n"
                                 "assert type(sys.road_result).closed == 1\n"
                                 "assert sys.getrefcount(sys.road_result) == 2, "
                                 "sys.getrefcount(sys.road_result)\n"
                                 "del sys.road_result\n"),
              0);
    // Pairs with the Ensure above; without it the workers could not run Python again.
    PyGILState_Release(state);
    EXPECT_TRUE(eventMessages().empty());
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
}

// --- A script that took away what the runner needs ------------------------------------------

struct RemovalCase {
    const char* name;
    // Keeps the removed object in sys.road_kept, so that restore can put back the very same one.
    const char* remove;   // run at the script's top level
    // Needed because modules are shared by the whole interpreter: what one script removes is gone
    // for every later request.
    const char* restore;  // run by the test afterwards
    // The whole text, which the client and the log both get.
    const char* message;
};

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class Removals : public RoadTest, public ::testing::WithParamInterface<RemovalCase> {};

// The two things a script can take away here: the entry in sys.modules, and the attribute inside
// the module that is still listed there.
const RemovalCase kRemovalCases[] = {
    {"Module",
     "import sys\n"
     "sys.road_kept = sys.modules.pop('WsgiResponse')\n",
     "import sys\n"
     "sys.modules['WsgiResponse'] = sys.road_kept\n",
     "The module WsgiResponse is missing from sys.modules."},
    {"StartResponse",
     "import sys, WsgiResponse\n"
     "sys.road_kept = WsgiResponse.start_response\n"
     "del WsgiResponse.start_response\n",
     "import sys, WsgiResponse\n"
     "WsgiResponse.start_response = sys.road_kept\n",
     "The module WsgiResponse has no start_response."},
};

TEST_P(Removals, AnswerWithAServerError) {
    const RemovalCase& c = GetParam();
    // The removal runs as the script's module body, so it has happened by the time the application
    // would be called. The body b'never' must not reach the client.
    serve(std::string(c.remove) +
          "def application(environ, start_response):\n"
          "    start_response('200 OK', [])\n"
          "    return [b'never']\n");
    {
        // Restored before any check of this test, so that a failing check cannot leave the
        // interpreter without the module for the tests that follow.
        const PyGILState_STATE state = PyGILState_Ensure();
        EXPECT_EQ(PyRun_SimpleString(c.restore), 0);
        PyGILState_Release(state);
    }
    EXPECT_EQ(head().status, "500 INTERNAL SERVER ERROR");
    EXPECT_EQ(host.written(), c.message);
    EXPECT_EQ(eventMessages(), std::vector<std::string>{c.message});
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});

    // Restored, the next request is served again.
    HostDouble next;
    // A script without the removal, served after the restore, shows that the failed request did no
    // lasting damage to the runner.
    scriptRequest(next,
                  dir.write("next.py",
                            "def application(environ, start_response):\n"
                            "    start_response('200 OK', [])\n"
                            "    return [b'served']\n"),
                  "/next.py");
    ASSERT_EQ(postRequest(next), HSE_STATUS_PENDING);
    ASSERT_TRUE(next.waitUntilDone(kRequestLimit));
    EXPECT_EQ(next.written(), "served");
}

INSTANTIATE_TEST_SUITE_P(Cases, Removals, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The pool's workers ---------------------------------------------------------------------

// Runs on every worker at once: each item waits until all of them have been taken, so that no
// worker takes two, and records what its thread's registry holds.
class EveryWorker {
  public:
    // count must be the number of workers: with more, the items on the workers would wait for ones
    // that no worker is free to take, and with fewer, some worker would not be looked at.
    explicit EveryWorker(std::size_t count) : count_(count) {}

    // Through the queue that requests take, this in place of their ECB.
    void postAll() {
        for (std::size_t i = 0; i < count_; ++i) {
            // The cast only carries the pointer through the queue; run casts it back before any
            // use. The object therefore has to outlive every posted item.
            ASSERT_TRUE(
                queueRequest(&EveryWorker::run, reinterpret_cast<EXTENSION_CONTROL_BLOCK*>(this)));
        }
    }
    bool waitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives false when the limit passes first. The predicate is checked under the lock, so
        // items that ended before this call are counted too.
        return finished_.wait_for(lock, kRequestLimit, [&] { return ended_ == count_; });
    }
    // Read without the lock, as is threads(), so both may be called only after waitAll has
    // returned true: by then every item has made its last change.
    std::size_t registered() const { return registered_; }
    std::size_t threads() const { return threads_.size(); }

  private:
    // Runs on a worker as if it were a request. The lock is held throughout except during the
    // wait, which releases it so that the other items can arrive.
    static DWORD run(LPVOID argument) {
        auto& self = *static_cast<EveryWorker*>(argument);
        std::unique_lock<std::mutex> lock(self.mutex_);
        // A set, so a worker that took two items would leave the size below count_.
        self.threads_.insert(std::this_thread::get_id());
        // The lookup is for the calling thread, so it has to be made here on the worker and cannot
        // be made by the test.
        if (currentContext() != nullptr) ++self.registered_;
        ++self.arrived_;
        self.allArrived_.notify_all();
        // The last item to arrive makes the condition true for all. The limit keeps the workers
        // from being blocked for good if an item never gets taken.
        self.allArrived_.wait_for(lock, kRequestLimit,
                                  [&] { return self.arrived_ == self.count_; });
        ++self.ended_;
        // Notified with the lock still held: waitAll cannot return, and its caller cannot destroy
        // this object, before the notification has been made.
        self.finished_.notify_all();
        return 0;
    }

    const std::size_t count_;
    // Guards the counters and the set below.
    std::mutex mutex_;
    std::condition_variable allArrived_;
    std::condition_variable finished_;
    std::size_t arrived_ = 0;
    std::size_t ended_ = 0;
    std::size_t registered_ = 0;
    std::set<std::thread::id> threads_;
};

// The barrier is stored in sys with setdefault, so all runs of the module body share one; a new
// barrier for each run would never fill up. Its timeout raises an exception in the waiting
// requests, so a missing worker shows as a failure and not as a hang.
const char* const kEchoScript =
    "import sys, threading\n"
    "meeting = sys.__dict__.setdefault('road_meeting', threading.Barrier({workers}, timeout=60))\n"
    "def application(environ, start_response):\n"
    "    body = environ['wsgi.input'].read(int(environ['CONTENT_LENGTH']))\n"
    "    if body.startswith(b'meet'):\n"
    "        meeting.wait()\n"
    "    start_response('200 OK', [('Content-Length', str(len(body)))])\n"
    "    return [body]\n";

TEST_F(RoadTest, EveryWorkerServesItsOwnRequestsBodies) {
    // Far more than the requests that meet at the barrier if the pool is of moderate size, so that
    // workers take many requests in turn and bodies could get mixed up.
    constexpr std::size_t kRequests = 2000;
    const std::size_t workers = WorkerPool::kWorkerCount;
    const std::string path =
        dir.write("echo.py", substitute(kEchoScript, "workers", std::to_string(workers)));
    // The first requests meet at a barrier, so that every worker holds one of them at once.
    std::vector<std::unique_ptr<HostDouble>> hosts;
    // All requests are built before the first is posted. They are held by pointer, so the growing
    // vector does not move a double whose address the server side uses.
    for (std::size_t i = 0; i < kRequests; ++i) {
        auto request = std::make_unique<HostDouble>();
        scriptRequest(*request, path, "/echo.py");
        // The index makes each body unique and the padding varies its length from 0 to 96 extra
        // characters: i = 100 ends in "100xxx", since 100 % 97 is 3.
        const std::string body =
            (i < workers ? "meet-" : "body-") + std::to_string(i) + std::string(i % 97, 'x');
        // Every third body is passed with its full size as the second argument, the others with
        // half of it, rounded down: 5 for a body of 11 bytes.
        request->setBody(body, i % 3 == 0 ? body.size() : body.size() / 2);
        // The script reads exactly this many bytes, and scriptRequest does not set the variable.
        request->setServerVariable("CONTENT_LENGTH", std::to_string(body.size()));
        hosts.push_back(std::move(request));
    }
    for (auto& request : hosts) ASSERT_EQ(postRequest(*request), HSE_STATUS_PENDING);

    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < kRequests; ++i) {
        HostDouble& request = *hosts[i];
        ASSERT_TRUE(request.waitUntilDone(kRequestLimit)) << i;
        // Built by the same formula as the body that was sent, so the two expressions must be
        // changed together.
        const std::string expected =
            (i < workers ? "meet-" : "body-") + std::to_string(i) + std::string(i % 97, 'x');
        EXPECT_EQ(request.written(), expected);
        EXPECT_EQ(request.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
        // One entry per call made to the double; the set below reduces them to the distinct
        // threads.
        const auto callThreads = request.callThreads();
        // One worker serves the whole request.
        EXPECT_EQ(std::set<std::thread::id>(callThreads.begin(), callThreads.end()).size(), 1u);
        threads.insert(callThreads.begin(), callThreads.end());
    }
    // None of the first requests can finish before all of them are held at the barrier, each by a
    // different worker, so every worker must have been seen.
    EXPECT_EQ(threads.size(), workers);
    EXPECT_TRUE(eventMessages().empty());
}

TEST_F(RoadTest, NoWorkerKeepsARequestRegistered) {
    // A success, an error response and a cut-off body, each on whichever worker takes it.
    const char* const scripts[] = {
        "def application(environ, start_response):\n"
        "    start_response('200 OK', [])\n"
        "    return [b'ok']\n",
        "application = 5\n",
        "def application(environ, start_response):\n"
        "    start_response('200 OK', [])\n"
        "    yield b'one'\n"
        "    raise ValueError('cut')\n",
    };
    // One file per script, all requested under the same URL name.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(scripts); ++i) {
        paths.push_back(dir.write("app" + std::to_string(i) + ".py", scripts[i]));
    }
    std::vector<std::unique_ptr<HostDouble>> hosts;
    // 100 rounds of three scripts give 300 requests, in turn, so the three kinds of ending are
    // mixed across the workers.
    for (int round = 0; round < 100; ++round) {
        for (const std::string& path : paths) {
            auto request = std::make_unique<HostDouble>();
            scriptRequest(*request, path, "/app.py");
            hosts.push_back(std::move(request));
        }
    }
    for (auto& request : hosts) ASSERT_EQ(postRequest(*request), HSE_STATUS_PENDING);
    // The check is posted only after all requests are done, so that it finds the workers as the
    // requests left them.
    for (auto& request : hosts) ASSERT_TRUE(request->waitUntilDone(kRequestLimit));

    // Posted through the requests' own queue, the items run on the same threads that served them.
    EveryWorker check(WorkerPool::kWorkerCount);
    check.postAll();
    // Has to hold before the counters are read, since they are not locked.
    ASSERT_TRUE(check.waitAll());
    // If one worker had been missed, the zero below would say nothing about it.
    EXPECT_EQ(check.threads(), WorkerPool::kWorkerCount);
    EXPECT_EQ(check.registered(), 0u);
}

// --- One execution of a script's module at a time ------------------------------------------

// The body binds application in two steps and lets other threads run between them and after
// them, before the request fetches what it bound.
const char* const kTwoStepScript =
    "import time\n"
    "application = None\n"
    "time.sleep(0.001)\n"
    "def application(environ, start_response):\n"
    "    start_response('200 OK', [])\n"
    "    return [b'complete']\n"
    "time.sleep(0.001)\n";

// A request that looked up application while another run of the body had just set it to None would
// get the error for an entry point that is not callable. "complete" in every answer shows that
// execution and lookup are not interleaved.
TEST_F(RoadTest, EveryConcurrentRequestGetsACompleteApplication) {
    constexpr std::size_t kRequests = 300;
    const std::string path = dir.write("two_step.py", kTwoStepScript);
    std::vector<std::unique_ptr<HostDouble>> hosts;
    for (std::size_t i = 0; i < kRequests; ++i) {
        hosts.push_back(std::make_unique<HostDouble>());
        scriptRequest(*hosts.back(), path, "/two_step.py");
    }
    for (auto& request : hosts) ASSERT_EQ(postRequest(*request), HSE_STATUS_PENDING);
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(hosts[i]->waitUntilDone(kRequestLimit)) << i;
        // The index is printed to show which of the 300 requests went wrong.
        EXPECT_EQ(hosts[i]->written(), "complete") << i;
    }
    EXPECT_TRUE(eventMessages().empty());
}

// The first request's module body waits for a request to another script. A second request
// for the first script waits for its module meanwhile: were it to keep the interpreter lock
// while it waits, the other script could never run and all three would hang.
TEST_F(RoadTest, WaitingForAModuleLeavesTheInterpreterToOthers) {
    // Both scripts start with this. The events live in sys under fixed names, so the two modules,
    // and a second run of the first, use the same objects.
    const char* const events =
        "import sys, threading\n"
        "gate = sys.__dict__.setdefault('road_gate', threading.Event())\n"
        "entered = sys.__dict__.setdefault('road_entered', threading.Event())\n";
    // A file, because the test can watch for it without taking the interpreter lock.
    const std::string marker = dir.path("entered");
    // Only the run that finds entered unset creates the marker. The wait on the gate gives up the
    // interpreter lock and ends after 30 seconds at the latest, in which case the answer is "no"
    // and not "opened".
    const std::string waiting =
        dir.write("waiting.py",
                  substitute(std::string(events) + "if not entered.is_set():\n"
                                                   "    entered.set()\n"
                                                   "    open('{marker}', 'w').close()\n"
                                                   "opened = gate.wait(30)\n"
                                                   "def application(environ, start_response):\n"
                                                   "    start_response('200 OK', [])\n"
                                                   "    return [b'opened' if opened else b'no']\n",
                             "marker", marker));
    // Opens the gate from its module body, so it has to be executed while the first script's body
    // is still waiting.
    const std::string opener =
        dir.write("opener.py", std::string(events) +
                                   "entered.wait(30)\n"
                                   "gate.set()\n"
                                   "def application(environ, start_response):\n"
                                   "    start_response('200 OK', [])\n"
                                   "    return [b'set']\n");
    HostDouble first;
    HostDouble second;
    HostDouble third;
    scriptRequest(first, waiting, "/waiting.py");
    scriptRequest(second, waiting, "/waiting.py");
    scriptRequest(third, opener, "/opener.py");
    ASSERT_EQ(postRequest(first), HSE_STATUS_PENDING);
    // The first is inside the module's body, holding its lock.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20 seconds are less than the 30 that the script waits at its gate, so a marker found in
    // time means the first request is normally still inside.
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    // Posted only now, so that it is the second request, and not the first, that finds the
    // module's lock taken.
    ASSERT_EQ(postRequest(second), HSE_STATUS_PENDING);
    // Time for the second to reach the module's lock (earlier, the test shows less, not wrongly).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(postRequest(third), HSE_STATUS_PENDING);
    // Also shorter than the gate's 30 seconds: the third request has to finish by itself and not
    // because the first one's wait ran out.
    ASSERT_TRUE(third.waitUntilDone(std::chrono::seconds(20)));
    ASSERT_TRUE(first.waitUntilDone(kRequestLimit));
    ASSERT_TRUE(second.waitUntilDone(kRequestLimit));
    EXPECT_EQ(first.written(), "opened");
    // The gate stays open once set, so the second run of the body passes it at once and answers
    // the same.
    EXPECT_EQ(second.written(), "opened");
    EXPECT_EQ(third.written(), "set");
    EXPECT_TRUE(eventMessages().empty());
}

// --- The version record ---------------------------------------------------------------------

TEST(Version, NamesTheInterpreterBuiltAgainstAndLoaded) {
    const HSE_VERSION_INFO& record = loadedVersion();
    // PY_VERSION_HEX comes from the headers this test was compiled with.
    EXPECT_EQ(record.dwExtensionVersion, static_cast<DWORD>(PY_VERSION_HEX));
    // The top two bytes hold the major and minor version, 3 and 11 (0x0B); the shift drops the
    // patch level and release details.
    EXPECT_EQ(record.dwExtensionVersion >> 16, 0x030Bu);  // 3.11
    const std::string description(record.lpszExtensionDesc);
    EXPECT_EQ(description, std::string("Python ") + PY_VERSION);
    // The library that runs is the one the record names.
    const std::string running = Py_GetVersion();
    // substr(7) drops "Python " with its space. Py_GetVersion answers at run time and adds build
    // details after the first space, so only the part before it is compared.
    EXPECT_EQ(description.substr(7), running.substr(0, running.find(' ')));
}

}  // namespace
}  // namespace quoril::test
