// quoril-server: an HTTP/1.1 server that hosts an ISAPI extension as IIS does.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/free_memory.h"
#include "net/garden_loads.h"
#include "http/access_log.h"
#include "isapi/bounded_call.h"
#include "isapi/extension.h"
#include "config/import_paths.h"
#include "config/man_page.h"
#include "config/options.h"
#include "config/usage_text.h"
#include "http/path_mapping.h"
#include "net/server.h"
#include "garden/cpu_share.h"
#include "garden/private_scripts.h"
#include "garden/run_as.h"
#include "garden/source_watcher.h"
#include "garden/start_checks.h"
#include "garden/supervisor.h"
#include "garden/worker_process.h"
#include "isapi/import_check.h"
#include "host_settings.h"

using namespace quoril::server;

namespace {

// Of the 10 s that the shutdown may last beyond its time-out, what TerminateExtension gets; the
// rest is for exiting.
constexpr std::chrono::milliseconds kTerminateShare{9500};

// The extension built beside the server, else the one installed with it (QUORIL_EXTENSION_DIR is
// relative to the server's installed folder).
std::string defaultExtension() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libquoril.so";
    auto beside = self.parent_path() / "libquoril.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
    return (self.parent_path() / QUORIL_EXTENSION_DIR / "libquoril.so").lexically_normal().string();
}

void reopenLogs(AccessLog& accessLog) {
    std::string error;
    if (!accessLog.reopen(error)) std::fprintf(stderr, "quoril-server: %s\n", error.c_str());
}

// The log files the workers write by name are theirs to write (a new one after logrotate too).
bool handLogs(const ServerOptions& options, const std::optional<RunAs>& runAs, std::string& error) {
    if (!runAs) return true;
    if (!options.quiet && !handFileTo(options.accessLog, *runAs, error)) return false;
    return handFileTo(options.eventLog, *runAs, error);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "quoril-server: %s\n", message.c_str());
    return 1;
}

// The master binds, forks and supervises; it returns here only in a worker (with its channel to
// the master) or with the master's exit status.
Supervisor::Outcome runMaster(const ServerOptions& options, Server& server, AccessLog& accessLog,
                              const std::filesystem::path& root, const std::optional<RunAs>& runAs,
                              SourceWatcher* sources, GardenStats* stats, StatusEndpoint* status) {
    Supervisor::Hooks hooks;
    hooks.beforeFork = [&server] {
        std::fflush(stdout);
        std::fflush(stderr);
        server.notifyFork(boost::asio::execution_context::fork_prepare);
    };
    hooks.afterFork = [&server] { server.notifyFork(boost::asio::execution_context::fork_parent); };
    hooks.inWorker = [&server](unsigned slot) {
        server.notifyFork(boost::asio::execution_context::fork_child);
        server.keepCopiesOf(slot);
    };
    hooks.suspendSlot = [&server](unsigned slot) { server.suspendCopiesOf(slot); };
    hooks.resumeSlot = [&server](unsigned slot) {
        std::string error;
        if (server.resumeCopiesOf(slot, error)) return true;
        std::fprintf(stderr, "quoril-server: cannot listen again for worker slot %u: %s\n", slot,
                     error.c_str());
        return false;
    };
    hooks.closeListeners = [&server] {
        sd_notify(0, "STOPPING=1");
        server.closeListeners();
    };
    // New workers inherit the master's access log: it is reopened before they start. With
    // --user the master only makes the files anew for the workers, which open them themselves.
    hooks.reopenLogs = [&] {
        std::string error;
        if (!runAs || !runAs->switching) {
            reopenLogs(accessLog);
        } else if (!handLogs(options, runAs, error)) {
            std::fprintf(stderr, "quoril-server: %s\n", error.c_str());
        }
    };
    hooks.reloading = [] { sd_notify(0, "RELOADING=1"); };
    hooks.reloaded = [] { sd_notify(0, "READY=1"); };
    hooks.serving = [&](const std::string& description) {
        std::string urls;
        for (const std::string& url : server.urls()) urls += (urls.empty() ? "" : " ") + url;
        std::string what;
        if (options.app.given()) what = "the app " + options.app.text() + " at " + options.mount;
        if (!root.empty()) what += (what.empty() ? "" : " and ") + root.string();
        std::printf("quoril-server: serving %s from %s with %s (%s), %u worker process%s\n",
                    urls.c_str(), what.c_str(), description.c_str(), options.extensionPath.c_str(),
                    options.processes, options.processes == 1 ? "" : "es");
        std::fflush(stdout);
        sd_notify(0, "READY=1");
    };
    Supervisor supervisor(options.processes, options.shutdownTimeout, std::move(hooks));
    supervisor.watchSources(sources);
    supervisor.countInto(stats, status);
    return supervisor.run();
}

