/*
 * Checks how command-line words and config file lines become one ServerOptions, and what is
 * refused with which message. parseConfigText splits a text into lines of option and value;
 * parseOptions reads the file named by --config, lays the command line over it and reports an
 * outcome. Tests that need a config file write one in the shared temporary folder, under a name of
 * their own, and remove it at the end. The option table is held against the help text and the man
 * page, and the helpers for roff text and listen addresses are checked by themselves.
 */
#include "config/options.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <utility>

#include "config/config_file.h"
#include "config/man_page.h"
#include "config/option_table.h"
#include "config/usage_text.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

using Outcome = ParsedOptions::Outcome;

// Each row is a whole command line, so a refusal can come from a combination as well as from one
// value. --listen-tls needs both --tls-cert and --tls-key, --mount needs an app, and a request
// line of 9000 bytes does not fit a header limit of 4096. Without a root or an app there is
// nothing to serve, so --quiet alone is an error, while --help wins even beside a valid --root.
TEST(ParseOptions, AcceptsAndRefuses) {
    // Several rows sit just past a limit: port 70000 is above 65535, 4294967296 is one more than
    // 32 bits hold, and /33 is longer than an IPv4 address. For --socket-mode, 0980 has digits
    // that are not octal, 1777 goes beyond 0777, and 00660 has one digit too many.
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
        {{"--root", "/srv", "--config="}, Outcome::Error},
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
        {{"-h"}, Outcome::Help},
        {{"--man"}, Outcome::Man},
        {{"--root", "/srv", "--quiet=yes"}, Outcome::Error},
        {{"--root", "/srv", "--help=all"}, Outcome::Error},
        {{"--root", "/srv", "not/an-app"}, Outcome::Error},
        {{"--root", "/srv", "shop:app", "blog:app"}, Outcome::Error},
        {{"shop.wsgi:app"}, Outcome::Run},
        {{"--app", "shop:app", "--mount", "/shop/"}, Outcome::Run},
        {{"--root", "/srv", "--mount", "/shop"}, Outcome::Error},
        {{"shop:app", "--mount", "shop"}, Outcome::Error},
        {{"shop:create_app()"}, Outcome::Error},
        {{"--root", "/srv", "--static", "/s=/d", "--static", "/t/=d", "--static-max-age", "0"},
         Outcome::Run},
        {{"--root", "/srv", "--static", "s=/d"}, Outcome::Error},
        {{"--root", "/srv", "--static", "/s="}, Outcome::Error},
        {{"--root", "/srv", "--static", "/s"}, Outcome::Error},
        {{"--root", "/srv", "--static-max-age", "-1"}, Outcome::Error},
        {{"--root", "/srv", "--reload=yes"}, Outcome::Error},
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
        {{"--root", "/srv", "--socket-mode", "0660", "--socket-group", "www-data"}, Outcome::Run},
        {{"--root", "/srv", "--socket-mode", "660"}, Outcome::Run},
        {{"--root", "/srv", "--socket-mode", "0980"}, Outcome::Error},
        {{"--root", "/srv", "--socket-mode", "1777"}, Outcome::Error},
        {{"--root", "/srv", "--socket-mode", "-660"}, Outcome::Error},
        {{"--root", "/srv", "--socket-mode", "00660"}, Outcome::Error},
        {{"--root", "/srv", "--user", ""}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "127.0.0.1:9100"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "127.1.2.3:9100"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "[::1]:9100"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "[::ffff:127.0.0.1]:9100"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "localhost:9100"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "unix:/run/quoril/status.sock"}, Outcome::Run},
        {{"--root", "/srv", "--status-listen", "0.0.0.0:9100"}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "[::]:9100"}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "10.1.2.3:9100"}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "128.0.0.1:9100"}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "[::ffff:10.0.0.1]:9100"}, Outcome::Error},
        {{"--root", "/srv", "--status-listen", "0.0.0.0:9100", "--status-public"}, Outcome::Run},
        {{"--root", "/srv", "--error-detail", "none"}, Outcome::Run},
        {{"--root", "/srv", "--error-detail", "remote"}, Outcome::Error},
        {{"--root", "/srv", "--error-detail", "ALL"}, Outcome::Error},
        {{"--root", "/srv", "--error-detail="}, Outcome::Error},
    };
    for (const Case& c : cases) {
        ParsedOptions p = parseOptions(c.args);
        // The last word is usually what sets a row apart, so it labels the failure. The row
        // without words needs its own label, since back() on an empty vector is undefined.
        EXPECT_EQ(p.outcome, c.outcome) << (c.args.empty() ? "(none)" : c.args.back());
        if (p.outcome == Outcome::Error) {
            EXPECT_FALSE(p.error.empty());
        }
    }
}

