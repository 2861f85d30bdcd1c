// The rows of quoril-server's options and the setters they share. A new option is a field of
// ServerOptions and a row here; --help, the man page and the config file follow.
#include "config/option_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace quoril::server {
namespace {

// Takes digits only, from min to max inclusive, and writes out only on success. The character test
// comes first because strtoull by itself skips leading blanks and accepts a sign, turning "-1"
// into a huge number. errno then catches what 64 bits cannot hold, such as 18446744073709551616;
// it is cleared before the call because a successful call leaves an old value in place.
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
bool parseSeconds(const std::string& text, Millis& out, bool zeroAllowed) {
    // Digits and dots alone shut out signs, exponents, "inf" and "nan", which strtod would take. A
    // second dot passes this test but stops strtod early, so "1.2.3" fails at *end, as does a lone
    // ".".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > 86400) return false;
    if (!(seconds > 0) && !zeroAllowed) return false;
    // Rounding up keeps a small positive value from becoming 0, which can mean "off": 0.0004 s is
    // 0.4 ms and is stored as 1 ms, while "0.5" is stored as 500.
    out = Millis(static_cast<long long>(std::ceil(seconds * 1000)));
    return true;
}

// Makes one setter for each field and range, since a row holds a plain function pointer with no
// room for bounds. Max must fit the field's type, because the cast below would cut a larger number
// without notice. A refused value leaves the field as it was.
template <auto Field, std::uint64_t Min, std::uint64_t Max>
bool count(ServerOptions& o, const std::string& v) {
    std::uint64_t n = 0;
    if (!parseUnsigned(v, Min, Max, n)) return false;
    auto& field = o.*Field;
    field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    return true;
}

// Refuses "0", so a time-out set through it is at least 1 ms.
template <auto Field>
bool seconds(ServerOptions& o, const std::string& v) {
    return parseSeconds(v, o.*Field, false);
}

template <auto Field>
bool secondsOrOff(ServerOptions& o, const std::string& v) {
    return parseSeconds(v, o.*Field, true);
}

// Stores the value first and then reports an empty one as bad, so the field is already overwritten
// when false comes back; parseOptions gives up at that point. Whether a path or a name exists is
// not checked here.
template <auto Field>
bool text(ServerOptions& o, const std::string& v) {
    o.*Field = v;
    return !v.empty();
}

// The same rule as text, for the fields inside o.tls, which a pointer to a member of ServerOptions
// cannot name; the rows wrap it in lambdas.
bool setText(std::string& field, const std::string& v) {
    field = v;
    return !v.empty();
}

// Tls is a template argument because the setter's signature has no place for it. The address is
// parsed into a local, so a bad one adds nothing to the list.
template <bool Tls>
bool listen(ServerOptions& o, const std::string& v) {
    ListenAddress address;
    if (!parseListenAddress(v, Tls, address)) return false;
    o.listen.push_back(std::move(address));
    return true;
}

// --listen and --listen-tls fill one list; each replaces only its own kind.
template <bool Tls>
void dropListeners(ServerOptions& o) {
    // With listen A and listen-tls B in the file, --listen C on the command line removes A, keeps
    // B and then adds C.
    o.listen.erase(std::remove_if(o.listen.begin(), o.listen.end(),
                                  [](const ListenAddress& a) { return a.tls == Tls; }),
                   o.listen.end());
}

// Octal permission bits, at most 0777: "0660", "660".
bool socketMode(ServerOptions& o, const std::string& v) {
    if (v.empty() || v.size() > 4 || v.find_first_not_of("01234567") != std::string::npos)
        return false;
    // Base 8 is given explicitly, so "660" and "0660" both yield 432 (6*64 + 6*8). Four digits at
    // most cannot overflow.
    const unsigned long mode = std::strtoul(v.c_str(), nullptr, 8);
    o.socketMode = static_cast<unsigned>(mode);
    // Four octal digits can reach 07777; a mode with a bit above the permission bits, such as
    // "1777", is refused here.
    return mode <= 0777;
}

bool errorDetail(ServerOptions& o, const std::string& v) {
    if (v != "local" && v != "all" && v != "none") return false;
    o.errorDetail = v;
    return true;
}

// 0 stands for auto and comes only from that word, as count starts at 1 and refuses a typed "0".
bool processes(ServerOptions& o, const std::string& v) {
    if (v == "auto") {
        o.processes = 0;
        return true;
    }
    return count<&ServerOptions::processes, 1, 1024>(o, v);
}

// The error string is dropped, here and in mount: a setter answers only true or false, and
// Applier::apply words the message from the option's name and value.
bool app(ServerOptions& o, const std::string& v) {
    std::string error;
    return parseAppEntry(v, o.app, error);
}

bool mount(ServerOptions& o, const std::string& v) {
    std::string error;
    return parseMount(v, o.mount, error);
}

// /URL=DIR: the URL as a mount, the folder as given (checked at the start).
bool staticFolder(ServerOptions& o, const std::string& v) {
    // The first = splits, so the folder may contain one but the URL may not: "/static=shop/static"
    // gives /static and shop/static.
    const std::size_t eq = v.find('=');
    StaticFolderOption folder;
    std::string error;
    // npos has to be tested first, since substr(0, npos) would take the whole text as the URL. An
    // = at the very end names no folder and is refused too.
    if (eq == std::string::npos || eq + 1 == v.size() ||
        !parseMount(v.substr(0, eq), folder.url, error))
        return false;
    folder.dir = v.substr(eq + 1);
    o.statics.push_back(std::move(folder));
    return true;
}

bool staticMaxAge(ServerOptions& o, const std::string& v) {
    std::uint64_t n = 0;
    // The limit is 315360000 seconds, ten years of 365 days; 0 is allowed.
    if (!parseUnsigned(v, 0, 10ull * 365 * 86400, n)) return false;
    o.staticMaxAge = n;
    return true;
}

using S = ServerOptions;

// The manual page lists the rows in this order. They are filled by position, so a row with a trait
// but no reset has to write nullptr in between. Setters are functions or lambdas without captures,
// as only those convert to a function pointer. A byDefault without kDescribedDefault must be a
// value that the row's own setter accepts. The vector is filled at run time during start-up, so
// initialisers of globals in other source files must not rely on it.
const std::vector<OptionRow> kRows = {
    {"root", "DIR", "",
     "document root: its files are served, its *.py scripts run (required without an app)",
     text<&S::root>},
    {"app", "MODULE:CALLABLE", "",
     "serve this WSGI callable (e.g. shop.wsgi:app), imported once per worker before it accepts; "
     "also given alone, without --app, as gunicorn takes it",
     app},
    {"mount", "/PREFIX", "/",
     "the URL prefix the app answers under (its SCRIPT_NAME); a URL there that names no static "
     "file of --root goes to the app, and no script of --root runs there",
     mount},
    {"static", "/URL=DIR", "", "serve the files under DIR at /URL (nothing there runs), repeatable",
     staticFolder, [](S& o) { o.statics.clear(); }},
    {"static-max-age", "SECONDS", "",
     "add Cache-Control: public, max-age=SECONDS to static files' responses", staticMaxAge},
    {"reload", "", "",
     "start new workers (as SIGHUP does) when a .py file under --root, the --python-path folders "
     "or the app's folder changes; for development",
     [](S& o, const std::string&) {
         // A flag's setter is handed an empty value, which it ignores.
         o.reload = true;
         return true;
     }},
    {"listen", "ADDRESS", "127.0.0.1:8080",
     "HOST:PORT or unix:PATH to listen on, repeatable (port 0 picks a free one); sockets passed by "
     "systemd take their place (one named \"tls\" speaks TLS)",
     listen<false>, dropListeners<false>, kDescribedDefault},
    {"listen-tls", "ADDRESS", "", "the same, speaking TLS 1.2/1.3 (needs --tls-cert and --tls-key)",
     listen<true>, dropListeners<true>},
    {"tls-cert", "FILE", "", "PEM certificate, followed by its chain",
     [](S& o, const std::string& v) { return setText(o.tls.certificate, v); }},
    {"tls-key", "FILE", "", "PEM private key of the certificate",
     [](S& o, const std::string& v) { return setText(o.tls.key, v); }},
    {"tls-client-ca", "FILE", "",
     "request a client certificate signed by a CA in FILE (PEM); CERT_* then describe it",
     [](S& o, const std::string& v) { return setText(o.tls.clientCa, v); }},
    {"trusted-proxy", "ADDR[/BITS]", "",
     "a proxy (or \"unix\": unix-socket peers) whose X-Forwarded-For and X-Forwarded-Proto are "
     "believed, repeatable",
     [](S& o, const std::string& v) { return o.trustedProxies.add(v); },
     [](S& o) { o.trustedProxies = TrustedProxies(); }},
    {"extension", "PATH", "libquoril.so beside this program", "the ISAPI extension to load",
     text<&S::extensionPath>, nullptr, kDescribedDefault},
    {"event-log", "FILE", "", "also append the extension's events to FILE as JSON lines",
     text<&S::eventLog>},
    {"error-detail", "WHO", "local",
     "who is sent the whole text (message, traceback, source lines) of the extension's error "
     "responses: local (loopback clients, after --trusted-proxy, not relayed by a proxy), all "
     "or none; the others get the status line and a reference that the event-log entry also "
     "holds",
     errorDetail},
    {"python-path", "DIR", "",
     "a folder the scripts import from, repeatable; searched after the standard library, before "
     "Debian's dist-packages (PYTHONPATH is ignored)",
     [](S& o, const std::string& v) {
         // Folders are kept in the order given; the reset below empties the list when a higher
         // layer gives the option.
         o.pythonPath.push_back(v);
         return !v.empty();
     },
     [](S& o) { o.pythonPath.clear(); }},
    {"venv", "DIR", "",
     "a virtual environment: its lib/python" QUORIL_PYTHON_VERSION
     "/site-packages (with its .pth files) comes after the --python-path folders, before "
     "dist-packages",
     text<&S::venv>},
    {"user", "USER", "",
     "started as root, the worker processes run as USER: the master binds the listeners, reads "
     "the TLS key and opens the logs, then each worker drops root before it loads the extension",
     text<&S::user>},
    {"group", "GROUP", "USER's own group", "the worker processes' group (with --user)",
     text<&S::group>, nullptr, kDescribedDefault},
    {"socket-mode", "OCTAL", "0660", "permissions of the unix sockets of --listen unix:PATH",
     socketMode},
    {"socket-group", "GROUP", "the server's group", "group of those unix sockets",
     text<&S::socketGroup>, nullptr, kDescribedDefault},
    {"status-listen", "ADDRESS", "",
     "HOST:PORT (a loopback address) or unix:PATH where the master serves GET /metrics (the "
     "Prometheus text format), repeatable",
     [](S& o, const std::string& v) {
         // The address is marked as not TLS. Whether it is local is checked at the end of
         // parseOptions, because --status-public may come later on the command line.
         ListenAddress address;
         if (!parseListenAddress(v, false, address)) return false;
         o.statusListen.push_back(std::move(address));
         return true;
     },
     [](S& o) { o.statusListen.clear(); }},
    {"status-public", "", "", "let --status-listen take an address other networks reach",
     [](S& o, const std::string&) {
         o.statusPublic = true;
         return true;
     }},
    {"quiet", "", "", "no access log",
     [](S& o, const std::string&) {
         // Not final: parseOptions sets quiet back to false when a higher layer gives
         // --access-log.
         o.quiet = true;
         return true;
     }},
    {"access-log", "FILE", "-",
     "where the access log goes (-: standard output); SIGUSR1 reopens it", text<&S::accessLog>},
    {"access-log-format", "F", "common",
     "common, combined or json; each line ends with the request's duration",
     [](S& o, const std::string& v) { return parseAccessLogFormat(v, o.accessLogFormat); }},
    {"io-threads", "N", "CPUs / processes, 1 to 4", "network threads of each worker",
     count<&S::ioThreads, 1, 256>, nullptr, kDescribedDefault},
    {"max-connections", "N", "4096", "concurrent connections of each worker process",
     count<&S::maxConnections, 1, 1000000>},
    {"max-request-line", "N", "8192", "bytes in the request line, else 414",
     count<&S::maxRequestLine, 64, 1024 * 1024>},
    {"max-header-size", "N", "32768", "bytes in the request head, else 431",
     count<&S::maxHeaderBytes, 256, 16 * 1024 * 1024>},
    // cbTotalBytes is 32 bits wide: a body must stay below 4 GiB.
    {"max-body-size", "N", "67108864", "bytes in a request body, else 413",
     count<&S::maxBodyBytes, 0, 0xFFFFFFFEull>},
    {"max-queue", "N", "1000",
     "script requests waiting for a worker thread, in each worker process, else 503",
     count<&S::maxQueue, 1, 1000000>},
    {"queue-timeout", "S", "30", "seconds a script request may wait for a worker, else 503",
     seconds<&S::queueTimeout>},
    {"header-timeout", "S", "15", "seconds for a whole request head to arrive",
     seconds<&S::headerTimeout>},
    {"body-timeout", "S", "30", "seconds a request body may stall", seconds<&S::bodyTimeout>},
    {"min-body-rate", "B", "240",
     "bytes per second a request body must average after its first --body-timeout, else its "
     "connection is dropped; 0: no minimum",
     count<&S::minBodyRate, 0, 1000000000>},
    {"keep-alive-timeout", "S", "15", "seconds an idle connection is kept",
     seconds<&S::idleTimeout>},
    {"send-timeout", "S", "30", "seconds a client may stop reading before it is dropped",
     seconds<&S::sendTimeout>},
    {"response-buffer", "N", "67108864",
     "bytes of a response held for a client that cannot take them yet (the first 256 KiB in "
     "memory, the rest in a temporary file), so that its script finishes; past them its writes "
     "wait for the client",
     count<&S::responseBuffer, 0, 1ull << 40>},
    {"response-buffer-total", "N", "1073741824",
     "bytes all responses of a worker process hold so; past them every script's writes wait",
     count<&S::responseBufferTotal, 0, 1ull << 42>},
    {"min-send-rate", "N", "240",
     "bytes a second a client must take a response at, judged over each send time-out, else it "
     "is dropped (0: any progress will do)",
     count<&S::minSendRate, 0, 1ull << 40>},
    {"shutdown-timeout", "S", "30", "seconds in-flight requests get on SIGINT/SIGTERM",
     seconds<&S::shutdownTimeout>},
    {"config", "FILE", "",
     "read options from FILE, one \"option value\" per line, # comments; the command line wins",
     nullptr, nullptr, 0, OptionAction::Config},
    {"processes", "N|auto", "1",
     "worker processes, each with its own interpreter; auto: one per CPU; SIGHUP starts new "
     "workers, then the old ones finish",
     processes},
    {"cpu-affinity", "", "",
     "each worker process keeps to its own share of the CPUs the server may run on (one each "
     "with --processes auto), as do the threads and programs its scripts start; for a machine "
     "that serves this garden and little else",
     [](S& o, const std::string&) {
         o.cpuAffinity = true;
         return true;
     }},
    {"max-requests", "N", "0",
     "recycle a worker after about N requests (each draws its limit from N to N + N/8); 0: never",
     count<&S::maxRequests, 0, 1000000000000ull>},
    {"request-timeout", "S", "0",
     "a request running longer gets a 503 and its worker is recycled; 0: off",
     secondsOrOff<&S::requestTimeout>},
    {"version", "", "", "show the version", nullptr, nullptr, 0, OptionAction::Version},
    {"help", "", "", "show the options", nullptr, nullptr, 0, OptionAction::Help},
    {"man", "", "", "write the manual page (roff)", nullptr, nullptr, kHidden, OptionAction::Man},
};

}  // namespace

// Hands out the one table by reference, so a row's address stays the same for the whole run;
// Applier uses these addresses as map keys.
const std::vector<OptionRow>& optionRows() { return kRows; }

// Compares whole names, so abbreviations are not accepted, and the empty name left by a bare "--"
// finds nothing.
const OptionRow* findOption(std::string_view name) {
    for (const OptionRow& row : kRows) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace quoril::server
