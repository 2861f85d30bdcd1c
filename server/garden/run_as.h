// The user and group the workers run as (--user, --group). The master resolves them before it
// binds anything; each worker takes them on before it loads the extension, so that no Python runs
// as root. The master itself keeps its identity: it runs no Python, and as root it can bind again,
// read renewed keys and reopen the logs for the workers it forks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quoril::server {

struct RunAs {
    std::string user;  // as named
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the user's supplementary groups (with gid)
    std::string home;
    pid_t master = 0;  // the process that resolved it, which the workers end with
    // Root switching to another user; false when the process already is that user and group.
    bool switching = false;
};

// Resolves USER (a name or a number) and GROUP (empty: the user's own group). Refuses what cannot
// be done: root as the target, a group without a user, or a different user when not root.
bool resolveRunAs(const std::string& user, const std::string& group, std::optional<RunAs>& out,
                  std::string& error);

// A group by name or number.
bool resolveGroup(const std::string& name, gid_t& gid);

// In a worker: setgroups, setgid, setuid, each checked, then checks that root cannot be regained.
bool becomeRunAs(const RunAs& runAs, std::string& error);

// In a worker not running as root: gives up every capability it holds (the service's ambient
// CAP_NET_BIND_SERVICE, which only the master needs to bind again), so that Python gets none.
bool dropCapabilities(std::string& error);

// A log file the workers open by name: created if missing and made the user's, so that a worker
// can write it, again after logrotate moved it. The master then leaves it to the workers. A
// symbolic link or a file with other names is refused: what it leads to is not the log's.
bool handFileTo(const std::string& path, const RunAs& runAs, std::string& error);

}  // namespace quoril::server