TEST(ParseOptions, Values) {
    // Both ways of writing a value are mixed here, "--name value" and "--name=value", and must
    // lead to the same kind of result.
    ParsedOptions p = parseOptions(
        {"--root", "/srv", "--listen", "[::1]:0", "--extension", "/x.so", "--event-log=/tmp/e",
         "--body-timeout", "0.25", "--max-body-size", "1048576", "--io-threads", "2", "--max-queue",
         "7", "--queue-timeout", "1.5", "--error-detail", "all"});
    // Fatal, because the fields say nothing useful after a failed parse; the parser's own message
    // is printed instead.
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    const ServerOptions& o = p.options;
    EXPECT_EQ(o.root, "/srv");
    // The size is asserted before the element is read, as indexing past the end of a vector is
    // undefined.
    ASSERT_EQ(o.listen.size(), 1u);
    // The brackets only keep the colons of an IPv6 address apart from the port: "[::1]:0" gives
    // the host "::1" and port 0.
    EXPECT_EQ(o.listen[0].host, "::1");
    EXPECT_EQ(o.listen[0].port, 0);
    EXPECT_EQ(o.extensionPath, "/x.so");
    EXPECT_EQ(o.eventLog, "/tmp/e");
    // Timeouts are written in seconds, with fractions allowed, and stored in milliseconds: 0.25
    // becomes 250, and 1.5 below becomes 1500.
    EXPECT_EQ(o.bodyTimeout, Millis(250));
    EXPECT_EQ(o.maxBodyBytes, 1048576u);
    EXPECT_EQ(o.ioThreads, 2u);
    EXPECT_EQ(o.maxQueue, 7u);
    EXPECT_EQ(o.queueTimeout, Millis(1500));
    EXPECT_EQ(o.errorDetail, "all");
    EXPECT_FALSE(o.quiet);

    // Only the root is given, so the other fields show what a user gets without asking. A changed
    // default has to be changed here as well.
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
    EXPECT_EQ(defaults.maxConnections, 4096u);
    EXPECT_EQ(defaults.maxRequestLine, 8192u);
    EXPECT_EQ(defaults.maxHeaderBytes, 32768u);
    EXPECT_EQ(defaults.maxBodyBytes, 64u * 1024 * 1024);
    EXPECT_EQ(defaults.headerTimeout, Millis(15000));
    EXPECT_EQ(defaults.bodyTimeout, Millis(30000));
    EXPECT_EQ(defaults.idleTimeout, Millis(15000));
    EXPECT_EQ(defaults.sendTimeout, Millis(30000));
    EXPECT_EQ(defaults.responseBuffer, 64u * 1024 * 1024);
    // The product is computed in unsigned int: 1024 MiB is 1073741824 and fits, but an expected
    // value of 4096 MiB written this way would wrap to 0 where that type has 32 bits.
    EXPECT_EQ(defaults.responseBufferTotal, 1024u * 1024 * 1024);
    EXPECT_EQ(defaults.minSendRate, 240u);
    EXPECT_EQ(defaults.shutdownTimeout, Millis(30000));
    EXPECT_EQ(defaults.ioThreads, 0u);  // chosen from the machine at start
    EXPECT_EQ(defaults.socketMode, 0660u);
    EXPECT_TRUE(defaults.user.empty());
    EXPECT_EQ(defaults.errorDetail, "local");

    p = parseOptions({"--root", "/srv", "--user", "www-data", "--group", "adm", "--socket-mode",
                      "0604", "--socket-group", "nginx"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    EXPECT_EQ(p.options.user, "www-data");
    EXPECT_EQ(p.options.group, "adm");
    // The text is read as octal, like the literal here: 0604 is 388 in decimal, so a parser that
    // read it as decimal 604 would fail.
    EXPECT_EQ(p.options.socketMode, 0604u);
    EXPECT_EQ(p.options.socketGroup, "nginx");
}

TEST(ParseOptions, AppStaticFoldersAndReload) {
    const std::string path = ::testing::TempDir() + "quoril-options-app.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before parseOptions opens it.
    std::ofstream(path) << "app shop.wsgi:app\nmount /shop\nstatic /s=/srv/s\nstatic-max-age 60\n";
    ParsedOptions fromFile = parseOptions({"--config", path, "--reload"});
    ASSERT_EQ(fromFile.outcome, Outcome::Run) << fromFile.error;
    const ServerOptions& o = fromFile.options;
    EXPECT_TRUE(o.reload);
    EXPECT_EQ(o.app.text(), "shop.wsgi:app");
    EXPECT_EQ(o.mount, "/shop");
    ASSERT_EQ(o.statics.size(), 1u);
    // The text "/s=/srv/s" is cut at the '=': the URL stands before it, the folder after it.
    EXPECT_EQ(o.statics[0].url, "/s");
    EXPECT_EQ(o.statics[0].dir, "/srv/s");
    // An optional keeps "not given" apart from 0, which --static-max-age accepts as a value; the
    // defaults further down hold no value at all.
    EXPECT_EQ(o.staticMaxAge, std::optional<std::uint64_t>(60));
    EXPECT_TRUE(o.root.empty());

    // The command line's app and static folders replace the file's.
    ParsedOptions both = parseOptions(
        {"blog:application", "--config", path, "--static", "/a=/x", "--static", "/b=/y"});
    ASSERT_EQ(both.outcome, Outcome::Run) << both.error;
    EXPECT_EQ(both.options.app.text(), "blog:application");
    // Two and not three: the list from the file is dropped as a whole as soon as the command line
    // names a static folder.
    ASSERT_EQ(both.options.statics.size(), 2u);
    EXPECT_EQ(both.options.statics[1].url, "/b");
    std::remove(path.c_str());

    ServerOptions defaults = parseOptions({"hello"}).options;
    // An app written without a colon gets the callable name "application"; the module part stays
    // as typed.
    EXPECT_EQ(defaults.app.text(), "hello:application");
    EXPECT_EQ(defaults.mount, "/");
    EXPECT_FALSE(defaults.staticMaxAge);
    EXPECT_FALSE(defaults.reload);
    // Serving a root alone leaves the app unset, and given() is how the rest of the code can tell.
    EXPECT_FALSE(parseOptions({"--root", "/srv"}).options.app.given());
}

TEST(ParseOptions, WorkerProcesses) {
    ServerOptions o = parseOptions({"--root", "/srv", "--processes", "auto", "--max-requests",
                                    "1000", "--request-timeout", "2.5"})
                          .options;
    // A typed 0 is refused for --processes, so a zero in this field stands for "auto" and cannot
    // be mistaken for a number the user chose.
    EXPECT_EQ(o.processes, 0u);  // one per CPU, counted at start
    EXPECT_EQ(o.maxRequests, 1000u);
    EXPECT_EQ(o.requestTimeout, Millis(2500));
    // Zero is a valid --request-timeout, unlike --header-timeout, where it is refused.
    o = parseOptions({"--root", "/srv", "--processes", "4", "--request-timeout", "0"}).options;
    EXPECT_EQ(o.processes, 4u);
    EXPECT_EQ(o.requestTimeout, Millis(0));
}

TEST(ParseOptions, RepeatedListen) {
    ParsedOptions p =
        parseOptions({"--root", "/srv", "--listen", "127.0.0.1:1", "--listen", "unix:/run/q.sock"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    // Repeated addresses add up in the order given, and the default address is not added to them.
    ASSERT_EQ(p.options.listen.size(), 2u);
    EXPECT_EQ(p.options.listen[0].text(), "127.0.0.1:1");
    // The kind decides which fields carry the address: a Unix socket has a path, where a TCP
    // address has a host and a port.
    EXPECT_EQ(p.options.listen[1].kind, ListenAddress::Kind::Unix);
    EXPECT_EQ(p.options.listen[1].path, "/run/q.sock");
}

TEST(ParseOptions, ImportPaths) {
    ParsedOptions p = parseOptions(
        {"--root", "/srv", "--python-path", "lib", "--python-path=/opt/shared", "--venv", "/v"});
    ASSERT_EQ(p.outcome, Outcome::Run) << p.error;
    // The folders are stored as typed, so "lib" is still relative at this point;
    // resolveImportPaths makes it absolute later and checks that it exists.
    EXPECT_EQ(p.options.pythonPath, (std::vector<std::string>{"lib", "/opt/shared"}));
    EXPECT_EQ(p.options.venv, "/v");
    EXPECT_TRUE(parseOptions({"--root", "/srv"}).options.pythonPath.empty());
    // An empty value is refused in both spellings, as a separate empty word and as nothing after
    // the '='.
    EXPECT_EQ(parseOptions({"--root", "/srv", "--python-path", ""}).outcome, Outcome::Error);
    EXPECT_EQ(parseOptions({"--root", "/srv", "--venv="}).outcome, Outcome::Error);
}

TEST(ParseOptions, PlainAndTlsListenersReplaceTheirOwnKind) {
    const std::string path = ::testing::TempDir() + "quoril-options-tls.conf";
    {
        // The inner block ends the stream's life, so the text is on disk before the file is
        // parsed.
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
    EXPECT_EQ(p.error, path + ":2: option --access-log needs a value");
    std::remove(path.c_str());
}

TEST(ParseOptions, ConfigFileUnderCommandLine) {
    const std::string path = ::testing::TempDir() + "quoril-options-test.conf";
    {
        std::ofstream out(path);
        // The '#' after blanks starts a comment, so "# first" is no part of the address. The
        // repeated listen and python-path lines build lists, as repeated options do on the command
        // line.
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

    // --root stands before --config and --listen after it, and both still win: the position of
    // --config among the words does not matter.
    ParsedOptions both =
        parseOptions({"--root", "/srv/other", "--config=" + path, "--listen", "127.0.0.1:3",
                      "--access-log-format", "combined", "--python-path", "/other/lib"});
    ASSERT_EQ(both.outcome, Outcome::Run) << both.error;
    EXPECT_EQ(both.options.root, "/srv/other");
    // One address is left, not three. An option that can be repeated replaces the file's whole
    // list rather than adding to it, and --python-path behaves the same way.
    ASSERT_EQ(both.options.listen.size(), 1u);
    EXPECT_EQ(both.options.listen[0].port, 3);
    EXPECT_EQ(both.options.accessLogFormat, AccessLogFormat::Combined);
    EXPECT_EQ(both.options.pythonPath, std::vector<std::string>{"/other/lib"});
    std::remove(path.c_str());
}

TEST(ConfigText, LinesAndErrors) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* text;
        Lines lines;        // option and value, for a text that parses
        const char* error;  // else the error
    } cases[] = {
        {"", {}, nullptr},
        {"  # only a comment\n\n", {}, nullptr},
        {"root /srv\n", {{"root", "/srv"}}, nullptr},
        {"--root /srv\r\n", {{"root", "/srv"}}, nullptr},
        {"root /srv/a#b  # a comment\n", {{"root", "/srv/a#b"}}, nullptr},
        {"\tquiet\nlisten  unix:/run/q.sock",
         {{"quiet", ""}, {"listen", "unix:/run/q.sock"}},
         nullptr},
        {"access-log --x\n", {{"access-log", "--x"}}, nullptr},
        {"root=/srv\n", {}, "1: expected \"option value\""},
        {"config /etc/other.conf\n", {}, "1: a config file cannot name another"},
        {"root /srv\n\nbogus 1\n", {}, "3: unknown option bogus"},
        {"root /srv\nquiet yes\n", {}, "2: option --quiet takes no value"},
        {"access-log\nquiet\n", {}, "1: option --access-log needs a value"},
        {"help\n", {}, "1: --help belongs on the command line"},
        {"man\n", {}, "1: --man belongs on the command line"},
    };
    for (const Case& c : cases) {
        ConfigArgs parsed = parseConfigText(c.text);
        // A null error marks a text that must parse; the expected lines of the other rows are left
        // empty and are not compared.
        if (c.error == nullptr) {
            // Fatal, so that a failed parse is reported by its message and not by a confusing list
            // of missing lines.
            ASSERT_TRUE(parsed.ok) << c.text << parsed.error;
            Lines lines;
            for (const ConfigLine& l : parsed.lines)
                lines.emplace_back(std::string(l.option->name), l.value);
            EXPECT_EQ(lines, c.lines) << c.text;
        } else {
            EXPECT_FALSE(parsed.ok) << c.text;
            // No file name is in the message here, since this function sees only text;
            // parseOptions puts the path in front.
            EXPECT_EQ(parsed.error, c.error) << c.text;
        }
    }
}

// The file's errors name the file and the line, whether the text or a value is at fault.
TEST(ParseOptions, ConfigFileErrorsNameFileAndLine) {
    const std::string path = ::testing::TempDir() + "quoril-options-errors.conf";
    // The first text fails while its lines are split, the other two only when a value is handed to
    // its option. Both kinds must report the line in the same form.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"root /srv\n# a comment\nbogus 1\n", ":3: unknown option bogus"},
        {"root /srv\nmax-queue 0\n", ":2: bad value for --max-queue: 0"},
        {"root /srv\nlisten nocolon\n", ":2: bad value for --listen: nocolon"},
    };
    for (const Case& c : cases) {
        // Opening the stream truncates the file, so nothing of the previous row's text is left
        // behind.
        std::ofstream(path) << c.text;
        ParsedOptions p = parseOptions({"--config", path});
        EXPECT_EQ(p.outcome, Outcome::Error) << c.text;
        EXPECT_EQ(p.error, path + c.error) << c.text;
    }
    std::remove(path.c_str());
}

// On Linux a folder can often be opened like a file and fails only when read. Taken for an empty
// config, it would go unnoticed here, because --root alone is enough to run.
TEST(ParseOptions, ConfigFolderIsRefused) {
    ParsedOptions p = parseOptions({"--root", "/srv", "--config", ::testing::TempDir()});
    EXPECT_EQ(p.outcome, Outcome::Error);
    EXPECT_NE(p.error.find("is a folder"), std::string::npos) << p.error;
}

// --quiet drops the access log: with --access-log beside it, one of the two is a mistake. The
// command line still overrides the config file either way.
TEST(ParseOptions, QuietAndAccessLog) {
    const std::string path = ::testing::TempDir() + "quoril-options-quiet.conf";
    // The conflict counts only within one source. Both options on the command line, or both in the
    // file, are refused; one in each is settled for the command line, so a file's "quiet" gives
    // way to --access-log. --access-log-format is no conflict, as it names no log.
    struct Case {
        const char* file;  // nullptr: no config file
        std::vector<std::string> args;
        bool refused;
        // Looked at only in rows that are not refused.
        bool quiet;
    } cases[] = {
        {nullptr, {"--quiet", "--access-log", "/var/log/a.log"}, true, false},
        {nullptr, {"--access-log=-", "--quiet"}, true, false},
        {"quiet\naccess-log /var/log/a.log\n", {}, true, false},
        {"access-log /var/log/a.log\n", {"--quiet"}, false, true},
        {"quiet\n", {"--access-log", "/var/log/a.log"}, false, false},
        {nullptr, {"--quiet", "--access-log-format", "json"}, false, true},
    };
    for (const Case& c : cases) {
        // The root is always present, so a refusal cannot come from having nothing to serve.
        std::vector<std::string> args = {"--root", "/srv"};
        if (c.file != nullptr) {
            std::ofstream(path) << c.file;
            args.insert(args.end(), {"--config", path});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        ParsedOptions p = parseOptions(args);
        std::string what = c.file ? c.file : "";
        for (const std::string& a : c.args) what += " " + a;
        if (c.refused) {
            EXPECT_EQ(p.outcome, Outcome::Error) << what;
            // The message has to name both options, or the user would not know which two are at
            // odds.
            EXPECT_NE(p.error.find("--quiet"), std::string::npos) << p.error;
            EXPECT_NE(p.error.find("--access-log"), std::string::npos) << p.error;
        } else {
            ASSERT_EQ(p.outcome, Outcome::Run) << what << ": " << p.error;
            EXPECT_EQ(p.options.quiet, c.quiet) << what;
        }
    }
    std::remove(path.c_str());
}

// Every "--name" a text mentions.
std::set<std::string> mentionedOptions(const std::string& text) {
    std::set<std::string> names;
    // The search moves on by one character, not past the whole name; the set swallows a name that
    // is met twice.
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
        std::size_t end = at + 2;
        // A hyphen belongs to the name only when a lower-case letter follows: "--max-queue" is
        // taken whole, while "--quiet-" yields "quiet". The cast matters because islower is
        // undefined for a negative char, which a byte outside ASCII can be.
        while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                     (text[end] == '-' && end + 1 < text.size() &&
                                      std::islower(static_cast<unsigned char>(text[end + 1])))))
            ++end;
        // Two dashes with no letter after them, as in a dash between words, name no option.
        if (end > at + 2) names.insert(text.substr(at + 2, end - at - 2));
    }
    return names;
}

// The man page as its reader sees the minus signs.
std::string unescapeMinus(std::string text) {
    // Erasing the backslash moves the minus to this position, so the search goes on from the same
    // place: "\-\-man" becomes "--man" in two steps.
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
        text.erase(at, 1);
    return text;
}

TEST(OptionTable, HelpAndManPageShowEveryRow) {
    const std::string help = usageText();
    const std::string man = manPage();
    std::set<std::string> names;
    for (const OptionRow& row : optionRows()) {
        const std::string name(row.name);
        // Hidden rows are collected as well, since the set is used at the end to decide whether a
        // mentioned name exists.
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        EXPECT_FALSE(row.help.empty()) << name;
        // A row has a setter exactly when its action is Set; either one without the other is a
        // mistake in the table.
        EXPECT_EQ(row.set != nullptr, row.action == OptionAction::Set) << name;
        std::string shown = "--" + name;
        if (row.takesValue()) shown += " " + std::string(row.valueName);
        if (row.traits & kHidden) {
            // A hidden option must have no entry in either text. The blank at the end closes the
            // name, so a longer option with the same beginning is not taken for it.
            EXPECT_EQ(help.find("  " + shown + " "), std::string::npos) << name;
            // The cut to name.size() + 2 leaves the two dashes and the name, without the value's
            // name.
            EXPECT_EQ(man.find("\\fB" + roffEscape(shown.substr(0, name.size() + 2))),
                      std::string::npos)
                << name;
            continue;
        }
        // The newline and two blanks tie the match to the start of an entry, so a mention inside
        // another option's help does not count.
        const std::size_t at = help.find("\n  " + shown + " ");
        // Fatal, because the position is used below and substr would throw if it were npos.
        ASSERT_NE(at, std::string::npos) << name;
        if (!row.byDefault.empty()) {
            // The default ends the row's entry, however it is wrapped.
            const std::size_t next = help.find("\n  --", at + 1);
            // For the last entry next is npos; the difference is then still huge, and substr takes
            // everything to the end of the text.
            std::string entry = help.substr(at, next - at);
            std::string flat;
            // A line break and the indentation after it shrink to one blank, so a default broken
            // across two lines still reads "(default 8080)".
            for (std::size_t i = 0; i < entry.size(); ++i) {
                if (entry[i] == '\n') {
                    while (i + 1 < entry.size() && entry[i + 1] == ' ') ++i;
                    flat += ' ';
                } else {
                    flat += entry[i];
                }
            }
            EXPECT_NE(flat.find("(default " + std::string(row.byDefault) + ")"), std::string::npos)
                << flat;
        }
        // The man page must show the name in bold and the value in italics, with the help text
        // starting on the very next line. Each part is escaped by itself, so the font marks stay
        // intact.
        std::string manEntry = ".TP\n\\fB\\-\\-" + roffEscape(row.name) + "\\fR";
        if (row.takesValue()) manEntry += " \\fI" + roffEscape(row.valueName) + "\\fR";
        EXPECT_NE(man.find(manEntry + "\n" + roffEscape(row.help)), std::string::npos) << name;
    }
    // What the texts mention exists: a renamed option leaves no stale name behind.
    for (const std::string& name : mentionedOptions(help))
        EXPECT_TRUE(names.count(name)) << "--help mentions --" << name;
    // The minus signs are escaped in the man page, so without undoing that no "--" would be found
    // and the check would pass on nothing.
    for (const std::string& name : mentionedOptions(unescapeMinus(man)))
        EXPECT_TRUE(names.count(name)) << "the man page mentions --" << name;
    std::size_t lineStart = 0;
    // The length is counted without the newline, and lineStart moves just past it for the next
    // round.
    for (std::size_t end = help.find('\n'); end != std::string::npos;
         lineStart = end + 1, end = help.find('\n', lineStart)) {
        EXPECT_LE(end - lineStart, 100u) << help.substr(lineStart, end - lineStart);
    }
}

// The defaults are applied through the setters: one the setter refused would leave a zero.
TEST(OptionTable, DefaultsAreValuesOfTheirOption) {
    for (const OptionRow& row : optionRows()) {
        if (!row.defaultApplied()) continue;
        // A new object for each row, so one setter's effect cannot help or hinder the next.
        ServerOptions o;
        EXPECT_TRUE(row.set(o, std::string(row.byDefault))) << row.name << " " << row.byDefault;
    }
    // The listen default is run through the address parser directly, into a single address.
    ListenAddress fallback;
    EXPECT_TRUE(parseListenAddress(std::string(findOption("listen")->byDefault), false, fallback));
}

TEST(RoffEscape, Text) {
    // A plain '-' may be printed as a hyphen, so it becomes "\-". A dot or a quote at the start of
    // a line would make roff read it as a request; the zero-width "\&" in front prevents that,
    // after a newline inside the text too. In the middle of a line both are harmless and stay as
    // they are.
    struct Case {
        const char* text;
        const char* roff;
    } cases[] = {
        {"plain words", "plain words"},
        {"--max-queue", "\\-\\-max\\-queue"},
        {"a\\b", "a\\eb"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'quoted", "\\&'quoted"},
        {"line\n.next", "line\n\\&.next"},
        {"mid.dot 'x'", "mid.dot 'x'"},
    };
    for (const Case& c : cases) EXPECT_EQ(roffEscape(c.text), c.roff) << c.text;
}

TEST(ParseListen, Forms) {
    // An IPv6 address needs its brackets: in "::1:80" nothing tells whether 80 is the port or the
    // last group of the address. An empty host and an empty port are refused too.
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
        // Starts at 1 so that the 0 expected for "localhost:0" must really have been written by
        // the parser.
        std::uint16_t port = 1;
        EXPECT_EQ(parseListen(c.text, host, port), c.ok) << c.text;
        // After a refusal the two outputs are not compared, so callers cannot rely on what they
        // hold.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
}  // namespace quoril::server
