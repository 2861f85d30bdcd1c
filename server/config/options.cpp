#include "config/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "config/config_file.h"

namespace quoril::server {
namespace {

bool parseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

// Seconds, fractions allowed ("0.5"), at most a day; 0 only where it means "off".
bool parseSeconds(const std::string& text, Millis& out, bool zeroAllowed = false) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > 86400) return false;
    if (!(seconds > 0) && !zeroAllowed) return false;
    out = Millis(static_cast<long long>(std::ceil(seconds * 1000)));
    return true;
}

}  // namespace

std::string usageText() {
    return R"(Usage: quoril-server --root DIR [options]

Serves the WSGI scripts under DIR through an ISAPI extension (libquoril.so).
Every URL ending in .py goes to the extension; a URL continuing past an existing
*.py file goes to that script; a directory URL uses the directory's index.py.

Options:
  --root DIR              document root (required)
  --listen ADDRESS        HOST:PORT or unix:PATH to listen on, repeatable (default 127.0.0.1:8080;
                          port 0 picks a free one); sockets passed by systemd take their place
                          (one named "tls" speaks TLS)
  --listen-tls ADDRESS    the same, speaking TLS 1.2/1.3 (needs --tls-cert and --tls-key)
  --tls-cert FILE         PEM certificate, followed by its chain
  --tls-key FILE          PEM private key of the certificate
  --tls-client-ca FILE    request a client certificate signed by a CA in FILE (PEM); CERT_* then
                          describe it
  --trusted-proxy ADDR[/BITS]  a proxy (or "unix": unix-socket peers) whose X-Forwarded-For and
                          X-Forwarded-Proto are believed, repeatable
  --extension PATH        the ISAPI extension to load (default: libquoril.so beside this program)
  --event-log FILE        also append the extension's events to FILE as JSON lines
  --python-path DIR       a folder the scripts import from, repeatable; searched after the
                          standard library, before Debian's dist-packages (PYTHONPATH is ignored)
  --venv DIR              a virtual environment: its lib/python3.11/site-packages (with its .pth
                          files) comes after the --python-path folders, before dist-packages
  --quiet                 no access log
  --access-log FILE       where the access log goes (default -, standard output); SIGUSR1 reopens it
  --access-log-format F   common, combined or json (default common); each line ends with the
                          request's duration
  --io-threads N          network threads of each worker (default: CPUs / processes, 1 to 4)
  --max-connections N     concurrent connections of each worker process (default 4096)
  --max-request-line N    bytes in the request line, else 414 (default 8192)
  --max-header-size N     bytes in the request head, else 431 (default 32768)
  --max-body-size N       bytes in a request body, else 413 (default 67108864)
  --max-queue N           script requests waiting for a worker thread, in each worker
                          process, else 503 (default 1000)
  --queue-timeout S       seconds a script request may wait for a worker, else 503 (default 30)
  --header-timeout S      seconds for a whole request head to arrive (default 15)
  --body-timeout S        seconds a request body may stall (default 30)
  --keep-alive-timeout S  seconds an idle connection is kept (default 15)
  --send-timeout S        seconds a client may stop reading before it is dropped (default 30)
  --shutdown-timeout S    seconds in-flight requests get on SIGINT/SIGTERM (default 30)
  --config FILE           read options from FILE, one "option value" per line, # comments;
                          the command line wins
  --processes N|auto      worker processes, each with its own interpreter; auto: one per CPU
                          (default 1). SIGHUP starts new workers, then the old ones finish
  --max-requests N        recycle a worker after about N requests (default 0: never)
  --request-timeout S     a request running longer gets a 503 and its worker is recycled
                          (default 0: off)
  --version               show the version
  --help                  show this text
)";
}

