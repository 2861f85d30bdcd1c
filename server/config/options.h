// The settings of quoril-server, parsed from its command line and config file. Each option's
// name, help text and default are in option_table.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/app_entry.h"
#include "http/access_log.h"
#include "http/trusted_proxies.h"
#include "config/listen_address.h"
#include "config/tls_files.h"

namespace quoril::server {

using Millis = std::chrono::milliseconds;

// --static /URL=DIR.
struct StaticFolderOption {
    std::string url;  // as --mount takes it
    std::string dir;  // as given
};

// The defaults are the option table's, set by parseOptions; a value-initialised ServerOptions has
// zeros where the table has its defaults.
struct ServerOptions {
    std::string root;  // empty: none (only with an app)
    AppEntry app;      // MODULE:CALLABLE; none given: the script map alone
    std::string mount = "/";
    std::vector<StaticFolderOption> statics;
    std::optional<std::uint64_t> staticMaxAge;  // Cache-Control of static files
    bool reload = false;                        // new workers when a source file changes
    std::vector<ListenAddress> listen;          // the listen row's default when none is given
    TlsFiles tls;
    TrustedProxies trustedProxies;
    std::string extensionPath;  // empty: libquoril.so beside the executable
    std::string eventLog;
    // Who gets the whole text of the extension's error responses: "local" (loopback clients),
    // "all" or "none"; the others get the status and a reference the event log also holds.
    std::string errorDetail;
    std::vector<std::string> pythonPath;  // folders for the scripts' imports, in order
    std::string venv;                     // a virtual environment whose packages they import
    bool quiet = false;
    // Started as root: the workers run as this user and group (empty: as the master).
    std::string user;
    std::string group;
    // Of the unix sockets the server binds itself.
    unsigned socketMode = 0660;
    std::string socketGroup;
    // GET /metrics there (the master answers it); off when empty. Loopback or unix only unless
    // statusPublic.
    std::vector<ListenAddress> statusListen;
    bool statusPublic = false;  // empty: the master's group
    std::string accessLog;      // "-": standard output
    AccessLogFormat accessLogFormat = AccessLogFormat::Common;

    unsigned ioThreads = 0;  // 0: chosen from the machine
    std::size_t maxConnections = 0;
    std::size_t maxRequestLine = 0;
    std::size_t maxHeaderBytes = 0;
    std::uint64_t maxBodyBytes = 0;
    // Script requests handed to the extension that no worker has taken up yet: a request beyond
    // maxQueue, or one that waited queueTimeout, gets 503.
    std::size_t maxQueue = 0;

    // Bytes of responses held for clients that cannot take them yet (memory, then a temporary
    // file): by one connection, and by all of a worker process's; past either a script's
    // writes wait for its client.
    std::uint64_t responseBuffer = 0;
    std::uint64_t responseBufferTotal = 0;
    // Bytes a second a client must take a response at, judged over each send time-out.
    std::uint64_t minSendRate = 0;

    Millis headerTimeout{};
    Millis bodyTimeout{};
    // Bytes per second a request body has to average after its first bodyTimeout; 0: no minimum.
    std::uint64_t minBodyRate = 0;
    Millis idleTimeout{};
    Millis sendTimeout{};
    Millis shutdownTimeout{};
    Millis queueTimeout{};

    // Worker processes (0 after "auto": one per CPU the server may run on), each loading the
    // extension.
    unsigned processes = 0;
    // Each worker keeps to its own share of the processors.
    bool cpuAffinity = false;
    std::uint64_t maxRequests = 0;  // recycle a worker after about this many requests; 0: never
    Millis requestTimeout{};        // a request running longer recycles its worker; 0: never
};

struct ParsedOptions {
    enum class Outcome { Run, Help, Version, Man, Error };
    Outcome outcome = Outcome::Run;
    ServerOptions options;
    std::string error;  // for Outcome::Error
};

// Parses "--name value" and "--name=value" arguments (argv[0] excluded). With --config FILE the
// file's options come first and the command line's override them (a repeatable option given on the
// command line replaces the file's values).
ParsedOptions parseOptions(const std::vector<std::string>& args);

// "quoril-server 1.2.3".
std::string versionText();

}  // namespace quoril::server
