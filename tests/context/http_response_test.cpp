// The response head and body as the host double receives them, and the environ's ownership.
#include "context/http_response.h"

#include "context/http_context.h"
#include "support/host_double.h"
#include "support/python_runtime.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quoril {
namespace {

using Call = test::HostDouble::Call;
using test::GilHold;
using test::HostDouble;

// Declaration order matters: the context is built on the host's control block, so the host must
// come first and be destroyed last. The reference points into the context and is valid only as
// long as it.
struct Request {
    HostDouble host;
    HttpContext context{host.ecb()};
    HttpResponse& response = *context.response;
};

TEST(HttpResponse, NewResponseSendsTheDefaultHead) {
    Request r;
    EXPECT_EQ(r.response.getStatus(), "200 OK");
    EXPECT_EQ(r.response.headersSent, 0u);
    r.response.sendHeaders();
    EXPECT_EQ(r.response.headersSent, 1u);

    const auto sends = r.host.headerSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].status, "200 OK");
    EXPECT_EQ(sends[0].cchStatus, 6u);
    EXPECT_EQ(sends[0].header, "content-type: text/plain\r\n\r\n");
    // Counts the text without its terminating NUL: 24 characters of header, its line end and the
    // blank line's line end make 28.
    EXPECT_EQ(sends[0].cchHeader, 28u);
    EXPECT_EQ(sends[0].keepConn, FALSE);
    EXPECT_TRUE(sends[0].nulTerminated);

    const auto calls = r.host.supportCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, HSE_REQ_SEND_RESPONSE_HEADER_EX);
    EXPECT_TRUE(calls[0].hadBuffer);
    // The head travels entirely through the buffer argument; the size and data type pointers are
    // null.
    EXPECT_FALSE(calls[0].hadSize);
    EXPECT_FALSE(calls[0].hadDataType);
}

TEST(HttpResponse, HeadGoesOutOnceBeforeTheFirstBodyBytes) {
    Request r;
    r.response.writeBody("hello ");
    r.response.sendHeaders();
    r.response.setStatus("500 Internal Server Error");
    r.response.setHeader("X-Late", "1");
    r.response.writeBody(std::string("world"));
    r.response.sendHeaders();

    // The first writeBody triggers the head by itself, so one support call comes before the two
    // writes, and neither later sendHeaders adds another.
    EXPECT_EQ(r.host.calls(), (std::vector<Call>{Call::ServerSupportFunction, Call::WriteClient,
                                                 Call::WriteClient}));
    ASSERT_EQ(r.host.headerSends().size(), 1u);
    EXPECT_EQ(r.host.headerSends()[0].status, "200 OK")
        << "changes after the head stay off the wire";
    EXPECT_EQ(r.host.written(), "hello world");
    for (const auto& write : r.host.writes()) {
        EXPECT_EQ(write.flags, 0u);
        EXPECT_EQ(write.size, write.bytes.size());
    }
}

TEST(HttpResponse, EmptyBodyWriteStillSendsTheHeadAndCallsWriteClient) {
    Request r;
    // Zero bytes are still passed on as a write of size 0, so an empty body is enough to get the
    // head sent.
    r.response.writeBody("");
    EXPECT_EQ(r.host.calls(), (std::vector<Call>{Call::ServerSupportFunction, Call::WriteClient}));
    ASSERT_EQ(r.host.writes().size(), 1u);
    EXPECT_EQ(r.host.writes()[0].size, 0u);
    EXPECT_EQ(r.host.writes()[0].flags, 0u);
}

TEST(HttpResponse, FailedCallsAreNotRetried) {
    Request r;
    r.host.setServerSupportFails(true);
    r.host.setWriteClientFails(true);
    r.response.sendHeaders();
    EXPECT_EQ(r.response.headersSent, 1u) << "the head counts as sent after one attempt";
    EXPECT_FALSE(r.response.writeBody("lost"));
    // The first failure does not stop later writes from reaching the host, hence two writes below.
    // The head is marked as sent although its call failed, hence a single head.
    EXPECT_FALSE(r.response.writeBody("lost too"));
    EXPECT_EQ(r.host.headerSends().size(), 1u);
    EXPECT_EQ(r.host.writes().size(), 2u);
    EXPECT_TRUE(r.response.bodyTruncated) << "a body the client did not take is cut off";
}

TEST(HttpResponse, WriteBodyTellsWhetherTheClientTookTheBytes) {
    Request r;
    // Lets one write through and refuses those after it, so the flag is seen both before and after
    // it changes.
    r.host.failWritesAfter(1);
    EXPECT_TRUE(r.response.writeBody("taken"));
    EXPECT_FALSE(r.response.bodyTruncated);
    EXPECT_FALSE(r.response.writeBody("refused"));
    EXPECT_TRUE(r.response.bodyTruncated);
}

