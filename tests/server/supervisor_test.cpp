/*
 * Checks four things a supervisor of worker processes depends on: the delay before a restart, the
 * request limit that retires a worker, the one-line form of text on the worker channel, and the
 * listening sockets. The first three are plain calls with fixed inputs. The listener test binds
 * real loopback sockets, asks for port 0 so that the kernel picks a free one, and reads the number
 * back to compare the sockets with each other.
 */
#include "garden/supervisor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/listener.h"
#include "garden/worker_process.h"

namespace quoril::server {
namespace {

TEST(Supervisor, RestartDelayGrowsWithQuickDeathsAndIsCapped) {
    // The delay starts at 500 ms with the second quick death and doubles: 3 gives 1000, 4 gives
    // 2000. Eight would give 32000, so it shows the cap of 30000, and 100 shows that the cap holds
    // where plain doubling would overflow.
    struct Case {
        unsigned quickDeaths;
        long long ms;
    } cases[] = {{0, 0}, {1, 0}, {2, 500}, {3, 1000}, {4, 2000}, {8, 30000}, {100, 30000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Supervisor::restartDelay(c.quickDeaths).count(), c.ms) << c.quickDeaths;
    }
}

TEST(RequestBudget, ReachesItsJitteredLimitExactlyOnce) {
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        RequestBudget budget(80, seed);
        ASSERT_GE(budget.limit(), 80u);
        ASSERT_LE(budget.limit(), 90u);
        // 200 spends run well past the highest limit of 90, so a second true would be counted.
        std::uint64_t reached = 0, at = 0;
        for (std::uint64_t i = 1; i <= 200; ++i) {
            if (budget.spend()) {
                ++reached;
                at = i;
            }
        }
        EXPECT_EQ(reached, 1u);
        EXPECT_EQ(at, budget.limit());
    }
    // Different workers draw different limits.
    EXPECT_NE(RequestBudget(1000, 1).limit(), RequestBudget(1000, 2).limit());
}

// A traceback crosses the worker's channel as one line and comes out whole.
TEST(WorkerChannel, LinesCarryTextWithLineBreaksAndBackslashes) {
    for (const std::string& text :
         {std::string("Traceback:\n  File \"C:\\x\\n.py\"\n"), std::string("\\"),
          std::string("\\n"), std::string("a\n\nb"), std::string()}) {
        const std::string line = escapeLine(text);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(unescapeLine(line), text) << line;
    }
}

TEST(RequestBudget, ZeroIsOff) {
    RequestBudget budget(0, 7);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.spend());
}

std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(Listeners, OneReusePortSocketPerWorkerOnOnePortThatMustBeFree) {
    ListenAddress any{ListenAddress::Kind::Tcp, "127.0.0.1", 0, {}, false};
    std::vector<ListeningSocket> sockets;
    std::string error;
    ASSERT_TRUE(bindListeners({any}, sockets, error, 3)) << error;
    ASSERT_EQ(sockets.size(), 3u);
    const std::uint16_t port = portOf(sockets[0].fd());
    EXPECT_NE(port, 0);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(portOf(sockets[i].fd()), port);
        EXPECT_EQ(sockets[i].copy(), i);
        EXPECT_EQ(sockets[i].copies(), 3u);
        int on = 0;
        socklen_t size = sizeof on;
        ::getsockopt(sockets[i].fd(), SOL_SOCKET, SO_REUSEPORT, &on, &size);
        EXPECT_EQ(on, 1);
    }
    // A second garden on the same port is refused, not let in to share it.
    ListenAddress taken = any;
    // The three sockets above are still open here, which keeps the port taken.
    taken.port = port;
    std::vector<ListeningSocket> others;
    EXPECT_FALSE(bindListeners({taken}, others, error, 2));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    // One worker: a plain socket.
    std::vector<ListeningSocket> single;
    ASSERT_TRUE(bindListeners({any}, single, error, 1)) << error;
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].copies(), 1u);
}

}  // namespace
}  // namespace quoril::server
