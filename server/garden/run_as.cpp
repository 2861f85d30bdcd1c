/*
 * Turns the --user and --group options into numeric ids and takes them on in a worker.
 * resolveRunAs fills a RunAs in the master, and its switching flag, set only when the master is
 * root, decides whether becomeRunAs and handFileTo do anything or return true at once. becomeRunAs
 * has to start as root, since each of its steps uses privileges that the last one gives up.
 * dropCapabilities needs no RunAs: it looks only at what the calling process holds.
 */
#include "garden/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quoril::server {
namespace {

// Reads errno, so it has to come straight after the call that failed.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Digits alone count as a number. strtoul by itself would also take "-1" or " 5", which are left
// to be looked up as names.
bool numeric(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoul(text.c_str(), nullptr, 10);
    // 4294967295 is refused because as a 32-bit id it is -1, which calls such as chown read as
    // "leave unchanged"; 4294967294 still passes. errno catches numbers too long for unsigned
    // long.
    return errno == 0 && out < 0xFFFFFFFFul;
}

// The strings in entry point into buffer, so the caller must keep the buffer as long as it reads
// entry. A name made of digits is looked up as an id only.
bool lookUpUser(const std::string& name, passwd& entry, std::vector<char>& buffer) {
    buffer.assign(16384, '\0');
    passwd* found = nullptr;
    unsigned long id = 0;
    if (numeric(name, id)) {
        ::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found);
    } else {
        ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    }
    return found != nullptr;
}

}  // namespace

// Unlike a user, a numeric group is taken without a lookup, so "1234" works even if no group has
// that id. gid is left alone on failure.
bool resolveGroup(const std::string& name, gid_t& gid) {
    unsigned long id = 0;
    if (numeric(name, id)) {
        gid = static_cast<gid_t>(id);
        return true;
    }
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) return false;
    gid = found->gr_gid;
    return true;
}

bool resolveRunAs(const std::string& user, const std::string& group, std::optional<RunAs>& out,
                  std::string& error) {
    // With neither option given the result is true and out stays empty, so callers must look at
    // out as well as the return value.
    out.reset();
    if (user.empty()) {
        if (!group.empty()) error = "--group needs --user";
        return group.empty();
    }
    passwd entry{};
    std::vector<char> buffer;
    if (!lookUpUser(user, entry, buffer)) {
        error = "--user " + user + ": no such user";
        return false;
    }
    RunAs runAs;
    runAs.user = user;
    runAs.uid = entry.pw_uid;
    runAs.gid = entry.pw_gid;
    // Copied into a string of its own, since pw_dir points into the local buffer.
    runAs.home = entry.pw_dir ? entry.pw_dir : "";
    // becomeRunAs compares this with its parent's pid, so this function has to run in the process
    // that will fork the workers.
    runAs.master = ::getpid();
    if (!group.empty() && !resolveGroup(group, runAs.gid)) {
        error = "--group " + group + ": no such group";
        return false;
    }
    // The test is on the uid, so "0" or a second account name with uid 0 is refused just like
    // "root".
    if (runAs.uid == 0) {
        error = "--user " + user + ": the workers would run as root; name an unprivileged user";
        return false;
    }
    const uid_t self = ::geteuid();
    if (self != 0) {
        // Without root only the identity already held can be asked for. A process with uid 1000
        // and gid 1000 passes for that user and group; switching then stays false and the later
        // steps change nothing.
        if (self != runAs.uid || ::getegid() != runAs.gid) {
            error = "--user " + user + (group.empty() ? "" : " --group " + group) +
                    ": quoril-server runs as uid " + std::to_string(self) + ", gid " +
                    std::to_string(::getegid()) +
                    "; only when started as root can it switch its workers to another user";
            return false;
        }
        out = std::move(runAs);
        return true;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist fails and writes the number it needs to count:
    // with 70 groups the first call fails at 64, sets count to 70, and the second call has room.
    if (::getgrouplist(entry.pw_name, runAs.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, runAs.gid, groups.data(), &count) < 0) {
            error = "--user " + user + ": cannot list the user's groups";
            return false;
        }
    }
    // count is now the number really stored, say 3 of 64. The unused zeros must go, or setgroups
    // would hand the worker group 0.
    groups.resize(static_cast<std::size_t>(count));
    runAs.groups = std::move(groups);
    runAs.switching = true;
    out = std::move(runAs);
    return true;
}

