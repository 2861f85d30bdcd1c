/*
 * Writes an app's two scripts into a fresh private folder and removes them again. create() makes
 * the folder, resolves its path and writes both files through a descriptor of that folder;
 * handTo() can then change the owner of all three. The destructor does the cleanup, also for a
 * create() that fails halfway.
 */
#include "garden/private_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/unique_fd.h"

namespace quoril::server {
namespace {

// Hyphens keep the names out of any import.
constexpr const char* kAppScript = "quoril-app.py";
constexpr const char* kImportCheck = "quoril-import-check.py";

bool writeNew(int folder, const char* name, const std::string& text, std::string& error) {
    // O_EXCL makes an existing file or link of that name an error, so the text never lands in
    // something already there.
    UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::size_t done = 0;
    while (fd && done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        // An interrupted write is retried and a short one continues from done; any other failure
        // leaves the loop with errno still set for the message.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (fd && done == text.size()) return true;
    error = std::string("cannot write the app's script ") + name + ": " + std::strerror(errno);
    return false;
}

}  // namespace

std::unique_ptr<PrivateScripts> PrivateScripts::create(const AppEntry& app, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp. mkdtemp replaces the X's in place,
    // hence the writable, null-terminated copy below.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quoril-app-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error = "cannot make a private folder for the app's script (" + pattern +
                "): " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<PrivateScripts> scripts(new PrivateScripts());
    // Set before anything else can fail: the destructor needs both to remove the folder when a
    // later step returns null.
    scripts->folder_ = name.data();
    scripts->owner_ = ::getpid();
    // The extension opens a script only by a path without symbolic links: a TMPDIR that is (or
    // lies below) one is resolved.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.data(), nullptr),
                                                           &std::free);
    if (!real) {
        error = "cannot resolve the app's private folder " + scripts->folder_ + ": " +
                std::strerror(errno);
        return nullptr;
    }
    scripts->folder_ = real.get();
    scripts->appScript_ = scripts->folder_ + "/" + kAppScript;
    scripts->importCheck_ = scripts->folder_ + "/" + kImportCheck;
    UniqueFd folder(
        ::open(scripts->folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        error = "cannot open the app's private folder " + scripts->folder_ + ": " +
                std::strerror(errno);
        return nullptr;
    }
    if (!writeNew(folder.get(), kAppScript, appScriptText(app), error) ||
        !writeNew(folder.get(), kImportCheck, importCheckScriptText(app), error))
        return nullptr;
    return scripts;
}

bool PrivateScripts::handTo(uid_t uid, gid_t gid, std::string& error) const {
    // The folder goes last: while it still belongs to the master with mode 0700, an unprivileged
    // new owner of the files cannot enter it and swap a path before its lchown.
    for (const std::string* path : {&appScript_, &importCheck_, &folder_}) {
        if (::lchown(path->c_str(), uid, gid) != 0) {
            error = "cannot hand " + *path + " to the workers' user: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

PrivateScripts::~PrivateScripts() {
    if (owner_ != ::getpid() || folder_.empty()) return;
    ::unlink(appScript_.c_str());
    ::unlink(importCheck_.c_str());
    ::rmdir(folder_.c_str());
}

}  // namespace quoril::server
