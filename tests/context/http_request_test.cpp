// Server variables and body reads against the host double.
#include "context/http_request.h"

#include "context/http_context.h"
#include "support/host_double.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quoril {
namespace {

using namespace std::string_literals;
using test::HostDouble;

// --- Server variables ------------------------------------------------------------------

struct VariableCase {
    // Becomes part of the test's name through the lambda at the instantiation, so it must be
    // unique in its suite and hold only letters, digits and underscores.
    const char* name;
    const char* variable;
    std::string value;  // what the host holds; the variable is unknown when absent is set
    bool absent;
    bool sizeOnly;
    std::string expected;
    // The list is compared whole, so an extra call, a missing one or a wrong size fails the test.
    // The first call offers 20 bytes; a second, when the value did not fit, offers its length plus
    // one for the NUL.
    std::vector<DWORD> bufferSizes;  // one per GetServerVariable call
};

// GoogleTest finds this by its argument type and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const VariableCase& c, std::ostream* out) { *out << c.name; }

class ServerVariable : public ::testing::TestWithParam<VariableCase> {};

TEST_P(ServerVariable, IsFetchedWithTheExpectedCalls) {
    const VariableCase& c = GetParam();
    HostDouble host;
    host.setReportSizeOnly(c.sizeOnly);
    if (!c.absent) {
        host.setServerVariable(c.variable, c.value);
    }
    // A second variable the host knows, so that it holds something even in the cases where the
    // name asked for is unknown.
    host.setServerVariable("OTHER", "other value");
    HttpContext context(host.ecb());
    // A stale error from earlier must not pass for "buffer too small".
    SetLastError(ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(context.request->getServerVariable(c.variable), c.expected);

    std::vector<DWORD> sizes;
    for (const auto& query : host.variableQueries()) {
        EXPECT_EQ(query.name, c.variable);
        sizes.push_back(query.bufferSize);
    }
    EXPECT_EQ(sizes, c.bufferSizes);
}

// These sit on both sides of the first buffer: 19 characters and the NUL fill its 20 bytes
// exactly, while 20 characters need 21 and so a second call.
const std::string k19(19, 'n');
const std::string k20(20, 't');
const std::string k300(300, 'h');

// An unknown name must give an empty string after a single call, even though the last error was
// left at ERROR_INSUFFICIENT_BUFFER: taking that for the host's answer would cost a second call.
// The cases marked sizeOnly repeat the long and unknown values with a host that reports only the
// size. The s suffix keeps the bytes behind the NUL in the host's value, so that the test can see
// the result being cut at "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerVariable,
    ::testing::Values(
        VariableCase{"nineteen_bytes_one_call", "V", k19, false, false, k19, {20}},
        VariableCase{"twenty_bytes_two_calls", "V", k20, false, false, k20, {20, 21}},
        VariableCase{"twenty_bytes_host_reports_size_only", "V", k20, false, true, k20, {20, 21}},
        VariableCase{"long_value", "ALL_HTTP", k300, false, false, k300, {20, 301}},
        VariableCase{
            "long_value_host_reports_size_only", "ALL_HTTP", k300, false, true, k300, {20, 301}},
        VariableCase{"empty_value", "QUERY_STRING", "", false, false, "", {20}},
        VariableCase{"value_ends_at_its_nul", "V", "ab\0cd"s, false, false, "ab", {20}},
        VariableCase{"unknown_name", "NO_SUCH_VARIABLE", "", true, false, "", {20}},
        VariableCase{
            "unknown_name_host_reports_size_only", "NO_SUCH_VARIABLE", "", true, true, "", {20}}),
    [](const auto& info) { return std::string(info.param.name); });

// The query into a string kept across queries, as the environ builder makes fifty of them: its
// room is the first buffer, nothing of an earlier value shows in a later one.
struct KeptQuery {
    const char* variable;
    std::string expected;
    std::size_t calls;  // GetServerVariable calls it takes
};

struct KeptCase {
    const char* name;
    bool sizeOnly;
    std::vector<KeptQuery> queries;
};

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptServerVariable : public ::testing::TestWithParam<KeptCase> {};

// Longer than the largest room, so it takes two calls however often it is asked for, unlike k300,
// which fits in one.
const std::string k2000(2000, 'x');
// A value with its NUL exactly fills the room; one byte more takes a second call.
const std::string kRoomFull(HttpRequest::kServerVariableMaxRoom - 1, 'f');
const std::string kRoomOver(HttpRequest::kServerVariableMaxRoom, 'o');

// One string is handed to every other query and overwritten by the ones between, so whatever a
// query fails to clear shows up in the next comparison. The order of a case's queries therefore
// matters, and so does whether a query stands at an even place (into the string) or an odd one (in
// place).
TEST_P(KeptServerVariable, ReusesItsRoomAndLeavesNothingBehind) {
    const KeptCase& c = GetParam();
    HostDouble host;
    host.setReportSizeOnly(c.sizeOnly);
    host.setServerVariables({{"SHORT", "v"},
                             {"LONG", k300},
                             {"LONGER", k300 + "!"},
                             {"HUGE", k2000},
                             {"NUL", "ab\0cd"s},
                             {"EMPTY", ""},
                             {"FULL", kRoomFull},
                             {"OVER", kRoomOver}});
    HttpContext context(host.ecb());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    std::string value;
    // The host's record of calls only grows; this is how many of them earlier queries account for,
    // so queries[seen] is the first call of the current one.
    std::size_t seen = 0;
    bool inPlace = false;  // every other query reads the value where it lies
    for (const KeptQuery& query : c.queries) {
        if (inPlace) {
            value = std::string(context.request->serverVariable(query.variable));
        } else {
            context.request->getServerVariable(query.variable, value);
        }
        inPlace = !inPlace;
        EXPECT_EQ(value, query.expected) << query.variable;
        const auto queries = host.variableQueries();
        // Must stop the test on a mismatch, because the lines below index the calls this one has
        // counted.
        ASSERT_EQ(queries.size() - seen, query.calls) << query.variable;
        const DWORD offered = queries[seen].bufferSize;
        EXPECT_GE(offered, HttpRequest::kServerVariableRoom) << query.variable;
        EXPECT_LE(offered, HttpRequest::kServerVariableMaxRoom) << query.variable;
        // The second call offers exactly what the value needs: 2001 bytes for the 2000 characters
        // of HUGE.
        if (query.calls == 2) {
            EXPECT_EQ(queries[seen + 1].bufferSize, query.expected.size() + 1) << query.variable;
        }
        seen = queries.size();
    }
}

// NO_SUCH_VARIABLE follows a known value on purpose: it must come back empty and not as the value
// before it. In nothing_of_an_earlier_value_remains it is asked for twice, second in the list
// (read in place) and fifth (into the string, which then still holds "v"), so both ways of reading
// are covered.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptServerVariable,
    ::testing::Values(
        KeptCase{"short_values_one_call_each",
                 false,
                 {{"SHORT", "v", 1}, {"EMPTY", "", 1}, {"SHORT", "v", 1}}},
        KeptCase{"values_that_fit_the_room_one_call_each",
                 false,
                 {{"LONG", k300, 1}, {"LONGER", k300 + "!", 1}, {"SHORT", "v", 1}}},
        KeptCase{"long_values_host_reports_size_only",
                 true,
                 {{"LONG", k300, 1}, {"HUGE", k2000, 2}, {"LONG", k300, 1}}},
        KeptCase{"huge_value_two_calls_each_time", false, {{"HUGE", k2000, 2}, {"HUGE", k2000, 2}}},
        KeptCase{"nothing_of_an_earlier_value_remains",
                 false,
                 {{"LONG", k300, 1},
                  {"NO_SUCH_VARIABLE", "", 1},
                  {"NUL", "ab", 1},
                  {"SHORT", "v", 1},
                  {"NO_SUCH_VARIABLE", "", 1},
                  {"HUGE", k2000, 2},
                  {"EMPTY", "", 1}}},
        KeptCase{"a_value_filling_the_room_one_call_one_byte_more_two",
                 false,
                 {{"FULL", kRoomFull, 1},
                  {"OVER", kRoomOver, 2},
                  {"FULL", kRoomFull, 1},
                  {"SHORT", "v", 1},
                  {"OVER", kRoomOver, 2},
                  {"EMPTY", "", 1}}},
        KeptCase{"room_boundary_host_reports_size_only",
                 true,
                 {{"FULL", kRoomFull, 1}, {"OVER", kRoomOver, 2}, {"SHORT", "v", 1}}},
        KeptCase{"nothing_remains_host_reports_size_only",
                 true,
                 {{"LONG", k300, 1}, {"NO_SUCH_VARIABLE", "", 1}, {"NUL", "ab", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Body ------------------------------------------------------------------------------

struct Step {
    // A step that fails is only checked for its exception; its expected text is not looked at.
    bool line;  // readLine, else readBytes(count)
    uint32_t count;
    std::string expected;
    bool fails = false;  // throws BodyReadError
};

Step bytes(uint32_t count, std::string expected) { return {false, count, std::move(expected)}; }
Step line(std::string expected) { return {true, 0, std::move(expected)}; }
Step failingBytes(uint32_t count) { return {false, count, "", true}; }
Step failingLine() { return {true, 0, "", true}; }

struct BodyCase {
    const char* name;
    std::string body;
    // How many bytes of the body the host hands over up front; the rest has to be fetched through
    // ReadClient.
    std::size_t preloaded;
    std::vector<Step> steps;
    // Covers all steps together, failed ones included, in the order the calls were made.
    std::vector<DWORD> asked;  // the size asked of each ReadClient call
    uint32_t position;         // after the last step
    std::function<void(HostDouble&)> script = nullptr;
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class BodyRead : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyRead, ServesEachStepInOrder) {
    const BodyCase& c = GetParam();
    HostDouble host;
    host.setBody(c.body, c.preloaded);
    // Has to run after setBody, whose values some scripts overwrite, and before the context is
    // built from the host's block.
    if (c.script) {
        c.script(host);
    }
    HttpContext context(host.ecb());
    HttpRequest& request = *context.request;

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) +
                     (step.line ? " readLine" : " readBytes(" + std::to_string(step.count) + ")"));
        // The position is not compared after a failed step, but bytes taken before the failure do
        // count in the final one. In failure_in_the_middle_throws 2 bytes are preloaded and 3 of
        // the 4 asked for arrive before the next call fails, so the position ends at 5 and the
        // following readLine asks for the remaining 3.
        if (step.fails) {
            EXPECT_THROW(step.line ? request.readLine() : request.readBytes(step.count),
                         BodyReadError);
            continue;
        }
        const uint32_t before = request.position;
        const std::string got = step.line ? request.readLine() : request.readBytes(step.count);
        EXPECT_EQ(got, step.expected);
        // The position counts bytes returned, not bytes fetched: readLine may fetch past the line
        // feed, and those bytes wait for the next step.
        EXPECT_EQ(request.position, before + got.size()) << "position follows what was returned";
    }
    std::vector<DWORD> asked;
    for (const auto& read : host.reads()) {
        asked.push_back(read.asked);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(request.position, c.position);
}

// A count this large shows whether the bounds check overflows: at position 2, adding kMax - 1
// gives 0 in 32 bits, which would pass for a position inside the body.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// readBytes asks the client only for what it still lacks, and readLine, in bodies this small, for
// the whole rest. In lines_across_short_client_reads the first line asks for 11 and gets "b\nc";
// the "c" left over serves bytes(2), which asks for just 1 more. A readBytes that reaches past the
// declared end returns nothing and leaves the position alone, so bytes(11) on ten bytes is
// followed by a full bytes(10). A client that ends early is no error: what has arrived is
// returned, then empty strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyRead,
    ::testing::Values(
        BodyCase{"fully_preloaded", "abc", 3, {bytes(3, "abc"), bytes(1, "")}, {}, 3},
        BodyCase{"past_the_end_then_exactly_to_it",
                 "0123456789",
                 10,
                 {bytes(11, ""), bytes(10, "0123456789"), bytes(1, "")},
                 {},
                 10},
        BodyCase{"split_between_preloaded_and_client",
                 "0123456789",
                 4,
                 {bytes(6, "012345"), bytes(4, "6789")},
                 {2, 4},
                 10},
        // A client delivering less than asked is asked again until the count is there.
        BodyCase{"short_reads_are_gathered",
                 "0123456789",
                 4,
                 {bytes(6, "012345"), bytes(4, "6789")},
                 {2, 1, 4, 3, 2, 1},
                 10,
                 [](HostDouble& host) { host.setReadLimit(1); }},
        BodyCase{"failed_read_client_throws",
                 "abcdef",
                 2,
                 {failingBytes(4), failingLine(), failingBytes(2)},
                 {2, 4, 2},
                 2,
                 [](HostDouble& host) { host.failReadsAfter(0); }},
        BodyCase{"failure_in_the_middle_throws",
                 "abcdefgh",
                 2,
                 {failingBytes(6), failingLine()},
                 {4, 1, 3},
                 5,
                 [](HostDouble& host) { host.failReadsAfter(3); }},
        BodyCase{"huge_count_on_a_small_body", "abc", 3, {bytes(kMax, ""), bytes(3, "abc")}, {}, 3},
        BodyCase{"huge_count_that_wraps_32_bits",
                 "abc",
                 1,
                 {bytes(2, "ab"), bytes(kMax - 1, ""), bytes(kMax, ""), bytes(1, "c")},
                 {1, 1},
                 3},
        BodyCase{"nul_bytes",
                 "a\0b\0\n\0"s,
                 2,
                 {bytes(4, "a\0b\0"s), line("\n"), line("\0"s)},
                 {2, 2},
                 6},
        BodyCase{"lines_preloaded", "a\nb", 3, {line("a\n"), line("b"), line(""), line("")}, {}, 3},
        BodyCase{"two_line_feeds", "\n\n", 2, {line("\n"), line("\n"), line("")}, {}, 2},
        BodyCase{"carriage_return_is_ordinary", "a\r\nb\r", 5, {line("a\r\n"), line("b\r")}, {}, 5},
        BodyCase{"line_across_the_split",
                 "hello\nworld",
                 3,
                 {line("hello\n"), line("world"), line("")},
                 {8},
                 11},
        // Lines come in blocks of the client's bytes; what is left of a block serves the next.
        BodyCase{"lines_across_short_client_reads",
                 "ab\ncdefgh\nij",
                 1,
                 {line("ab\n"), bytes(2, "cd"), line("efgh\n"), line("ij"), line("")},
                 {11, 1, 7, 4, 1},
                 12,
                 [](HostDouble& host) { host.setReadLimit(3); }},
        BodyCase{
            "empty_body", "", 0, {line(""), bytes(1, ""), bytes(5, ""), bytes(kMax, "")}, {}, 0},
        BodyCase{"read_bytes_then_read_line",
                 "abc\ndef",
                 7,
                 {bytes(2, "ab"), line("c\n"), line("def")},
                 {},
                 7},
        BodyCase{"client_ends_early",
                 "ab\ncd",
                 1,
                 {line("ab\n"), line("cd"), line(""), bytes(1, "")},
                 {9, 5, 5, 1},
                 5,
                 [](HostDouble& host) { host.ecb()->cbTotalBytes = 10; }},
        BodyCase{"preloaded_count_beyond_the_body",
                 "ab\ncdef\n",
                 8,
                 {bytes(6, ""), line("ab\n"), line("cd"), line(""), bytes(1, "")},
                 {},
                 5,
                 [](HostDouble& host) { host.ecb()->cbTotalBytes = 5; }},
        BodyCase{"preloaded_count_without_bytes",
                 "abcd",
                 0,
                 {bytes(2, "ab"), line("cd")},
                 {2, 2},
                 4,
                 [](HostDouble& host) {
                     // A count without a pointer is treated as nothing preloaded, so both steps go
                     // to the client for all of their bytes.
                     host.ecb()->cbAvailable = 3;
                     host.ecb()->lpbData = nullptr;
                 }},
        BodyCase{"client_reports_more_than_asked",
                 "abcdef",
                 2,
                 // Never more than asked is taken, whatever the host reports.
                 {bytes(3, "abc"), line("d\0\0"s), bytes(2, "")},
                 {1, 3},
                 6,
                 [](HostDouble& host) {
                     // The host claims 100 bytes too many and really delivers two, "c" and "d".
                     // The line step asks for 3, gets only the "d" and still takes 3, so the two
                     // places never filled come back as zero bytes.
                     host.setReadOverReport(100);
                     host.failReadsAfter(2);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyRead, FullyPreloadedBodyIsReadWithoutTheClient) {
    HostDouble host;
    host.setBody("line one\nline two\n");
    HttpContext context(host.ecb());
    // Only the end of the body gives an empty string, since a blank line still carries its line
    // feed; the loop therefore reads everything.
    while (!context.request->readLine().empty()) {
    }
    EXPECT_TRUE(host.reads().empty());
}

}  // namespace
}  // namespace quoril
