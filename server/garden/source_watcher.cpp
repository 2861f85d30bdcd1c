/*
 * Keeps one inotify watch per folder and gathers the events into one pending change with a due
 * time. create walks the given folders with watchTree; readEvents finds an event's folder through
 * watched_ and calls watchTree again for folders that appear later. noteChange records the change,
 * dueAt works out when to report it, and takeChange hands it over and clears it. The caller polls
 * fd(), calls readEvents when it is readable, and takes the change once dueAt has passed.
 */
#include "garden/source_watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quoril::server {
namespace {

// The move events catch a save that writes a temporary file and renames it over the old one.
// IN_ONLYDIR makes the watch fail with ENOTDIR when the path is no folder.
constexpr std::uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

bool endsWith(std::string_view text, std::string_view tail) {
    // The sizes are compared first: for a shorter text the subtraction would wrap round and substr
    // would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// lstat does not follow links, so a link to a folder is no folder here and the walk cannot run in
// circles.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folders whose files are no one's sources: nothing below them is watched.
bool skipped(const std::string& parent, const std::string& name) {
    if (name.empty() || name.front() == '.' || name == "__pycache__" || name == "node_modules" ||
        name == "site-packages" || name == "dist-packages")
        return true;
    // A virtual environment has pyvenv.cfg at its top, whatever its folder is called.
    struct stat st {};
    return ::stat((parent + "/" + name + "/pyvenv.cfg").c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<SourceWatcher> SourceWatcher::create(const std::vector<Folder>& folders,
                                                     std::string& error) {
    std::unique_ptr<SourceWatcher> watcher(new SourceWatcher());
    // Non-blocking, because readEvents reads until nothing is left.
    watcher->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watcher->inotify_) {
        error = std::string("--reload: inotify: ") + std::strerror(errno);
        return nullptr;
    }
    for (const Folder& folder : folders) {
        if (!watcher->watchTree(folder.path, folder.below, error)) return nullptr;
    }
    return watcher;
}

bool SourceWatcher::watchTree(const std::string& top, bool below, std::string& error,
                              std::string* sources) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // The limit counts the folders of all walks together. Reaching it ends this walk but is no
        // failure, and the warning is printed once per watcher.
        if (watched_.size() >= kMostFolders) {
            if (!warnedFull_)
                std::fprintf(stderr,
                             "quoril-server: --reload watches the first %zu folders only; %s and "
                             "others are left out\n",
                             kMostFolders, folder.c_str());
            warnedFull_ = true;
            return true;
        }
        // The watch comes before the folder is listed: what is created in between then shows up in
        // the listing or as an event, where the other order could miss it.
        const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
        if (wd < 0) {
            // A folder that went meanwhile is no loss; the top one must be there.
            if (folder != top && (errno == ENOENT || errno == ENOTDIR)) continue;
            error = "--reload: cannot watch " + folder + ": " + std::strerror(errno);
            return false;
        }
        // inotify returns the same descriptor for a folder it already watches, so a known one
        // means the folder is in watched_ under the path that reached it first.
        const bool known = std::any_of(watched_.begin(), watched_.end(),
                                       [wd](const auto& w) { return w.first == wd; });
        if (known) continue;  // reached twice (a link, or given twice)
        watched_.emplace_back(wd, folder);
        if (!below) continue;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || skipped(folder, name)) continue;
            const std::string path = folder + "/" + name;
            if (isFolder(path)) {
                pending.push_back(path);
            } else if (sources && sources->empty() && endsWith(name, ".py")) {
                *sources = path;
            }
        }
    }
    return true;
}

void SourceWatcher::readEvents(Clock::time_point now) {
    // Aligned because the bytes are read in place as inotify_event; the size has room for many
    // events, even with the longest names.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: len counts the name with its padding and is 0 without one.
            // Moving on before the checks lets each continue below go to the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Tested before the folder lookup, since an overflow event has descriptor -1 and would
            // match no folder.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: some file may have changed.
                noteChange("(many files)", now);
                continue;
            }
            auto folder = std::find_if(watched_.begin(), watched_.end(),
                                       [event](const auto& w) { return w.first == event->wd; });
            if (folder == watched_.end()) continue;
            // The kernel has dropped this watch, for instance because the folder was deleted.
            // Erasing the entry also frees its place under kMostFolders.
            if (event->mask & IN_IGNORED) {
                watched_.erase(folder);
                continue;
            }
            const std::string name = event->len > 0 ? event->name : "";
            const std::string path = folder->second + "/" + name;
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
                // A new folder may bring sources of its own (a package moved in), also ones
                // written before its watch began.
                if (!skipped(folder->second, name)) {
                    // A failure here is only printed, and the folders already watched go on being
                    // watched.
                    std::string error, sources;
                    if (!watchTree(path, true, error, &sources))
                        std::fprintf(stderr, "quoril-server: %s\n", error.c_str());
                    if (!sources.empty()) noteChange(sources, now);
                }
                continue;
            }
            // The kind of event does not matter here: deleting a .py file or moving it away counts
            // as a change too.
            if (endsWith(name, ".py")) noteChange(path, now);
        }
    }
}

void SourceWatcher::noteChange(const std::string& path, Clock::time_point now) {
    if (changed_.empty()) changed_ = path;
    if (!first_) first_ = now;
    last_ = now;
}

// With events at 0 and 100 ms the change is due at 400 ms, 300 ms after the last. If events keep
// coming every 100 ms, it is due at 2000 ms, counted from the first. last_ can be read because
// noteChange sets it together with first_.
std::optional<SourceWatcher::Clock::time_point> SourceWatcher::dueAt() const {
    if (!first_) return std::nullopt;
    return std::min(*last_ + kSettle, *first_ + kLongest);
}

std::string SourceWatcher::takeChange() {
    first_.reset();
    last_.reset();
    return std::exchange(changed_, std::string());
}

SourceWatcher::Folder moduleFolder(const std::string& module,
                                   const std::vector<std::string>& importFolders) {
    // "shop.web.app" gives "shop"; without a dot, find returns npos and the whole name is taken.
    const std::string first = module.substr(0, module.find('.'));
    for (const std::string& folder : importFolders) {
        const std::string package = folder + "/" + first;
        // An earlier import folder wins over a later one: with /a/shop.py and /b/shop/ the result
        // is /a alone. Within one folder the package goes before the .py file.
        if (isFolder(package)) return {package, true};
        struct stat st {};
        if (::stat((package + ".py").c_str(), &st) == 0) return {folder, false};
    }
    return {std::string(), false};
}

}  // namespace quoril::server
