// wsgi.input: reads of the request body, argument errors, and streams kept past their request.
#include "gateway/input_stream.h"

#include "request_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace quoril::test {
namespace {

// The first preloaded bytes of the body are at hand when the request starts and the rest has to be
// fetched from the client. With "hello world" and 4, "hell" is there and "o world" is fetched, so
// read(6) has to join the two sources.
struct ReadCase {
    const char* label;
    // A std::string with an explicit length, because one case holds a NUL byte that would cut a C
    // string short.
    std::string body;
    std::size_t preloaded;
    // Python evaluates a tuple from left to right, so each call in it starts where the one before
    // stopped.
    const char* expression;  // over the stream s
    const char* result;      // its repr
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.label; }

class InputStreamReads : public RequestTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(InputStreamReads, GiveTheBodyAsBytes) {
    const ReadCase& c = GetParam();
    host.setBody(c.body, c.preloaded);
    startRequest();
    // The stream is made from the request, which has to be started first.
    bind("s", newInputStream(*context->request));
    EXPECT_EQ(reprOf(c.expression, ns.get()), c.result);
}

// Some results differ from Python's own files. read(0) takes one byte, so two calls on "abc" give
// b'a' and b'b', while readline(0) gives b'' and takes nothing. readlines() without a count gives
// an empty list and leaves the body untouched; with a positive count it gives exactly that many
// entries, padded with b'' past the end. A size too large for a machine integer, such as 2**64,
// means the rest and is no overflow error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamReads,
    ::testing::Values(
        ReadCase{"ReadNoArgumentIsTheRest", "abcd", 2, "(s.read(1), s.read())", "(b'a', b'bcd')"},
        ReadCase{"ReadNoneIsTheRest", "abcd", 2, "(s.read(1), s.read(None))", "(b'a', b'bcd')"},
        ReadCase{"ReadMinusOneIsTheRest", "abcd", 0, "(s.read(1), s.read(-1))", "(b'a', b'bcd')"},
        ReadCase{"ReadNegativeIsTheRest", "abc", 3, "s.read(-5)", "b'abc'"},
        ReadCase{"ReadZeroIsOneByte", "abc", 3, "(s.read(0), s.read(0))", "(b'a', b'b')"},
        ReadCase{"ReadAtEndIsEmpty", "a", 1,
                 "(s.read(), s.read(), s.read(5), s.read(0), s.read(-1), s.readline(5))",
                 "(b'a', b'', b'', b'', b'', b'')"},
        ReadCase{"ReadPastEndGivesTheRest", "abc", 3, "(s.read(4), s.read(3))", "(b'abc', b'')"},
        ReadCase{"ReadPastEndThroughTheClient", "abcdef", 2, "(s.read(1), s.read(100), s.read(1))",
                 "(b'a', b'bcdef', b'')"},
        ReadCase{"ReadHugeIsTheRest", "abc", 1, "(s.read(2**64), s.read(2**64))", "(b'abc', b'')"},
        ReadCase{"ReadExactlyTheRest", "abc", 3, "(s.read(3), s.read(1))", "(b'abc', b'')"},
        ReadCase{"ReadAcrossPreloadedBytes", "hello world", 4, "(s.read(6), s.read(5))",
                 "(b'hello ', b'world')"},
        ReadCase{"ReadKeepsNulBytes", std::string("a\0b", 3), 3, "s.read(3)", "b'a\\x00b'"},
        ReadCase{"ReadlineStopsAtSize", "abcdef\nx", 8,
                 "(s.readline(3), s.readline(3), s.readline(3), s.readline(3))",
                 "(b'abc', b'def', b'\\n', b'x')"},
        ReadCase{"ReadlineSizeAcrossPreloadedBytes", "hello\nworld\n", 3,
                 "(s.readline(3), s.readline(1), s.readline(9), s.readline(3), s.read())",
                 "(b'hel', b'l', b'o\\n', b'wor', b'ld\\n')"},
        ReadCase{"ReadlineSizeThroughTheClient", "abcdefgh\nij", 0,
                 "(s.readline(5), s.read(2), s.readline(), s.readline(5))",
                 "(b'abcde', b'fg', b'h\\n', b'ij')"},
        ReadCase{"ReadlineSizeOverTheLine", "ab\ncd", 5, "(s.readline(100), s.readline(100))",
                 "(b'ab\\n', b'cd')"},
        ReadCase{"ReadlineZeroIsEmpty", "ab\n", 3, "(s.readline(0), s.readline())",
                 "(b'', b'ab\\n')"},
        ReadCase{"ReadlineUnbounded", "abcdef\nx", 2, "(s.readline(None), s.readline(-1))",
                 "(b'abcdef\\n', b'x')"},
        ReadCase{"ReadlineToTheEnd", "a\nb", 3, "(s.readline(), s.readline(), s.readline())",
                 "(b'a\\n', b'b', b'')"},
        ReadCase{"ReadlineAcrossPreloadedBytes", "hello\nworld", 3, "(s.readline(), s.read(5))",
                 "(b'hello\\n', b'world')"},
        ReadCase{"ReadThenReadline", "abc\ndef", 7, "(s.read(2), s.readline())",
                 "(b'ab', b'c\\n')"},
        ReadCase{"ReadlinesNoCountConsumesNothing", "abc", 3, "(s.readlines(), s.read(1))",
                 "([], b'a')"},
        ReadCase{"ReadlinesNegativeCount", "abc", 3, "s.readlines(-1)", "[]"},
        ReadCase{"ReadlinesPadsWithEmpty", "one\n", 4, "s.readlines(3)", "[b'one\\n', b'', b'']"},
        ReadCase{"ReadlinesCountsLines", "a\nb\nc\n", 2, "(s.readlines(2), s.readline())",
                 "([b'a\\n', b'b\\n'], b'c\\n')"},
        ReadCase{"IterIsSelf", "", 0, "iter(s) is s", "True"},
        ReadCase{"IterationYieldsLinesOnce", "a\nb\n", 4, "(list(s), list(s))",
                 "([b'a\\n', b'b\\n'], [])"},
        ReadCase{"IterationLastLineWithoutLineFeed", "one", 3, "list(s)", "[b'one']"},
        ReadCase{"NextAtEndStops", "", 0, "next(s, 'end')", "'end'"},
        ReadCase{"EmptyBody", "", 0, "(s.read(), s.readline(), s.readlines(1))",
                 "(b'', b'', [b''])"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

struct ErrorCase {
    const char* label;
    const char* code;  // over the stream s
    const char* error;
};

class InputStreamRefuses : public RequestTest, public ::testing::WithParamInterface<ErrorCase> {};

// The position must still be 0 afterwards: arguments are checked before a byte is taken, so an
// application that catches the TypeError can still read the whole body.
TEST_P(InputStreamRefuses, WithTypeErrorReadingNothing) {
    host.setBody("abc");
    startRequest();
    bind("s", newInputStream(*context->request));
    // runPython gives the exception as its type name and message, or an empty string when the code
    // ran through.
    EXPECT_EQ(runPython(GetParam().code, ns.get()), GetParam().error);
    EXPECT_EQ(context->request->position, 0u);
}

// The last two rows concern the type itself: a script can neither call it to make a stream nor
// derive from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamRefuses,
    ::testing::Values(ErrorCase{"ReadString", "s.read('2')",
                                "TypeError: 'str' object cannot be interpreted as an integer"},
                      ErrorCase{"ReadTwoArguments", "s.read(1, 2)",
                                "TypeError: read() takes at most 1 argument (2 given)"},
                      ErrorCase{"ReadFloat", "s.read(1.5)",
                                "TypeError: 'float' object cannot be interpreted as an integer"},
                      ErrorCase{"ReadlineString", "s.readline('x')",
                                "TypeError: 'str' object cannot be interpreted as an integer"},
                      ErrorCase{"ReadlineTwoArguments", "s.readline(1, 2)",
                                "TypeError: readline() takes at most 1 argument (2 given)"},
                      ErrorCase{"ReadlinesFloat", "s.readlines(1.5)",
                                "TypeError: 'float' object cannot be interpreted as an integer"},
                      ErrorCase{"ReadlinesTwoArguments", "s.readlines(1, 2)",
                                "TypeError: readlines() takes at most 1 argument (2 given)"},
                      ErrorCase{"CallType", "type(s)()",
                                "TypeError: cannot create 'quoril.InputStream' instances"},
                      ErrorCase{
                          "Subclass", "class X(type(s)): pass",
                          "TypeError: type 'quoril.InputStream' is not an acceptable base type"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

// Python derives both attributes from the dotted type name by splitting it at the last dot.
TEST_F(RequestTest, InputStreamTypeIsNamedInModuleQuoril) {
    startRequest();
    bind("s", newInputStream(*context->request));
    EXPECT_EQ(reprOf("(type(s).__module__, type(s).__name__)", ns.get()),
              "('quoril', 'InputStream')");
}

const char* const kFinished = "ValueError: I/O operation on a finished request";

// The parameter is one call on the stream, so each way of reading is tried in each of the
// situations below.
class KeptInputStream : public RequestTest, public ::testing::WithParamInterface<const char*> {};

// The application kept the stream; its request is gone and the thread serves another, which
// may even sit at the same address.
TEST_P(KeptInputStream, RefusesOnTheThreadsNextRequest) {
    // Declared outside the block, so that the host outlives the request built on its control
    // block.
    HostDouble first;
    first.setBody("first body");
    {
        // Leaving the block ends this request while the namespace still holds its stream. The
        // fixture's own request starts only after that, so the thread serves one request at a
        // time.
        HttpContext kept(first.ecb());
        bind("s", newInputStream(*kept.request));
    }
    host.setBody("second body");
    startRequest();
    EXPECT_EQ(runPython(GetParam(), ns.get()), kFinished);
    // The error alone would not be enough: a stale stream must not have moved the new request's
    // position, nor have fetched bytes of its body from the client.
    EXPECT_EQ(context->request->position, 0u);
    EXPECT_TRUE(host.reads().empty());
}

// Here no second request is started, so the refusal cannot depend on finding a different request
// on the thread.
TEST_P(KeptInputStream, RefusesWhenNoRequestIsServed) {
    {
        host.setBody("body");
        HttpContext kept(host.ecb());
        bind("s", newInputStream(*kept.request));
    }
    EXPECT_EQ(runPython(GetParam(), ns.get()), kFinished);
}

// Another thread does not serve the stream's request, even while that request is live.
TEST_P(KeptInputStream, RefusesOnAForeignThread) {
    host.setBody("body", 2);
    startRequest();
    bind("s", newInputStream(*context->request));
    std::string error;
    // Taken while the lock is still held. The raw pointer stays valid because ns lives on in this
    // thread, which waits in join.
    PyObject* globals = ns.get();
    const char* code = GetParam();
    // The lock has to be given up before the join, or the foreign thread would wait for it in
    // GilHold while this one waits for the thread. The macro also opens a block that its
    // counterpart closes, so the thread must be joined in between.
    Py_BEGIN_ALLOW_THREADS;
    std::thread foreign([&] {
        GilHold hold;
        error = runPython(code, globals);
    });
    foreign.join();
    Py_END_ALLOW_THREADS;
    EXPECT_EQ(error, kFinished);
    EXPECT_EQ(context->request->position, 0u);
    // The refusal leaves the stream usable on its own thread: the two preloaded bytes "bo" and the
    // fetched "dy" still come out whole.
    EXPECT_EQ(reprOf("s.read(4)", ns.get()), "b'body'");
}

INSTANTIATE_TEST_SUITE_P(Methods, KeptInputStream,
                         ::testing::Values("s.read(1)", "s.readline()", "s.readlines(1)",
                                           "next(s)"));

class ClientBody : public RequestTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        // Twelve bytes without a line feed, so the line calls have to run to the end just as
        // read(12) does. Two bytes are preloaded and the other ten arrive at most three at a time,
        // which takes at least four client reads.
        host.setBody("ab" + std::string(10, 'c'), 2);
        host.setReadLimit(3);
    }
};

// A client that stops sending the body: the application gets an OSError, not a short body.
TEST_P(ClientBody, ThatFailsRaisesOSError) {
    host.failReadsAfter(4);
    startRequest();
    bind("s", newInputStream(*context->request));
    // The two preloaded bytes were already at hand, yet they are not returned as a result: the
    // error takes the place of a partial one.
    EXPECT_EQ(runPython(GetParam(), ns.get()),
              "OSError: The request body could not be read from the client.");
}

// Every wait for the client is made with the interpreter lock given up, and the lock is back
// afterwards.
TEST_P(ClientBody, IsReadWithoutTheInterpreterLock) {
    startRequest();
    bind("s", newInputStream(*context->request));
    // Keeping the result in a variable makes the call a plain statement, and the empty string
    // confirms that it raised nothing.
    ASSERT_EQ(runPython(std::string("r = ") + GetParam(), ns.get()), "");
    EXPECT_TRUE(PyGILState_Check());
    // Without a client read the loop below would check nothing and pass.
    ASSERT_FALSE(host.reads().empty());
    // A server variable is no wait on the network: asked with the lock held.
    context->request->getServerVariable("PATH_INFO");
    // This is the control: it shows that the double does record a held lock, so the false entries
    // below mean something.
    ASSERT_TRUE(host.callsUnderInterpreterLock().back());
    const auto calls = host.calls();
    const auto locked = host.callsUnderInterpreterLock();
    // The two lists run in parallel, entry i of one describing the same call as entry i of the
    // other.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == HostDouble::Call::ReadClient) {
            EXPECT_FALSE(locked[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ClientBody,
                         ::testing::Values("s.read(12)", "s.readline()", "s.readlines(1)",
                                           "next(s)"));

// Ten bytes are preloaded and 990 remain, which at seven a read takes at least 142 client reads
// for a single read(1000).
TEST_F(RequestTest, ReadGathersShortClientReadsIntoTheWholeCount) {
    host.setBody(std::string(1000, 'x'), 10);
    host.setReadLimit(7);
    startRequest();
    bind("s", newInputStream(*context->request));
    EXPECT_EQ(reprOf("len(s.read(1000))", ns.get()), "1000");
}

// The client sent less than it declared: each read ends early, and a short read hands back
// only what came.
TEST_F(RequestTest, ReadOfABodyThatEndsEarlyGivesWhatCame) {
    host.setBody("abcdef", 2);
    // Raised after setBody and before the request starts, so that the request believes in 100
    // bytes while only six will come. read(3) joins "ab" with "c", read(50) gets the "def" that is
    // left, and later calls find the end.
    host.ecb()->cbTotalBytes = 100;
    startRequest();
    bind("s", newInputStream(*context->request));
    EXPECT_EQ(reprOf("(s.read(3), s.read(50), s.read(), s.readline(5))", ns.get()),
              "(b'abc', b'def', b'', b'')");
}

class InputStreamLeaks : public RequestTest, public ::testing::WithParamInterface<const char*> {};

// Every read made and dropped many times over leaves no object behind, on the paths of a body
// that ends early as well as of one that is all there.
TEST_P(InputStreamLeaks, NoReferenceOfAnyRead) {
    std::string body;
    // The body is 60000 bytes against 50001 calls of step. read(3) uses it up after 20000 calls
    // and spends the rest at the early end, while read(0), at one byte a call, never gets there.
    for (int i = 0; i < 20000; ++i) {
        body += "ab\n";
    }
    host.setBody(body, 10000);
    host.ecb()->cbTotalBytes += 1000;  // never sent: the reads at the end come back short
    startRequest();
    bind("s", newInputStream(*context->request));
    // One step runs before the first count, so that what is allocated once on first use is not
    // taken for growth.
    const std::string code = std::string(
                                 "import sys\n"
                                 "def step():\n"
                                 "    ") +
                             GetParam() +
                             "\n"
                             "step()\n"
                             "before = sys.getallocatedblocks()\n"
                             "for _ in range(50000):\n"
                             "    step()\n"
                             "growth = sys.getallocatedblocks() - before\n";
    ASSERT_EQ(runPython(code, ns.get()), "");
    // The expression gives True or else the number itself, so a failure shows how much was left
    // behind. One block lost per call would come to about 50000, far over the allowance of 1000
    // for unrelated allocations.
    EXPECT_EQ(reprOf("growth < 1000 or growth", ns.get()), "True");
}

// next has a default here because the body runs out during the loop, and StopIteration would
// otherwise end the script.
INSTANTIATE_TEST_SUITE_P(Methods, InputStreamLeaks,
                         ::testing::Values("s.read(3)", "s.read(0)", "s.read()", "s.read(None)",
                                           "s.readline(2)", "s.readline()", "s.readlines(2)",
                                           "next(s, None)"));

}  // namespace
}  // namespace quoril::test
