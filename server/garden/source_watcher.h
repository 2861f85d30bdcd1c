// --reload: the master watches the .py files of the folders the app and the scripts come from
// (inotify on each folder below them, new ones included) and reports a change once the writes
// have settled, so that an editor's save starts one set of new workers, not several.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/unique_fd.h"

namespace quoril::server {

class SourceWatcher {
  public:
    using Clock = std::chrono::steady_clock;
    // Quiet this long after a change's last event before it is reported ...
    static constexpr std::chrono::milliseconds kSettle{300};
    // ... but no later than this after its first.
    static constexpr std::chrono::milliseconds kLongest{2000};
    // Folders watched at most; beyond, the rest are left out with a warning.
    static constexpr std::size_t kMostFolders = 8192;

    // Watches each folder and those below it, but for hidden ones, __pycache__, node_modules,
    // site-packages and virtual environments. Null, with the reason, when inotify cannot start
    // or a folder cannot be watched.
    struct Folder {
        std::string path;
        bool below = true;  // and the folders below it
    };
    static std::unique_ptr<SourceWatcher> create(const std::vector<Folder>& folders,
                                                 std::string& error);

    int fd() const { return inotify_.get(); }
    // Reads what is pending (call when fd() is readable).
    void readEvents(Clock::time_point now);
    // When the pending change is due; none without one.
    std::optional<Clock::time_point> dueAt() const;
    // The first file changed since the last call, and clears the change.
    std::string takeChange();
    // In a forked worker: the master's descriptor is none of its business.
    void closeInChild() { inotify_.reset(); }
    std::size_t folders() const { return watched_.size(); }

  private:
    SourceWatcher() = default;
    // sources: the first .py file met in the folders walked, if any.
    bool watchTree(const std::string& folder, bool below, std::string& error,
                   std::string* sources = nullptr);
    void noteChange(const std::string& path, Clock::time_point now);

    UniqueFd inotify_;
    std::vector<std::pair<int, std::string>> watched_;  // descriptor, folder
    bool warnedFull_ = false;
    std::string changed_;
    std::optional<Clock::time_point> first_, last_;
};

// The folder to watch for an app's module, found as Python would find its first name in the
// import folders: the package's own folder (with those below), or the one holding MODULE.py
// (alone); an empty path when none has it.
SourceWatcher::Folder moduleFolder(const std::string& module,
                                   const std::vector<std::string>& importFolders);

}  // namespace quoril::server
