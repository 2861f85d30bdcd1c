// WsgiResponse.start_response and write, and the HttpResponse operations behind them.
#include "request_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace quoril::test {
namespace {

// Python snippets call start_response and write for a request served by a HostDouble, and the
// tests compare what the response stores with what reached the host. start_response only stores
// status and headers; the first write sends the head, and from then on start_response can only
// fail. Both callables find their request through the current thread, which the last tests check
// with a later request, with none and with a foreign thread. Errors are compared as the text
// runPython returns, empty when nothing was raised.
const Headers kDefaultHeaders = {{"content-type", "text/plain"}};

class StartResponseTest : public RequestTest {
  protected:
    // The request has to exist before a test calls either function. sys is imported as well
    // because several snippets use sys.exc_info or sys.modules.
    void SetUp() override {
        startRequest();
        ASSERT_EQ(runPython("import sys, WsgiResponse\n"
                            "start_response = WsgiResponse.start_response\n"
                            "write = WsgiResponse.write\n",
                            ns.get()),
                  "");
    }
};

// One accepted call with the state it must leave: call is a Python expression, status and headers
// are the stored values as bytes.
struct AcceptedCase {
    const char* label;
    const char* call;
    const char* status;
    Headers headers;
};

class StartResponseAccepts : public StartResponseTest,
                             public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(StartResponseAccepts, StoresStatusAndHeadersAndReturnsWrite) {
    const AcceptedCase& c = GetParam();
    // Appending the identity test to the call does two things at once: it runs start_response and
    // shows that its result is the module's own write, not a new object for each call.
    EXPECT_EQ(reprOf(std::string(c.call) + " is sys.modules['WsgiResponse'].write", ns.get()),
              "True");
    EXPECT_EQ(response().getStatus(), c.status);
    EXPECT_EQ(storedHeaders(), c.headers);
    // Accepting a status and headers must not send anything yet; that is what allows a later call
    // to replace them.
    EXPECT_TRUE(host.headerSends().empty());
    EXPECT_TRUE(host.writes().empty());
}

// An empty list also removes the default content-type. Equal names stay separate entries, and
// names differing in case are not merged; X-A is listed before x-a although it was passed after
// it. Text is stored as Latin-1, one byte per character. The expected status is split after \xc7
// because C++ would read the following a as one more hex digit, while Python takes exactly two.
// Exception info given before the head was sent does not raise: the call simply replaces what was
// stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartResponseAccepts,
    ::testing::Values(
        AcceptedCase{"EmptyListDropsDefaultHeader", "start_response('200 OK', [])", "200 OK", {}},
        AcceptedCase{"RepeatedNamesKeptInOrder",
                     "start_response('200 OK', [('Set-Cookie', 'a=1'), ('Set-Cookie', 'b=2')])",
                     "200 OK",
                     {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
        AcceptedCase{"NamesDifferingInCaseAreTwo",
                     "start_response('200 OK', [('x-a', '1'), ('X-A', '2')])",
                     "200 OK",
                     {{"X-A", "2"}, {"x-a", "1"}}},
        AcceptedCase{"ThirdTupleMemberIgnored",
                     "start_response('404 Not Found', [('A', '1', 'extra')])",
                     "404 Not Found",
                     {{"A", "1"}}},
        AcceptedCase{"ListAndTupleSubclasses",
                     "start_response('200 OK', type('L', (list,), {})([type('T', (tuple,), "
                     "{})(('A', '1'))]))",
                     "200 OK",
                     {{"A", "1"}}},
        AcceptedCase{"EveryTokenCharacterInAName",
                     "start_response('200 OK', [(\"!#$%&'*+-.^_`|~09azAZ\", '1')])",
                     "200 OK",
                     {{"!#$%&'*+-.^_`|~09azAZ", "1"}}},
        AcceptedCase{"Latin1EncodedToBytes",
                     "start_response('200 \\xc7a va', [('X', 'caf\\xe9')])",
                     "200 \xc7"
                     "a va",
                     {{"X", "caf\xe9"}}},
        AcceptedCase{
            "ExcInfoBeforeHeadReplaces",
            "start_response('500 Oops', [('A', '1')], (ValueError, ValueError('x'), None))",
            "500 Oops",
            {{"A", "1"}}},
        AcceptedCase{
            "ExcInfoNoneIsAbsent", "start_response('201 Created', [], None)", "201 Created", {}}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.label; });

TEST_F(StartResponseTest, LaterCallReplacesEverything) {
    // The second call shares no header name with the first, so A or B left over would show that
    // the headers were merged instead of replaced.
    ASSERT_EQ(runPython("start_response('200 OK', [('A', '1'), ('B', '2')])\n"
                        "start_response('302 Found', [('Location', '/x')])\n",
                        ns.get()),
              "");
    EXPECT_EQ(response().getStatus(), "302 Found");
    EXPECT_EQ(storedHeaders(), (Headers{{"Location", "/x"}}));
}

TEST_F(StartResponseTest, RepeatedHeadersAllReachTheHead) {
    // The values are deliberately not in alphabetical order, so any sorting on the way to the head
    // would show. The empty write is enough to send it.
    ASSERT_EQ(runPython("start_response('200 OK', [('Set-Cookie', 'b=2'), ('Set-Cookie', 'a=1')])\n"
                        "write(b'')\n",
                        ns.get()),
              "");
    ASSERT_EQ(host.headerSends().size(), 1u);
    // Each header ends with CR LF, and one further CR LF closes the head.
    EXPECT_EQ(host.headerSends()[0].header, "Set-Cookie: b=2\r\nSet-Cookie: a=1\r\n\r\n");
}

// Shared by several suites. call is usually a whole snippet, but for StartResponseBadItem it is
// just one list item; error is the complete text, exception type included.
struct RefusedCase {
    const char* label;
    const char* call;
    const char* error;
};

// Refused before anything changed: the response keeps its defaults.
class StartResponseRefuses : public StartResponseTest,
                             public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StartResponseRefuses, WithTheErrorAndNothingChanged) {
    // The comparison covers the whole error text, so the wording and the quoted header name are
    // part of what is fixed here.
    EXPECT_EQ(runPython(GetParam().call, ns.get()), GetParam().error);
    EXPECT_EQ(response().getStatus(), "200 OK");
    EXPECT_EQ(storedHeaders(), kDefaultHeaders);
    EXPECT_TRUE(host.headerSends().empty());
}

// Some cases fix the order of the checks. In LfInName a good pair comes first, yet nothing is
// stored, so names and values are examined before the response changes. In CrLfInValueAfterBadItem
// the 5 is no tuple, but the line break in the later value is what gets reported: the character
// checks go through the whole list before an item's shape can fail the call.
// ListSubclassIterRaises shows that a list subclass is walked through its own __iter__, whose
// exception reaches the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartResponseRefuses,
    ::testing::Values(
        RefusedCase{"TupleOfHeaders", "start_response('200 OK', (('A', '1'),))",
                    "TypeError: Headers argument should be a List."},
        RefusedCase{"NoHeaders", "start_response('200 OK')",
                    "TypeError: start_response() takes at least 2 arguments (1 given)"},
        RefusedCase{"FourArguments", "start_response('200 OK', [], None, 1)",
                    "TypeError: start_response() takes at most 3 arguments (4 given)"},
        RefusedCase{"BytesStatus", "start_response(b'200 OK', [])",
                    "TypeError: start_response() argument 1 must be str, not bytes"},
        RefusedCase{"StatusBeyondLatin1", "start_response('200 \\u20ac', [])",
                    "UnicodeEncodeError: 'latin-1' codec can't encode character '\\u20ac' in "
                    "position 4: ordinal not in range(256)"},
        RefusedCase{"CrLfInStatus", "start_response('200 OK\\r\\nX-Evil: 1', [])",
                    "ValueError: Status contains a CR, LF or NUL character."},
        RefusedCase{"NulInStatus", "start_response('200 OK\\0', [])",
                    "ValueError: Status contains a CR, LF or NUL character."},
        RefusedCase{"LfInName", "start_response('200 OK', [('A', '1'), ('X\\nY', '2')])",
                    "ValueError: Header 'X\\nY': its name contains a CR, LF or NUL character."},
        RefusedCase{"ColonInName",
                    "start_response('200 OK', [('Set-Cookie: session=attacker; x', '1')])",
                    "ValueError: Header 'Set-Cookie: session=attacker; x': its name is not an "
                    "HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)."},
        RefusedCase{"SpaceInName", "start_response('200 OK', [('A', '1'), ('X ', '2')])",
                    "ValueError: Header 'X ': its name is not an HTTP token (letters, digits and "
                    "!#$%&'*+-.^_`|~ only)."},
        RefusedCase{"EmptyName", "start_response('200 OK', [('', '1')])",
                    "ValueError: Header '': its name is not an HTTP token (letters, digits and "
                    "!#$%&'*+-.^_`|~ only)."},
        RefusedCase{"ControlByteInName", "start_response('200 OK', [('X\\x7f', '1')])",
                    "ValueError: Header 'X\\x7f': its name is not an HTTP token (letters, digits "
                    "and !#$%&'*+-.^_`|~ only)."},
        RefusedCase{
            "NonAsciiName", "start_response('200 OK', [('caf\\xe9', '1')])",
            "ValueError: Header 'caf\xc3\xa9': its name is not an HTTP token (letters, digits "
            "and !#$%&'*+-.^_`|~ only)."},
        RefusedCase{"CrInValue", "start_response('200 OK', [('Location', '/a\\rSet-Cookie: x')])",
                    "ValueError: Header 'Location': its value contains a CR, LF or NUL "
                    "character."},
        RefusedCase{"CrLfInValueAfterBadItem", "start_response('200 OK', [5, ('X', 'a\\r\\nb')])",
                    "ValueError: Header 'X': its value contains a CR, LF or NUL character."},
        RefusedCase{"NulInValue", "start_response('200 OK', [('X', 'a\\0b')])",
                    "ValueError: Header 'X': its value contains a CR, LF or NUL character."},
        RefusedCase{"ListSubclassIterRaises",
                    "class L(list):\n"
                    "    def __iter__(self): raise KeyError('it')\n"
                    "start_response('200 OK', L())",
                    "KeyError: 'it'"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// A bad item fails the call after the status was replaced and the pairs before it kept.
class StartResponseBadItem : public StartResponseTest,
                             public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StartResponseBadItem, FailsKeepingEarlierPairs) {
    // Puts the bad item between two good pairs, so the test can tell what happened before it from
    // what would come after.
    EXPECT_EQ(runPython(std::string("start_response('500 Bad', [('A', '1'), ") + GetParam().call +
                            ", ('B', '2')])",
                        ns.get()),
              GetParam().error);
    EXPECT_EQ(response().getStatus(), "500 Bad");
    // A was stored before the error and B was not reached. The default header is gone too, since
    // the old headers were dropped before the new ones were added.
    EXPECT_EQ(storedHeaders(), (Headers{{"A", "1"}}));
}

// Shared by the cases where an item has the wrong shape or member types; a string that cannot be
// encoded raises its own error instead.
const char* const kBadItem =
    "TypeError: Header items should be tuples of two strings (name, value).";

// All of these pass the earlier check for forbidden characters and fail only while the pairs are
// being stored, which is why the response ends up partly changed here and not in
// StartResponseRefuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartResponseBadItem,
    ::testing::Values(RefusedCase{"NotATuple", "['X', 'y']", kBadItem},
                      RefusedCase{"OneMember", "('X',)", kBadItem},
                      RefusedCase{"IntValue", "('X', 5)", kBadItem},
                      RefusedCase{"BytesName", "(b'X', 'y')", kBadItem},
                      RefusedCase{"ValueBeyondLatin1", "('X', '\\u20ac')",
                                  "UnicodeEncodeError: 'latin-1' codec can't encode character "
                                  "'\\u20ac' in position 0: ordinal not in range(256)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

class StartResponseAfterHead : public StartResponseTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StartResponseAfterHead, FailsAndChangesNothing) {
    // The write sends the head with status 200 OK and header A. From here on the stored values
    // must stay what the client was told.
    ASSERT_EQ(runPython("start_response('200 OK', [('A', '1')])\nwrite(b'x')\n", ns.get()), "");
    EXPECT_EQ(runPython(GetParam().call, ns.get()), GetParam().error);
    EXPECT_EQ(response().getStatus(), "200 OK");
    EXPECT_EQ(storedHeaders(), (Headers{{"A", "1"}}));
    // Still the one head from the setup: the refused call did not cause a second.
    EXPECT_EQ(host.headerSends().size(), 1u);
}

const char* const kTooLate =
    "RuntimeError: Function start_response() cannot be called as headers have already been "
    "sent to the client.";

// None counts as no exception info, so both of the first two cases get the same error. With real
// exception info the application's own exception comes back instead, letting it reach the caller.
// A value that is not such a tuple is reported as a TypeError, not as a call that came too late.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartResponseAfterHead,
    ::testing::Values(RefusedCase{"WithoutExcInfo", "start_response('500 Error', [])", kTooLate},
                      RefusedCase{"WithNone", "start_response('500 Error', [], None)", kTooLate},
                      RefusedCase{"WithExcInfoReraises",
                                  "try:\n"
                                  "    raise LookupError('from the app')\n"
                                  "except LookupError:\n"
                                  "    start_response('500 Error', [], sys.exc_info())\n",
                                  "LookupError: from the app"},
                      RefusedCase{
                          "WithMalformedExcInfo", "start_response('500 Error', [], 1)",
                          "TypeError: exc_info should be the (type, value, traceback) tuple of "
                          "sys.exc_info()."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Whether the traceback comes in the tuple or only on the exception, it is not lost.
class StartResponseReraise : public StartResponseTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(StartResponseReraise, KeepsTheExceptionAndItsTraceback) {
    // The empty write sends the head, so the later call has to raise the exception again. t, v and
    // tb are bound as globals because they are needed after the except block has ended.
    ASSERT_EQ(runPython("def fail():\n"
                        "    raise LookupError('deep')\n"
                        "write(b'')\n"
                        "try:\n"
                        "    fail()\n"
                        "except LookupError:\n"
                        "    t, v, tb = sys.exc_info()\n",
                        ns.get()),
              "");
    // Builds the tuple in the form under test, passes it on and then walks the traceback of what
    // was raised, collecting function names. info is built before the loop reuses tb, so
    // overwriting that name does no harm.
    ASSERT_EQ(runPython(std::string("info = ") + GetParam() +
                            "\n"
                            "try:\n"
                            "    start_response('500 Error', [], info)\n"
                            "except LookupError as e:\n"
                            "    same = e is v\n"
                            "    names = []\n"
                            "    tb = e.__traceback__\n"
                            "    while tb:\n"
                            "        names.append(tb.tb_frame.f_code.co_name)\n"
                            "        tb = tb.tb_next\n",
                        ns.get()),
              "");
    // The same object must come back, not a new exception of equal type and text, so attributes
    // the application put on it are kept.
    EXPECT_EQ(reprOf("same", ns.get()), "True");
    // fail is the innermost frame of the first raise; finding it proves that the original
    // traceback was extended and not replaced.
    EXPECT_EQ(reprOf("'fail' in names", ns.get()), "True");
}

// Only the first form carries the traceback. For the other two it has to come from the exception
// object itself.
INSTANTIATE_TEST_SUITE_P(ExcInfo, StartResponseReraise,
                         ::testing::Values("(t, v, tb)", "(t, v, None)", "(t, v)"));

struct WriteCase {
    const char* label;
    const char* code;
    // A std::string with an explicit length, so that a NUL byte in the body counts as data and
    // does not end the comparison.
    std::string written;
    // Checked apart from the text, because joined output cannot tell two writes of two bytes from
    // one of four, nor an empty write from none.
    std::size_t writeCalls;
};

class WriteSends : public StartResponseTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteSends, HeadOnceThenOneWriteClientPerCall) {
    EXPECT_EQ(runPython(GetParam().code, ns.get()), "");
    ASSERT_EQ(host.headerSends().size(), 1u);
    // None of the cases calls start_response, so the head goes out with the default status.
    EXPECT_EQ(host.headerSends()[0].status, "200 OK");
    EXPECT_EQ(host.written(), GetParam().written);
    EXPECT_EQ(host.writes().size(), GetParam().writeCalls);
    EXPECT_EQ(response().headersSent, 1u);
}

// An empty body still leads to one WriteClient call of no bytes. TwoCalls gives two, so data is
// passed on at once and not gathered.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteSends,
    ::testing::Values(WriteCase{"Empty", "assert write(b'') is None", "", 1},
                      WriteCase{"NulBytes", "write(b'a\\0b')", std::string("a\0b", 3), 1},
                      WriteCase{"TwoCalls", "write(b'ab')\nwrite(b'cd')", "abcd", 2}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

TEST_F(StartResponseTest, WriteSendsTheHeadersSetSoFar) {
    // Calls the returned write directly, in the form start_response(...)(data). The head must
    // carry 201 and A, not the defaults.
    ASSERT_EQ(runPython("start_response('201 Created', [('A', '1')])(b'x')", ns.get()), "");
    ASSERT_EQ(host.headerSends().size(), 1u);
    EXPECT_EQ(host.headerSends()[0].status, "201 Created");
    EXPECT_EQ(host.headerSends()[0].header, "A: 1\r\n\r\n");
}

TEST_F(StartResponseTest, WriteTheClientDoesNotTakeRaisesOSError) {
    host.setWriteClientFails(true);
    EXPECT_EQ(runPython("write(b'lost')", ns.get()),
              "OSError: The response could not be written to the client.");
    // The attempt itself is recorded by the host, so the error comes from its refusal and not from
    // a check made beforehand.
    EXPECT_EQ(host.writes().size(), 1u);
    // Records on the response that the client did not get the whole body, so the loss is known
    // even if the application swallows the OSError.
    EXPECT_TRUE(response().bodyTruncated);
}

// The head and the body go to the server with the interpreter lock given up.
TEST_F(StartResponseTest, WriteSendsWithoutTheInterpreterLock) {
    ASSERT_EQ(runPython("write(b'x')", ns.get()), "");
    // The lock must be held again once write has returned, since the interpreter goes on running
    // Python code on this thread.
    EXPECT_TRUE(PyGILState_Check());
    // The head goes through ServerSupportFunction and must come before the body's WriteClient. The
    // next check has one entry per call, in the same order.
    EXPECT_EQ(host.calls(), (std::vector<HostDouble::Call>{HostDouble::Call::ServerSupportFunction,
                                                           HostDouble::Call::WriteClient}));
    EXPECT_EQ(host.callsUnderInterpreterLock(), (std::vector<bool>{false, false}));
}

class WriteRefuses : public StartResponseTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(WriteRefuses, WithTheParserErrorSendingNothing) {
    // A rejected argument must be noticed before the head is sent; otherwise a mistaken write
    // would already commit the status and headers.
    EXPECT_EQ(runPython(GetParam().call, ns.get()), GetParam().error);
    EXPECT_TRUE(host.headerSends().empty());
    EXPECT_TRUE(host.writes().empty());
    EXPECT_EQ(response().headersSent, 0u);
}

// A bytearray is bytes-like, so it fails for another reason than int or str: its contents can
// change, and only read-only data is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRefuses,
    ::testing::Values(
        RefusedCase{"Int", "write(5)", "TypeError: a bytes-like object is required, not 'int'"},
        RefusedCase{"Str", "write('text')",
                    "TypeError: a bytes-like object is required, not 'str'"},
        RefusedCase{
            "Bytearray", "write(bytearray(b'x'))",
            "TypeError: write() argument 1 must be read-only bytes-like object, not bytearray"},
        RefusedCase{"NoArgument", "write()",
                    "TypeError: write() takes exactly 1 argument (0 given)"},
        RefusedCase{"TwoArguments", "write(b'a', b'b')",
                    "TypeError: write() takes exactly 1 argument (2 given)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Neither callable is bound to a request: they act on whichever the thread serves now.
TEST_F(RequestTest, KeptWriteActsOnTheThreadsLaterRequest) {
    HostDouble first;
    {
        // Makes the first host's request the current one for this thread until the block ends. The
        // write callable obtained inside outlives it.
        HttpContext context(first.ecb());
        ASSERT_EQ(runPython("import WsgiResponse\n"
                            "kept = WsgiResponse.start_response('200 OK', [])\n",
                            ns.get()),
                  "");
    }
    startRequest();
    ASSERT_EQ(runPython("kept(b'later')", ns.get()), "");
    // The first request must get nothing, although the callable came from a start_response call
    // made for it.
    EXPECT_TRUE(first.writes().empty());
    EXPECT_EQ(host.written(), "later");
}

class NoCurrentRequest : public RequestTest, public ::testing::WithParamInterface<RefusedCase> {
  protected:
    // Binds the same names as StartResponseTest but starts no request, so the thread serves none
    // unless a test starts one itself.
    void SetUp() override {
        ASSERT_EQ(runPython("import WsgiResponse\n"
                            "start_response = WsgiResponse.start_response\n"
                            "write = WsgiResponse.write\n",
                            ns.get()),
                  "");
    }
};

TEST_P(NoCurrentRequest, RaisesRuntimeErrorOnThisThread) {
    // The call must fail with a Python exception before it touches a response, as there is none on
    // this thread to act on.
    EXPECT_EQ(runPython(GetParam().call, ns.get()), GetParam().error);
}

// A thread the application starts itself serves no request, while the request that started
// it stays untouched.
TEST_P(NoCurrentRequest, RaisesRuntimeErrorOnAForeignThread) {
    // Gives the test's own thread a request, so a lookup that was not per thread would find it and
    // change it.
    startRequest();
    std::string error;
    // The foreign thread borrows this pointer. The fixture's ns keeps the namespace alive until
    // after the join.
    PyObject* globals = ns.get();
    // The lock has to be given up here: the foreign thread needs it to run its snippet, and
    // joining while holding it would block both. The macro opens a scope that Py_END_ALLOW_THREADS
    // closes, so error is declared outside.
    Py_BEGIN_ALLOW_THREADS;
    std::thread foreign([&] {
        GilHold hold;
        error = runPython(GetParam().call, globals);
    });
    foreign.join();
    Py_END_ALLOW_THREADS;
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(response().getStatus(), "200 OK");
    EXPECT_EQ(storedHeaders(), kDefaultHeaders);
    // Neither a head nor a body reached the host, so the failed call had no effect on the request
    // that is still being served.
    EXPECT_TRUE(host.calls().empty());
}

// Both tests of the suite run with both functions. Each call is valid in itself, so the missing
// request is the only reason for it to fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoCurrentRequest,
    ::testing::Values(RefusedCase{"StartResponse", "start_response('500 X', [('A', 'b')])",
                                  "RuntimeError: start_response() called on a thread that serves "
                                  "no request."},
                      RefusedCase{"Write", "write(b'x')",
                                  "RuntimeError: write() called on a thread that serves no "
                                  "request."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace quoril::test
