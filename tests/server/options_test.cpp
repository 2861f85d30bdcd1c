#include "options.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, AcceptsAndRefuses) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
    } cases[] = {
        {{"--root", "/srv"}, Outcome::Run},
        {{"--root=/srv", "--quiet"}, Outcome::Run},
        {{"--help"}, Outcome::Help},
        {{"--root", "/srv", "--help"}, Outcome::Help},
        {{}, Outcome::Error},
        {{"--quiet"}, Outcome::Error},
        {{"--root"}, Outcome::Error},
        {{"--root", "/srv", "--bogus"}, Outcome::Error},
        {{"--root", "/srv", "--listen", "nocolon"}, Outcome::Error},
        {{"--root", "/srv", "--listen", "127.0.0.1:70000"}, Outcome::Error},
        {{"--root", "/srv", "--listen", "127.0.0.1:-1"}, Outcome::Error},
        {{"--root", "/srv", "--header-timeout", "0"}, Outcome::Error},
        {{"--root", "/srv", "--header-timeout", "soon"}, Outcome::Error},
        {{"--root", "/srv", "--max-body-size", "4294967296"}, Outcome::Error},
        {{"--root", "/srv", "--io-threads", "0"}, Outcome::Error},
        {{"--root", "/srv", "--max-request-line", "9000", "--max-header-size", "4096"},
         Outcome::Error},
    };
    for (const Case& c : cases) {
        ParsedOptions p = parseOptions(c.args);
        EXPECT_EQ(p.outcome, c.outcome) << (c.args.empty() ? "(none)" : c.args.back());
        if (p.outcome == Outcome::Error) {
            EXPECT_FALSE(p.error.empty());
        }
    }
}

TEST(ParseOptions, Values) {
    ParsedOptions p = parseOptions({"--root", "/srv", "--listen", "[::1]:0", "--extension", "/x.so",
                                    "--event-log=/tmp/e", "--body-timeout", "0.25",
                                    "--max-body-size", "1048576", "--io-threads", "2"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    const ServerOptions& o = p.options;
    EXPECT_EQ(o.root, "/srv");
    EXPECT_EQ(o.listenHost, "::1");
    EXPECT_EQ(o.listenPort, 0);
    EXPECT_EQ(o.extensionPath, "/x.so");
    EXPECT_EQ(o.eventLog, "/tmp/e");
    EXPECT_EQ(o.bodyTimeout, Millis(250));
    EXPECT_EQ(o.maxBodyBytes, 1048576u);
    EXPECT_EQ(o.ioThreads, 2u);
    EXPECT_FALSE(o.quiet);

    ServerOptions defaults = parseOptions({"--root", "/srv"}).options;
    EXPECT_EQ(defaults.listenHost, "127.0.0.1");
    EXPECT_EQ(defaults.listenPort, 8080);
    EXPECT_TRUE(defaults.extensionPath.empty());
}

TEST(ParseListen, Forms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"localhost:0", true, "localhost", 0},
        {"[::1]:80", true, "::1", 80},
        {"::1:80", false, "", 0},
        {":80", false, "", 0},
        {"[::1]80", false, "", 0},
        {"host:", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        std::uint16_t port = 1;
        EXPECT_EQ(parseListen(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
}  // namespace quoril::server