std::string versionText() { return "quoril-server " QUORIL_VERSION; }

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions result;
    ServerOptions& o = result.options;
    auto fail = [&result](std::string message) {
        result.outcome = ParsedOptions::Outcome::Error;
        result.error = std::move(message);
        return result;
    };

    using Setter = std::function<bool(const std::string&)>;
    // Repeatable options: the command line's first value replaces those of the config file.
    std::set<std::string> replaced;
    bool fromCommandLine = false;
    auto count = [](auto& field, std::uint64_t min, std::uint64_t max) {
        return Setter([&field, min, max](const std::string& v) {
            std::uint64_t n = 0;
            if (!parseUnsigned(v, min, max, n)) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
            return true;
        });
    };
    auto seconds = [](Millis& field) {
        return Setter([&field](const std::string& v) { return parseSeconds(v, field); });
    };
    auto text = [](std::string& field) {
        return Setter([&field](const std::string& v) {
            field = v;
            return !v.empty();
        });
    };
    // --listen and --listen-tls fill one list; each replaces only its own kind.
    auto listenSetter = [&](bool tls) {
        return Setter([&, tls](const std::string& v) {
            if (fromCommandLine && replaced.insert(tls ? "--listen-tls" : "--listen").second) {
                o.listen.erase(
                    std::remove_if(o.listen.begin(), o.listen.end(),
                                   [tls](const ListenAddress& a) { return a.tls == tls; }),
                    o.listen.end());
            }
            ListenAddress address;
            if (!parseListenAddress(v, tls, address)) return false;
            o.listen.push_back(std::move(address));
            return true;
        });
    };
    const std::map<std::string, Setter> valued = {
        {"--root", text(o.root)},
        {"--listen", listenSetter(false)},
        {"--listen-tls", listenSetter(true)},
        {"--tls-cert", text(o.tls.certificate)},
        {"--tls-key", text(o.tls.key)},
        {"--tls-client-ca", text(o.tls.clientCa)},
        {"--trusted-proxy", Setter([&](const std::string& v) {
             if (fromCommandLine && replaced.insert("--trusted-proxy").second)
                 o.trustedProxies = TrustedProxies();
             return o.trustedProxies.add(v);
         })},
        {"--access-log", text(o.accessLog)},
        {"--access-log-format",
         Setter([&o](const std::string& v) { return parseAccessLogFormat(v, o.accessLogFormat); })},
        {"--extension", text(o.extensionPath)},
        {"--event-log", text(o.eventLog)},
        {"--python-path", Setter([&](const std::string& v) {
             if (fromCommandLine && replaced.insert("--python-path").second) o.pythonPath.clear();
             o.pythonPath.push_back(v);
             return !v.empty();
         })},
        {"--venv", text(o.venv)},
        {"--io-threads", count(o.ioThreads, 1, 256)},
        {"--max-connections", count(o.maxConnections, 1, 1000000)},
        {"--max-request-line", count(o.maxRequestLine, 64, 1024 * 1024)},
        {"--max-header-size", count(o.maxHeaderBytes, 256, 16 * 1024 * 1024)},
        // cbTotalBytes is 32 bits wide: a body must stay below 4 GiB.
        {"--max-body-size", count(o.maxBodyBytes, 0, 0xFFFFFFFEull)},
        {"--max-queue", count(o.maxQueue, 1, 1000000)},
        {"--queue-timeout", seconds(o.queueTimeout)},
        {"--header-timeout", seconds(o.headerTimeout)},
        {"--body-timeout", seconds(o.bodyTimeout)},
        {"--keep-alive-timeout", seconds(o.idleTimeout)},
        {"--send-timeout", seconds(o.sendTimeout)},
        {"--shutdown-timeout", seconds(o.shutdownTimeout)},
        {"--processes", Setter([&o](const std::string& v) {
             if (v == "auto") {
                 o.processes = 0;
                 return true;
             }
             std::uint64_t n = 0;
             if (!parseUnsigned(v, 1, 1024, n)) return false;
             o.processes = static_cast<unsigned>(n);
             return true;
         })},
        {"--max-requests", count(o.maxRequests, 0, 1000000000000ull)},
        {"--request-timeout",
         Setter([&o](const std::string& v) { return parseSeconds(v, o.requestTimeout, true); })},
    };

    // Splits off --config FILE; the rest is parsed after the file's options.
    std::vector<std::string> commandLine;
    std::string configPath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) return fail("option --config needs a value");
            configPath = args[++i];
        } else if (args[i].rfind("--config=", 0) == 0) {
            configPath = args[i].substr(9);
        } else {
            commandLine.push_back(args[i]);
        }
    }
    std::vector<std::string> fileArgs;
    if (!configPath.empty()) {
        ConfigArgs config = readConfigFile(configPath);
        if (!config.ok) return fail(config.error);
        fileArgs = std::move(config.args);
    }

    for (const std::vector<std::string>* list : {&fileArgs, &commandLine}) {
        fromCommandLine = list == &commandLine;
        const std::vector<std::string>& items = *list;
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string name = items[i];
            if (name == "--help" || name == "-h") {
                result.outcome = ParsedOptions::Outcome::Help;
                return result;
            }
            if (name == "--version") {
                result.outcome = ParsedOptions::Outcome::Version;
                return result;
            }
            if (name == "--quiet") {
                o.quiet = true;
                continue;
            }
            std::string value;
            bool inlineValue = false;
            if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            auto it = valued.find(name);
            if (it == valued.end()) return fail("unknown option " + name);
            if (!inlineValue) {
                // In the file a value is on its option's line: the next line's option is none.
                if (i + 1 >= items.size() || (!fromCommandLine && items[i + 1].rfind("--", 0) == 0))
                    return fail("option " + name + " needs a value");
                value = items[++i];
            }
            if (!it->second(value)) return fail("bad value for " + name + ": " + value);
        }
    }
    if (o.listen.empty())
        o.listen.push_back(ListenAddress{ListenAddress::Kind::Tcp, "127.0.0.1", 8080, {}, false});
    if (o.root.empty()) return fail("--root DIR is required");
    const bool anyTls =
        std::any_of(o.listen.begin(), o.listen.end(), [](const ListenAddress& a) { return a.tls; });
    if ((anyTls || !o.tls.clientCa.empty()) && (o.tls.certificate.empty() || o.tls.key.empty()))
        return fail("--listen-tls and --tls-client-ca need --tls-cert FILE and --tls-key FILE");
    if (o.maxRequestLine > o.maxHeaderBytes)
        return fail("--max-request-line must not exceed --max-header-size");
    return result;
}

}  // namespace quoril::server