bool becomeRunAs(const RunAs& runAs, std::string& error) {
    if (!runAs.switching) return true;
    const std::string who = "user " + runAs.user;
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up, so
    // the uid goes last.
    if (::setgroups(runAs.groups.size(), runAs.groups.data()) != 0) {
        error = systemError("cannot take the groups of " + who);
        return false;
    }
    if (::setgid(runAs.gid) != 0) {
        error = systemError("cannot switch to group " + std::to_string(runAs.gid));
        return false;
    }
    if (::setuid(runAs.uid) != 0) {
        error = systemError("cannot switch to " + who);
        return false;
    }
    // setuid from root drops every capability; a process that could go back is not confined.
    if (::getuid() != runAs.uid || ::geteuid() != runAs.uid || ::getgid() != runAs.gid ||
        ::getegid() != runAs.gid || ::setuid(0) == 0 || ::seteuid(0) == 0 ||
        (runAs.gid != 0 && ::setgid(0) == 0)) {
        error = "switched to " + who + " but could regain root; stopping";
        return false;
    }
    // A change of credentials clears the parent-death signal: the worker still ends with the
    // master.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the master ended before the prctl above, its death signal will not come any more; a
    // changed parent shows this, and the worker signals itself.
    if (::getppid() != runAs.master) ::raise(SIGTERM);
    ::setenv("USER", runAs.user.c_str(), 1);
    ::setenv("LOGNAME", runAs.user.c_str(), 1);
    if (!runAs.home.empty()) ::setenv("HOME", runAs.home.c_str(), 1);
    return true;
}

bool dropCapabilities(std::string& error) {
    if (::geteuid() == 0) return true;  // root without --user stays root, as it was started
    __user_cap_header_struct header{};
    // Version 3 keeps each 64-bit capability set as two 32-bit halves, so data has two elements
    // and both must be read and cleared. header.pid stays 0, which means the calling thread.
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        error = systemError("cannot read the worker's capabilities");
        return false;
    }
    bool any = false;
    for (const auto& d : data) any = any || d.permitted || d.effective || d.inheritable;
    if (!any) return true;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (auto& d : data) d = {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        error = systemError("cannot give up the worker's capabilities");
        return false;
    }
    return true;
}

bool handFileTo(const std::string& path, const RunAs& runAs, std::string& error) {
    if (!runAs.switching || path.empty() || path == "-") return true;
    // Without CAP_DAC_OVERRIDE root cannot open for writing a file that is already the user's:
    // a new file is made, one already there is only looked at (O_PATH) and given.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // O_PATH needs no read or write permission on the file. With O_NOFOLLOW a symbolic link is
    // opened as the link itself, which the test for a regular file below then refuses.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open " + path);
        return false;
    }
    // The checks and the change of owner all go through the descriptor, so the file looked at is
    // the file given, even if the path is renamed meanwhile. The empty path with AT_EMPTY_PATH
    // makes fchownat act on fd, which also works for an O_PATH descriptor, and -1 keeps the file's
    // group.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        error = path + " is not a regular file";
    } else if (st.st_uid == runAs.uid) {
        // Already the user's (hard links of backups included): nothing is given.
    } else if (st.st_nlink != 1) {
        // A second name of another file (one the user linked into the log folder, say): giving
        // it would give that file.
        error = path + " has other names (hard links); not given to user " + runAs.user;
        ok = false;
    } else if (::fchownat(fd, "", runAs.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
        error = systemError("cannot give " + path + " to user " + runAs.user);
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace quoril::server