struct HeadCase {
    const char* name;
    // Starts from a new response, which already holds the default content-type; cases that want
    // only their own headers clear it first.
    std::function<void(HttpResponse&)> change;
    std::string header;  // the header text sent
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class HeaderText : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeaderText, IsSentAsTheMapHoldsIt) {
    Request r;
    GetParam().change(r.response);
    r.response.sendHeaders();
    const auto sends = r.host.headerSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].header, GetParam().header);
    // The length passed to the host must match the text exactly, including the blank line that
    // ends the head. With no headers at all, that is just 2 bytes.
    EXPECT_EQ(sends[0].cchHeader, GetParam().header.size());
    EXPECT_TRUE(sends[0].nulTerminated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    ::testing::Values(
        HeadCase{"cleared", [](HttpResponse& r) { r.clearHeaders(); }, "\r\n"},
        HeadCase{"content_length_zero", [](HttpResponse& r) { r.setContentLength(0); },
                 "content-length: 0\r\ncontent-type: text/plain\r\n\r\n"},
        HeadCase{"content_length_largest",
                 [](HttpResponse& r) {
                     r.clearHeaders();
                     // All 20 digits of the largest 64-bit value must come out, with no sign and
                     // no cut to 32 bits.
                     r.setContentLength(std::numeric_limits<uint64_t>::max());
                 },
                 "content-length: 18446744073709551615\r\n\r\n"},
        HeadCase{"content_length_replaced",
                 [](HttpResponse& r) {
                     r.clearHeaders();
                     r.setContentLength(1000);
                     r.setContentLength(7);
                 },
                 "content-length: 7\r\n\r\n"},
        HeadCase{"set_replaces_the_default",
                 [](HttpResponse& r) { r.setHeader("content-type", "text/html"); },
                 "content-type: text/html\r\n\r\n"},
        HeadCase{"names_in_byte_order_uppercase_first",
                 [](HttpResponse& r) {
                     r.setHeader("x-zeta", "3");
                     r.setHeader("X-Zeta", "2");
                     r.setHeader("Content-Length", "5");
                     // Writes the lowercase name, so it stands beside "Content-Length" instead of
                     // replacing it. Byte order puts C before X, and both before c and x.
                     r.setContentLength(5);
                 },
                 "Content-Length: 5\r\nX-Zeta: 2\r\ncontent-length: 5\r\ncontent-type: "
                 "text/plain\r\nx-zeta: 3\r\n\r\n"},
        HeadCase{"prefix_name_first",
                 [](HttpResponse& r) {
                     r.clearHeaders();
                     r.setHeader("X-AB", "2");
                     // Set second but sent first, because a name sorts before any longer name that
                     // begins with it.
                     r.setHeader("X-A", "1");
                 },
                 "X-A: 1\r\nX-AB: 2\r\n\r\n"},
        HeadCase{"added_values_kept_in_order",
                 [](HttpResponse& r) {
                     r.clearHeaders();
                     r.addHeader("Set-Cookie", "b=2");
                     r.addHeader("Content-Type", "text/plain");
                     // Added after b=2 and sent after it, although a=1 would sort first: only
                     // names are ordered, not values.
                     r.addHeader("Set-Cookie", "a=1");
                 },
                 "Content-Type: text/plain\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n\r\n"},
        HeadCase{"set_replaces_every_added_value",
                 [](HttpResponse& r) {
                     r.clearHeaders();
                     r.addHeader("Set-Cookie", "b=2");
                     r.addHeader("Set-Cookie", "a=1");
                     r.addHeader("set-cookie", "c=3");
                     // Replaces both values under this exact spelling and leaves "set-cookie"
                     // alone, since set does not fold case.
                     r.setHeader("Set-Cookie", "only=1");
                 },
                 "Set-Cookie: only=1\r\nset-cookie: c=3\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpResponse, StatusTextGoesOutAsSet) {
    Request r;
    r.response.setStatus("404 Not Found");
    r.response.sendHeaders();
    ASSERT_EQ(r.host.headerSends().size(), 1u);
    EXPECT_EQ(r.host.headerSends()[0].status, "404 Not Found");
    EXPECT_EQ(r.host.headerSends()[0].cchStatus, 13u);
}

TEST(HttpResponse, EnvironIsAnEmptyDictOwnedOnce) {
    Request r;
    GilHold gil;
    PyObject* environ = r.response.environ.get();
    ASSERT_NE(environ, nullptr);
    EXPECT_TRUE(PyDict_CheckExact(environ));
    EXPECT_EQ(PyDict_Size(environ), 0);
    // A count of 1 means that the response holds the only reference, and that get lends the
    // pointer without adding one.
    EXPECT_EQ(Py_REFCNT(environ), 1);
}

TEST(HttpResponse, DestructionDropsTheEnviron) {
    PyObject* environ = nullptr;
    {
        Request r;
        // Declared after the request, so it is released first; the response is then destroyed
        // without this scope holding the GIL.
        GilHold gil;
        // The extra reference keeps the dict alive past the response. Without it, reading the
        // count afterwards would touch a freed object.
        environ = r.response.environ.newReference();
        EXPECT_EQ(Py_REFCNT(environ), 2);
    }
    GilHold gil;
    EXPECT_EQ(Py_REFCNT(environ), 1) << "the response let its reference go";
    // Gives back the test's own reference, the last one, which frees the dict while the GIL is
    // still held.
    Py_DECREF(environ);
}

// Bytes beyond what a DWORD counts go out in several writes instead of a count cut to 32 bits.
TEST(HttpResponse, BodyBeyondFourGigabytesIsNotTruncated) {
    // Gives 4294967300 bytes, which would become 4 if cut to 32 bits.
    const std::size_t length = std::size_t{std::numeric_limits<DWORD>::max()} + 5;
    // The pages are only read and no swap is reserved for them, so the test needs address space
    // for the body rather than that much memory.
    void* pages =
        mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) {
        GTEST_SKIP() << "no address space for the body";
    }
    Request r;
    // Keeps the host from copying more than four gigabytes; the sizes of the writes are enough
    // here.
    r.host.setRecordWriteBytes(false);
    r.response.writeBody(static_cast<const char*>(pages), length);
    munmap(pages, length);

    // Must be wider than a DWORD, or the sum would wrap just like the error this test looks for.
    std::uint64_t total = 0;
    for (const auto& write : r.host.writes()) {
        total += write.size;
    }
    EXPECT_EQ(total, length);
    // However many writes the body is split into, the head goes out once.
    EXPECT_EQ(r.host.headerSends().size(), 1u);
}

}  // namespace
}  // namespace quoril
