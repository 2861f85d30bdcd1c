#include "config/options.h"

#include <cstdio>
#include <fstream>

#include "config/config_file.h"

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
        {{"--version"}, Outcome::Version},
        {{"--root", "/srv", "--access-log-format", "xml"}, Outcome::Error},
        {{"--root", "/srv", "--listen", "unix:"}, Outcome::Error},
        {{"--root", "/srv", "--config"}, Outcome::Error},
        {{"--root", "/srv", "--listen-tls", "127.0.0.1:443"}, Outcome::Error},
        {{"--root", "/srv", "--listen-tls", "127.0.0.1:443", "--tls-cert", "c.pem"},
         Outcome::Error},
        {{"--root", "/srv", "--tls-client-ca", "ca.pem"}, Outcome::Error},
        {{"--root", "/srv", "--listen-tls", "127.0.0.1:443", "--tls-cert", "c.pem", "--tls-key",
          "k.pem"},
         Outcome::Run},
        {{"--root", "/srv", "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "unix"},
         Outcome::Run},
        {{"--root", "/srv", "--trusted-proxy", "10.0.0.0/33"}, Outcome::Error},
        {{"--root", "/srv", "--config", "/nonexistent/quoril.conf"}, Outcome::Error},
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
        {{"--root", "/srv", "--max-queue", "0"}, Outcome::Error},
        {{"--root", "/srv", "--queue-timeout", "-1"}, Outcome::Error},
        {{"--root", "/srv", "--max-request-line", "9000", "--max-header-size", "4096"},
         Outcome::Error},
        {{"--root", "/srv", "--processes", "0"}, Outcome::Error},
        {{"--root", "/srv", "--processes", "many"}, Outcome::Error},
        {{"--root", "/srv", "--request-timeout", "-1"}, Outcome::Error},
        {{"--root", "/srv", "--max-requests", "x"}, Outcome::Error},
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
    ParsedOptions p =
        parseOptions({"--root", "/srv", "--listen", "[::1]:0", "--extension", "/x.so",
                      "--event-log=/tmp/e", "--body-timeout", "0.25", "--max-body-size", "1048576",
                      "--io-threads", "2", "--max-queue", "7", "--queue-timeout", "1.5"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    const ServerOptions& o = p.options;
    EXPECT_EQ(o.root, "/srv");
    ASSERT_EQ(o.listen.size(), 1u);
    EXPECT_EQ(o.listen[0].host, "::1");
    EXPECT_EQ(o.listen[0].port, 0);
    EXPECT_EQ(o.extensionPath, "/x.so");
    EXPECT_EQ(o.eventLog, "/tmp/e");
    EXPECT_EQ(o.bodyTimeout, Millis(250));
    EXPECT_EQ(o.maxBodyBytes, 1048576u);
    EXPECT_EQ(o.ioThreads, 2u);
    EXPECT_EQ(o.maxQueue, 7u);
    EXPECT_EQ(o.queueTimeout, Millis(1500));
    EXPECT_FALSE(o.quiet);

    ServerOptions defaults = parseOptions({"--root", "/srv"}).options;
    ASSERT_EQ(defaults.listen.size(), 1u);
    EXPECT_EQ(defaults.listen[0].host, "127.0.0.1");
    EXPECT_EQ(defaults.listen[0].port, 8080);
    EXPECT_EQ(defaults.accessLog, "-");
    EXPECT_EQ(defaults.accessLogFormat, AccessLogFormat::Common);
    EXPECT_TRUE(defaults.extensionPath.empty());
    EXPECT_EQ(defaults.maxQueue, 1000u);
    EXPECT_EQ(defaults.queueTimeout, Millis(30000));
    EXPECT_EQ(defaults.processes, 1u);
    EXPECT_EQ(defaults.maxRequests, 0u);
    EXPECT_EQ(defaults.requestTimeout, Millis(0));
}

TEST(ParseOptions, WorkerProcesses) {
    ServerOptions o = parseOptions({"--root", "/srv", "--processes", "auto", "--max-requests",
                                    "1000", "--request-timeout", "2.5"})
                          .options;
    EXPECT_EQ(o.processes, 0u);  // one per CPU, counted at start
    EXPECT_EQ(o.maxRequests, 1000u);
    EXPECT_EQ(o.requestTimeout, Millis(2500));
    o = parseOptions({"--root", "/srv", "--processes", "4", "--request-timeout", "0"}).options;
    EXPECT_EQ(o.processes, 4u);
    EXPECT_EQ(o.requestTimeout, Millis(0));
}

TEST(ParseOptions, RepeatedListen) {
    ParsedOptions p =
        parseOptions({"--root", "/srv", "--listen", "127.0.0.1:1", "--listen", "unix:/run/q.sock"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    ASSERT_EQ(p.options.listen.size(), 2u);
    EXPECT_EQ(p.options.listen[0].text(), "127.0.0.1:1");
    EXPECT_EQ(p.options.listen[1].kind, ListenAddress::Kind::Unix);
    EXPECT_EQ(p.options.listen[1].path, "/run/q.sock");
}

TEST(ParseOptions, ImportPaths) {
    ParsedOptions p = parseOptions(
        {"--root", "/srv", "--python-path", "lib", "--python-path=/opt/shared", "--venv", "/v"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    EXPECT_EQ(p.options.pythonPath, (std::vector<std::string>{"lib", "/opt/shared"}));
    EXPECT_EQ(p.options.venv, "/v");
    EXPECT_TRUE(parseOptions({"--root", "/srv"}).options.pythonPath.empty());
    EXPECT_EQ(parseOptions({"--root", "/srv", "--python-path", ""}).outcome, Outcome::Error);
    EXPECT_EQ(parseOptions({"--root", "/srv", "--venv="}).outcome, Outcome::Error);
}

TEST(ParseOptions, PlainAndTlsListenersReplaceTheirOwnKind) {
    const std::string path = ::testing::TempDir() + "quoril-options-tls.conf";
    {
        std::ofstream out(path);
        out << "root /srv\nlisten 127.0.0.1:1\nlisten-tls 127.0.0.1:2\ntls-cert c\ntls-key k\n";
    }
    ParsedOptions p = parseOptions({"--config", path, "--listen", "unix:/run/q.sock"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    ASSERT_EQ(p.options.listen.size(), 2u);
    EXPECT_TRUE(p.options.listen[0].tls);
    EXPECT_EQ(p.options.listen[0].port, 2);
    EXPECT_EQ(p.options.listen[1].text(), "unix:/run/q.sock");
    std::remove(path.c_str());
}

// A line without its value takes nothing from the next line: access-log is not a file "--quiet".
TEST(ParseOptions, ConfigLineWithoutItsValueIsAnError) {
    const std::string path = ::testing::TempDir() + "quoril-options-novalue.conf";
    std::ofstream(path) << "root /srv/site\naccess-log\nquiet\n";
    ParsedOptions p = parseOptions({"--config", path});
    EXPECT_EQ(p.outcome, Outcome::Error);
    EXPECT_EQ(p.error, "option --access-log needs a value");
    std::remove(path.c_str());
}

TEST(ParseOptions, ConfigFileUnderCommandLine) {
    const std::string path = ::testing::TempDir() + "quoril-options-test.conf";
    {
        std::ofstream out(path);
        out << "# site\nroot /srv/site\nlisten 127.0.0.1:1   # first\nlisten 127.0.0.1:2\n"
               "access-log-format json\nquiet\npython-path /srv/lib\npython-path /srv/more\n";
    }
    ParsedOptions fromFile = parseOptions({"--config", path});
    ASSERT_EQ(fromFile.outcome, Outcome::Run) << fromFile.error;
    EXPECT_EQ(fromFile.options.root, "/srv/site");
    EXPECT_EQ(fromFile.options.listen.size(), 2u);
    EXPECT_EQ(fromFile.options.accessLogFormat, AccessLogFormat::Json);
    EXPECT_TRUE(fromFile.options.quiet);
    EXPECT_EQ(fromFile.options.pythonPath, (std::vector<std::string>{"/srv/lib", "/srv/more"}));

    ParsedOptions both =
        parseOptions({"--root", "/srv/other", "--config=" + path, "--listen", "127.0.0.1:3",
                      "--access-log-format", "combined", "--python-path", "/other/lib"});
    ASSERT_EQ(both.outcome, Outcome::Run) << both.error;
    EXPECT_EQ(both.options.root, "/srv/other");
    ASSERT_EQ(both.options.listen.size(), 1u);
    EXPECT_EQ(both.options.listen[0].port, 3);
    EXPECT_EQ(both.options.accessLogFormat, AccessLogFormat::Combined);
    EXPECT_EQ(both.options.pythonPath, std::vector<std::string>{"/other/lib"});
    std::remove(path.c_str());
}

TEST(ConfigText, LinesAndErrors) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> args;
    } cases[] = {
        {"", true, {}},
        {"  # only a comment\n\n", true, {}},
        {"root /srv\n", true, {"--root", "/srv"}},
        {"--root /srv\r\n", true, {"--root", "/srv"}},
        {"root /srv/a#b  # a comment\n", true, {"--root", "/srv/a#b"}},
        {"\tquiet\nlisten  unix:/run/q.sock", true, {"--quiet", "--listen", "unix:/run/q.sock"}},
        {"root=/srv\n", false, {}},
        {"config /etc/other.conf\n", false, {}},
    };
    for (const Case& c : cases) {
        ConfigArgs parsed = parseConfigText(c.text);
        EXPECT_EQ(parsed.ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed.args, c.args) << c.text;
        } else {
            EXPECT_EQ(parsed.error.rfind("1: ", 0), 0u) << parsed.error;
        }
    }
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