// Recycling: the worker stops accepting, then each connection is served its current or next
// request and closed, so that a client never finds a connection closed under its request.
void retireGently(Server& server, const ServerOptions& options) {
    server.stopAccepting();
    server.closeAfterResponses();
    server.waitUntilIdle(std::chrono::steady_clock::now() +
                         std::min<Millis>(options.idleTimeout, Millis(2000)));
}

}  // namespace

int main(int argc, char** argv) {
    quoril::server::tuneAllocator();
    // The server owns the signals: every thread, the extension's included, starts with SIGINT,
    // SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 blocked. The master takes them (supervisor.cpp); a
    // worker's main thread takes SIGTERM (stop), SIGUSR2 (recycle) and SIGUSR1 (reopen the logs),
    // which the master sends, with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR2);
    sigset_t handled = stopSignals;
    sigaddset(&handled, SIGUSR1);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    sigdelset(&handled, SIGINT);
    sigdelset(&handled, SIGHUP);
    std::signal(SIGPIPE, SIG_IGN);

    ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.outcome == ParsedOptions::Outcome::Help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ParsedOptions::Outcome::Man) {
        std::fputs(manPage().c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ParsedOptions::Outcome::Version) {
        std::printf("%s\n", versionText().c_str());
        return 0;
    }
    if (parsed.outcome == ParsedOptions::Outcome::Error) {
        std::fprintf(stderr, "quoril-server: %s\n(see quoril-server --help)\n",
                     parsed.error.c_str());
        return 2;
    }
    ServerOptions options = parsed.options;

    std::error_code ec;
    std::filesystem::path root;
    if (!options.root.empty()) {
        root = std::filesystem::canonical(options.root, ec);
        if (ec || !std::filesystem::is_directory(root, ec))
            return fail("document root " + options.root + " is not a directory");
    }
    // An app's modules are found in the working directory first, as gunicorn finds them; but
    // not in "/", where a service starts (the whole tree would be importable, and watched).
    if (options.app.given()) {
        const std::filesystem::path here = std::filesystem::current_path(ec);
        if (!ec && here != here.root_path())
            options.pythonPath.insert(options.pythonPath.begin(), here.string());
    }
    if (options.extensionPath.empty()) options.extensionPath = defaultExtension();
    raiseDescriptorLimit();
    if (!options.eventLog.empty()) {
        std::string error;
        // With --user it is the workers that must be able to write it: they try.
        if (options.user.empty() && !eventLogWritable(options.eventLog, error)) return fail(error);
        ::setenv(quoril::host_settings::kEventLog, options.eventLog.c_str(), 1);
    }
    // Always set: a value inherited from the caller's environment must not decide it.
    ::setenv(quoril::host_settings::kErrorDetail, options.errorDetail.c_str(), 1);
    ImportPaths importPaths;
    std::string importError;
    if (!resolveImportPaths(options.pythonPath, options.venv, importPaths, importError))
        return fail(importError);
    exportImportPaths(importPaths);
    if (options.processes == 0) options.processes = usableCpus();
    // Workers that fill the machine between them each do best with few network threads.
    if (options.ioThreads == 0)
        options.ioThreads = std::clamp(usableCpus() / options.processes, 1u, 4u);
    // The extension's environ says wsgi.multiprocess when other workers serve the same site.
    if (options.processes > 1)
        ::setenv(quoril::host_settings::kMultiprocess, quoril::host_settings::kMultiprocessOn, 1);

    std::string error;
    std::optional<RunAs> runAs;
    if (!resolveRunAs(options.user, options.group, runAs, error)) return fail(error);
    UnixSocketAccess socketAccess;
    socketAccess.mode = options.socketMode;
    if (!options.socketGroup.empty() && !resolveGroup(options.socketGroup, socketAccess.group))
        return fail("--socket-group " + options.socketGroup + ": no such group");

    ScriptMap scripts(root.string());
    for (const StaticFolderOption& folder : options.statics) {
        const std::filesystem::path dir = std::filesystem::canonical(folder.dir, ec);
        if (ec || !std::filesystem::is_directory(dir, ec) ||
            !scripts.addStaticFolder(folder.url, dir.string()))
            return fail("--static " + folder.url + "=" + folder.dir + ": not a folder");
    }
    // Made in the master, before the workers; removed when it ends.
    std::unique_ptr<PrivateScripts> appScripts;
    if (options.app.given()) {
        appScripts = PrivateScripts::create(options.app, error);
        if (!appScripts) return fail(error);
        if (runAs && runAs->switching && !appScripts->handTo(runAs->uid, runAs->gid, error))
            return fail(error);
        scripts.mountApp(options.mount, appScripts->appScript());
    }
    AccessLog accessLog(options.accessLog, options.accessLogFormat, !options.quiet);
    // Switching, the master only hands the log files over; each worker opens them as the user.
    const bool switching = runAs && runAs->switching;
    if (!handLogs(options, runAs, error) || (!switching && !accessLog.open(error)))
        return fail(error);
    // --status-listen: the workers count into memory the master reads and serves. It outlives
    // the server, whose connections count into it to the end.
    std::unique_ptr<GardenStats> stats;
    if (!options.statusListen.empty() && !(stats = GardenStats::create(options.processes)))
        return fail(std::string("cannot map the workers' statistics: ") + std::strerror(errno));
    Server server(options, scripts, accessLog);
    // Sockets passed by the service manager take the place of --listen.
    std::vector<ListeningSocket> sockets = inheritedListeners();
    // Each worker gets its own socket of a TCP address (SO_REUSEPORT): the kernel spreads the
    // connections evenly, where workers sharing one socket take them unevenly.
    if (sockets.empty() &&
        !bindListeners(options.listen, sockets, error, options.processes, socketAccess))
        return fail(error);
    if (!server.adopt(std::move(sockets), error)) return fail(error);

    // Mapped before the workers are forked: each sees the others' counts of connections.
    GardenLoads loads(options.processes);
    // --reload: the root's scripts, the import folders and the app's own.
    std::unique_ptr<SourceWatcher> sources;
    if (options.reload) {
        std::vector<SourceWatcher::Folder> folders;
        if (!root.empty()) folders.push_back({root.string(), true});
        for (const std::string& folder : importPaths.folders) folders.push_back({folder, true});
        if (options.app.given()) {
            std::vector<std::string> searched = importPaths.folders;
            if (!importPaths.sitePackages.empty()) searched.push_back(importPaths.sitePackages);
            SourceWatcher::Folder own = moduleFolder(options.app.module, searched);
            if (!own.path.empty()) folders.push_back(std::move(own));
        }
        sources = SourceWatcher::create(folders, error);
        if (!sources) return fail(error);
    }
    std::unique_ptr<StatusEndpoint> status;
    if (stats) {
        std::vector<ListeningSocket> statusSockets;
        if (!bindListeners(options.statusListen, statusSockets, error, 1, socketAccess))
            return fail(error);
        status = std::make_unique<StatusEndpoint>(std::move(statusSockets),
                                                  [&stats] { return stats->render(); });
        for (const std::string& url : status->urls())
            std::printf("quoril-server: metrics at %s\n", url.c_str());
    }
    Supervisor::Outcome role = runMaster(options, server, accessLog, root, runAs, sources.get(),
                                         stats.get(), status.get());
    if (!role.worker) return role.exitStatus;
    if (stats) server.countInto(stats->cell(role.worker->cell));
    scheduleAsBatch();
    if (options.cpuAffinity && !keepToCpuShare(role.worker->slot, options.processes, error))
        return fail(error);
    server.balanceWith(loads, role.worker->slot);
    WorkerChannel channel(role.worker->channel);
    // Each worker reads the certificate and key again: a reload takes renewed ones, and a bad one
    // ends only the new worker (the running ones keep serving).
    if (!server.reloadTls(error)) return fail(error);
    // What needs root is done: the rest, the extension and its Python first, runs as --user.
    if (runAs && !becomeRunAs(*runAs, error)) return fail(error);
    if (!dropCapabilities(error)) return fail(error);
    if (switching && !accessLog.open(error)) return fail(error);
    if (runAs && !options.eventLog.empty() && !eventLogWritable(options.eventLog, error))
        return fail(error);

    std::unique_ptr<Extension> extension = Extension::load(options.extensionPath, error);
    if (!extension) return fail(error);
    std::string description;
    if (!extension->start(description))
        return fail("GetExtensionVersion of " + options.extensionPath + " failed");
    // The app is imported before the first connection is taken; one that cannot be ends the
    // worker, and the master says why.
    if (appScripts) {
        // Until it serves, a worker has nothing to finish: SIGTERM ends it at once, also in an
        // import that hangs (the extension's threads keep it blocked, so this thread takes it).
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        const ImportCheck check =
            runImportCheck(*extension, appScripts->importCheck(), options.mount);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        if (!check.ok) {
            std::string failure = check.body.empty() ? check.status : check.body;
            if (options.errorDetail == "none")
                failure +=
                    "\n(with --error-detail none the event log's entry of that reference "
                    "holds the whole text)";
            channel.importFailed(failure);
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(kAppImportFailed);
        }
    }

    // The master restarts a worker that dies after its first request at once: a script that
    // ends its process is no crash loop of the worker's own.
    RequestBudget budget(options.maxRequests, static_cast<std::uint64_t>(::getpid()));
    extension->onRequest([&budget, &channel] {
        channel.served();
        if (budget.spend())
            channel.retire("served " + std::to_string(budget.limit()) + " requests");
    });
    server.onRequestTimeout([&options, &channel](std::size_t count) {
        std::fprintf(stderr,
                     "quoril-server: worker %d: %zu request(s) ran past the request time-out "
                     "(%.1f s) and got a 503\n",
                     static_cast<int>(::getpid()), count,
                     static_cast<double>(options.requestTimeout.count()) / 1000.0);
        channel.retire("a request ran past the request time-out");
    });
    server.run(*extension, options.ioThreads);
    channel.ready(description);

    int signal = 0;
    for (;;) {
        sigwait(&handled, &signal);
        if (signal != SIGUSR1) break;
        reopenLogs(accessLog);
    }
    if (signal == SIGUSR2) retireGently(server, options);
    std::fprintf(stderr, "quoril-server: worker %d %s, finishing %zu connection(s)\n",
                 static_cast<int>(::getpid()), signal == SIGUSR2 ? "recycled" : "stopping",
                 server.connections());
    server.stop();

    // In-flight requests get the shutdown time-out; a second signal cuts it short. Past it
    // nothing is waited for any more: TerminateExtension gets the rest of the bound (the
    // time-out plus 10 s, less a moment to exit in), whatever scripts left running.
    const auto signalled = std::chrono::steady_clock::now();
    const auto deadline = signalled + options.shutdownTimeout;
    const auto bound = deadline + kTerminateShare;
    bool idle = false;
    while (!(idle = server.waitUntilIdle(std::min(
                 deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))))) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        timespec poll{0, 0};
        if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) break;
    }
    if (server.abandoned() > 0) {
        // The interpreter cannot be finalised under a request that is still running.
        std::fprintf(stderr,
                     "quoril-server: worker %d ends with %zu request(s) past the request "
                     "time-out still running\n",
                     static_cast<int>(::getpid()), server.abandoned());
        std::fflush(stdout);
        std::_Exit(1);
    }
    if (!idle) {
        std::fprintf(stderr, "quoril-server: %zu connection(s) still busy at the time-out\n",
                     server.connections());
    }
    Extension& loaded = *extension;
    const bool terminated = callWithDeadline([&loaded] { loaded.terminate(); }, bound);
    if (!terminated || !idle) {
        if (!terminated) {
            std::fprintf(stderr, "quoril-server: TerminateExtension did not return in time\n");
        }
        // Requests the extension still holds keep their connections: do not tear those down.
        std::fprintf(stderr, "quoril-server: %zu connection(s) still open at exit\n",
                     server.connections());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    server.join();
    std::fflush(stdout);
    return 0;
}
