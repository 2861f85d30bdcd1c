// wsgi.errors: one event of the source "quoril" per string written.
#include "gateway/error_stream.h"

#include "request_fixture.h"

#include <gtest/gtest.h>

namespace quoril::test {
namespace {

using Events = std::vector<std::string>;

// The code has to finish without an exception. A failing assert inside it comes back as an
// AssertionError text where "" is expected.
struct WriteCase {
    const char* label;
    const char* code;  // over the stream e
    // The whole log in the order written; an empty list means that nothing was written at all.
    Events events;
};

class ErrorStreamWrites : public RequestTest, public ::testing::WithParamInterface<WriteCase> {
  protected:
    // No request is started, so context stays null and the stream has to work without one.
    void SetUp() override { bind("e", newErrorStream()); }
};

TEST_P(ErrorStreamWrites, OneEventPerString) {
    EXPECT_EQ(runPython(GetParam().code, ns.get()), "");
    // The log is read straight after the code has run, so an event has to be in the file by then,
    // even when the code never calls flush.
    EXPECT_EQ(eventMessages(), GetParam().events);
}

// print passes the value and its line ending to write separately, so print(42) makes two events.
// The NUL in 'a\0b' ends the text, which leaves "a", and \xe9 becomes the two bytes c3 a9.
// writelines passes over items that are not str: of 'a', 1, b'b', None and 'c' it writes 'a' and
// 'c', and raises nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorStreamWrites,
    ::testing::Values(
        WriteCase{"Write", "assert e.write('disk full') is None", {"disk full"}},
        WriteCase{"WriteLineFeedAlone", "e.write('\\n')", {"\n"}},
        WriteCase{"WriteEmpty", "e.write('')", {""}},
        WriteCase{"WriteEndsAtNul", "e.write('a\\0b')", {"a"}},
        WriteCase{"WriteNonAsciiAsUtf8", "e.write('caf\\xe9')", {"caf\xc3\xa9"}},
        WriteCase{"PrintIsValueThenLineFeed", "print(42, file=e)", {"42", "\n"}},
        WriteCase{
            "WritelinesInOrder", "assert e.writelines(['a', 'b', 'c']) is None", {"a", "b", "c"}},
        WriteCase{"WritelinesEmpty", "e.writelines([])", {}},
        WriteCase{"WritelinesOnlyStrItems", "e.writelines(['a', 1, b'b', None, 'c'])", {"a", "c"}},
        WriteCase{"WritelinesAnyIterable", "e.writelines(x for x in ('p', 'q'))", {"p", "q"}},
        WriteCase{"Flush", "assert e.flush() is None", {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

struct ErrorCase {
    const char* label;
    const char* code;
    const char* error;
    // Events written before the failure; they stay in the log.
    Events events;
};

class ErrorStreamRefuses : public RequestTest, public ::testing::WithParamInterface<ErrorCase> {
  protected:
    void SetUp() override { bind("e", newErrorStream()); }
};

TEST_P(ErrorStreamRefuses, WithTheErrorWritingOnlyWhatCameBefore) {
    EXPECT_EQ(runPython(GetParam().code, ns.get()), GetParam().error);
    EXPECT_EQ(eventMessages(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorStreamRefuses,
    ::testing::Values(
        ErrorCase{"WriteNoArgument",
                  "e.write()",
                  "TypeError: write() takes exactly 1 argument (0 given)",
                  {}},
        ErrorCase{"WriteTwoArguments",
                  "e.write('a', 'b')",
                  "TypeError: write() takes exactly 1 argument (2 given)",
                  {}},
        ErrorCase{
            "WriteInt", "e.write(5)", "TypeError: a bytes-like object is required, not 'int'", {}},
        ErrorCase{"FlushWithArgument",
                  "e.flush(1)",
                  "TypeError: flush() takes exactly 0 arguments (1 given)",
                  {}},
        ErrorCase{"WritelinesInt",
                  "e.writelines(5)",
                  "TypeError: Argument should be an iterable of strings.",
                  {}},
        ErrorCase{"WritelinesNoArgument",
                  "e.writelines()",
                  "TypeError: writelines() takes exactly 1 argument (0 given)",
                  {}},
        ErrorCase{"WritelinesIterableRaises",
                  "def lines():\n"
                  "    yield 'first'\n"
                  "    raise OSError('mid-walk')\n"
                  "e.writelines(lines())",
                  "OSError: mid-walk",
                  {"first"}},
        ErrorCase{"WritelinesUnencodableItem",
                  "e.writelines(['ok', '\\udcff', 'never'])",
                  "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udcff' in "
                  "position 0: surrogates not allowed",
                  {"ok"}},
        ErrorCase{
            "CallType", "type(e)()", "TypeError: cannot create 'quoril.ErrorStream' instances", {}},
        ErrorCase{"Subclass",
                  "class X(type(e)): pass",
                  "TypeError: type 'quoril.ErrorStream' is not an acceptable base type",
                  {}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

// Calling the type is refused, so the test reaches it through an instance made in C++.
TEST_F(RequestTest, ErrorStreamTypeIsNamedInModuleQuoril) {
    bind("e", newErrorStream());
    EXPECT_EQ(reprOf("(type(e).__module__, type(e).__name__)", ns.get()),
              "('quoril', 'ErrorStream')");
}

}  // namespace
}  // namespace quoril::test
