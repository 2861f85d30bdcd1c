// The scripts an app is served through, in a folder of the master's own: made with mkdtemp
// (mode 0700) before the workers start, removed when the master ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "config/app_entry.h"

namespace quoril::server {

class PrivateScripts {
  public:
    // Null, with the reason, when the folder or a file cannot be made.
    static std::unique_ptr<PrivateScripts> create(const AppEntry& app, std::string& error);
    // Removes the folder, in the process that made it only (the workers inherit the object).
    ~PrivateScripts();
    PrivateScripts(const PrivateScripts&) = delete;
    PrivateScripts& operator=(const PrivateScripts&) = delete;

    // Makes the folder and its files the workers' user's (--user), who must read them.
    bool handTo(uid_t uid, gid_t gid, std::string& error) const;

    const std::string& folder() const { return folder_; }
    // Named as the script of the app's requests.
    const std::string& appScript() const { return appScript_; }
    // Run once by each worker before it accepts connections.
    const std::string& importCheck() const { return importCheck_; }

  private:
    PrivateScripts() = default;

    std::string folder_;
    std::string appScript_;
    std::string importCheck_;
    pid_t owner_ = -1;
};

}  // namespace quoril::server
