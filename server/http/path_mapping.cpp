#include "http/path_mapping.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quoril::server {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A path's non-empty segments, in place for the usual few: no allocation below kInPlace.
class Segments {
  public:
    explicit Segments(std::string_view path) {
        // At most a segment per slash, and one more without a leading slash.
        const std::size_t most =
            static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
        std::string_view* out = inPlace_.data();
        if (most > kInPlace) {
            more_.resize(most);
            out = more_.data();
        }
        std::size_t pos = 0;
        while (pos < path.size()) {
            std::size_t slash = path.find('/', pos);
            if (slash == std::string_view::npos) slash = path.size();
            if (slash > pos) out[size_++] = path.substr(pos, slash - pos);
            pos = slash + 1;
        }
        data_ = out;
    }
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view operator[](std::size_t i) const { return data_[i]; }
    std::string_view back() const { return data_[size_ - 1]; }
    const std::string_view* begin() const { return data_; }
    const std::string_view* end() const { return data_ + size_; }

  private:
    static constexpr std::size_t kInPlace = 16;
    std::array<std::string_view, kInPlace> inPlace_;
    std::vector<std::string_view> more_;
    const std::string_view* data_ = nullptr;
    std::size_t size_ = 0;
};

enum class Kind { Missing, DanglingLink, File, Directory, Other };

struct Entry {
    Kind kind = Kind::Missing;  // of what the path leads to, links followed
    bool link = false;          // the path's last component is a symbolic link
};

// The entry of path from st, its own status (a link not followed).
Entry entryFromStatus(const std::string& path, struct stat st) {
    Entry e;
    e.link = S_ISLNK(st.st_mode);
    if (e.link && ::stat(path.c_str(), &st) != 0) {
        e.kind = Kind::DanglingLink;
        return e;
    }
    e.kind = S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
    return e;
}

Entry entryOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Entry{};
    return entryFromStatus(path, st);
}

bool realPath(const std::string& path, std::string& out) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return false;
    out = resolved.get();
    return true;
}

// realpath(path) == path, for a path in realpath's own form: true exactly when no component of it
// is a symbolic link, which one openat2 tells where the kernel has it.
bool resolvesToItself(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return true;
    }
    std::string real;
    return realPath(path, real) && real == path;
}

// entryOf(path) in one walk that follows no link: false when the walk met one (or found
// nothing), true when none of path's directories is a link, with e what entryOf would give.
bool entryWithoutLinkedDirectories(const std::string& path, Entry& e) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    struct stat st {};
    const bool known = ::fstat(static_cast<int>(fd), &st) == 0;
    ::close(static_cast<int>(fd));
    if (!known) return false;
    e = entryFromStatus(path, st);
    return true;
}

// real (canonical) is folder or lies below it.
bool insideFolder(const std::string& real, const std::string& folder) {
    if (folder == "/") return true;
    return real == folder ||
           (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
            real[folder.size()] == '/');
}

// path is prefix ("/" or "/a/b") or lies below it.
bool underPrefix(const std::string& path, const std::string& prefix) {
    if (prefix == "/") return true;
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

bool splitTarget(std::string_view target, std::string& rawPath, std::string& query) {
    // Absolute form: drop scheme and authority, keep the path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size()) {
            std::string lowered(target.substr(0, scheme.size()));
            for (char& c : lowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lowered == scheme) {
                auto slash = target.find_first_of("/?", scheme.size());
                target =
                    slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
                if (target.front() == '?') return false;
                break;
            }
        }
    }
    if (target.empty() || target.front() != '/') return false;
    auto question = target.find('?');
    rawPath = std::string(target.substr(0, question));
    query = question == std::string_view::npos ? std::string()
                                               : std::string(target.substr(question + 1));
    // A fragment never belongs in a request target.
    return rawPath.find('#') == std::string::npos && query.find('#') == std::string::npos;
}

DecodedPath decodeUrlPath(std::string_view raw) {
    DecodedPath result;
    auto refuse = [&result](const char* why) {
        result.ok = false;
        result.path.clear();
        result.reason = why;
        return result;
    };
    if (raw.empty() || raw.front() != '/') return refuse("path does not begin with /");
    result.path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '%') {
            if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0)
                return refuse("bad percent escape");
            c = static_cast<unsigned char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
            i += 2;
            if (c == '/' || c == '\\') return refuse("encoded slash");
        }
        if (c == 0) return refuse("NUL byte");
        if (c < 0x20 || c == 0x7f) return refuse("control character");
        if (c == '\\') return refuse("backslash");
        result.path.push_back(static_cast<char>(c));
    }
    // A "." or ".." segment: each segment ends at a slash or at the end.
    const std::string& path = result.path;
    for (std::size_t start = 0, end = 0; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        const std::size_t n = end - start;
        if ((n == 1 || n == 2) && path[start] == '.' && path[end - 1] == '.')
            return refuse("dot segment");
        start = end + 1;
    }
    result.ok = true;
    return result;
}

ScriptMap::ScriptMap(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (!root_.empty()) rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void ScriptMap::mountApp(std::string mount, std::string scriptPath) {
    appMount_ = std::move(mount);
    appScript_ = std::move(scriptPath);
}

bool ScriptMap::addStaticFolder(std::string url, std::string dir) {
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto at = statics_.begin();
    while (at != statics_.end() && at->url.size() >= url.size()) ++at;
    statics_.insert(at, StaticFolder{std::move(url), std::move(dir), std::move(fd)});
    return true;
}

const std::string& ScriptMap::folderPath(std::size_t folder) const {
    return folder == 0 ? root_ : statics_[folder - 1].dir;
}

int ScriptMap::folderFd(std::size_t folder) const {
    return folder == 0 ? rootFd_.get() : statics_[folder - 1].fd.get();
}

bool ScriptMap::resolveInside(const std::string& physical, std::string& real) const {
    return realPath(physical, real) && insideFolder(real, root_);
}

ScriptMapping ScriptMap::map(std::string_view rawPath, std::string_view query) const {
    DecodedPath decoded = decodeUrlPath(rawPath);
    if (!decoded.ok) {
        ScriptMapping m;
        m.outcome = ScriptMapping::Outcome::BadRequest;
        m.reason = decoded.reason;
        return m;
    }
    const std::string& path = decoded.path;
    for (std::size_t i = 0; i < statics_.size(); ++i) {
        if (underPrefix(path, statics_[i].url)) return mapStatic(i + 1, path);
    }
    const bool app = !appMount_.empty() && underPrefix(path, appMount_);
    if (root_.empty()) return app ? mapApp(path) : ScriptMapping();
    ScriptMapping m = mapInRoot(path, rawPath, query);
    if (app && m.outcome != ScriptMapping::Outcome::StaticFile) return mapApp(path);
    return m;
}

ScriptMapping ScriptMap::mapApp(const std::string& path) const {
    ScriptMapping m;
    m.outcome = ScriptMapping::Outcome::Script;
    m.urlPath = path;
    m.scriptPath = appScript_;
    if (appMount_ != "/") m.scriptName = appMount_;
    return m;
}

ScriptMapping ScriptMap::mapStatic(std::size_t folder, const std::string& path) const {
    ScriptMapping m;
    const StaticFolder& f = statics_[folder - 1];
    const std::string_view rest = std::string_view(path).substr(f.url == "/" ? 0 : f.url.size());
    const Segments segments(rest);
    // A folder's own URL or a directory's: no listings, no index.
    if (segments.empty() || path.back() == '/') return m;
    std::string physical = f.dir == "/" ? std::string() : f.dir;
    for (std::string_view segment : segments) {
        if (segment.front() == '.' || segment.size() > NAME_MAX) return m;
        physical.append("/").append(segment);
    }
    std::string real;
    if (physical.size() >= PATH_MAX || !realPath(physical, real) || !insideFolder(real, f.dir) ||
        entryOf(real).kind != Kind::File)
        return m;
    m.outcome = ScriptMapping::Outcome::StaticFile;
    m.urlPath = path;
    m.scriptPath = std::move(real);
    m.folder = folder;
    return m;
}

ScriptMapping ScriptMap::mapInRoot(const std::string& path, std::string_view rawPath,
                                   std::string_view query) const {
    ScriptMapping m;
    const bool trailingSlash = path.back() == '/';
    const Segments segments(path);

    auto script = [&](std::string urlPath, std::string physical, std::string scriptName) {
        m.outcome = ScriptMapping::Outcome::Script;
        m.urlPath = std::move(urlPath);
        m.scriptPath = std::move(physical);
        m.scriptName = std::move(scriptName);
        return std::move(m);  // m is the lambdas' own: the mapping returns what they give
    };
    auto notFound = [&m]() {
        m.outcome = ScriptMapping::Outcome::NotFound;
        return std::move(m);
    };
    // .git, .env and the like: never served, not even through a script.
    for (std::string_view segment : segments) {
        if (segment.front() == '.') return notFound();
    }
    // The script path handed on is the resolved one: no symbolic link left in it to re-read.
    // Set by each entry walked; before the first the root stands for it.
    std::string resolved;
    // realpath of an entry that is no link is that of its directory with its name added, so an
    // entry below a directory resolved in this mapping costs no walk of its own. The root is
    // resolved once per mapping; only when it is still itself do entries build on it.
    static const std::string kUnknown;
    bool rootChecked = false;
    bool rootItself = false;
    auto rootParent = [&]() -> const std::string& {
        if (!rootChecked) {
            rootChecked = true;
            rootItself = resolvesToItself(root_);
        }
        return rootItself ? root_ : kUnknown;
    };
    // An entry right below the root: the walk that finds it also shows the root to be itself.
    auto entryBelowRoot = [&](const std::string& physical) {
        Entry e;
        if (rootChecked || !entryWithoutLinkedDirectories(physical, e)) return entryOf(physical);
        rootChecked = true;
        rootItself = true;
        return e;
    };
    // Resolves the existing entry physical, named name in the directory whose resolved path is
    // parent (empty: not known; it may be real itself); true when it lies inside the root.
    auto resolveEntry = [&](const std::string& parent, std::string_view name, const Entry& e,
                            const std::string& physical, std::string& real) {
        if (e.link || parent.empty()) return resolveInside(physical, real);
        if (&parent != &real) real.assign(parent);
        if (real == "/") real.clear();
        real.append("/").append(name);
        return true;
    };
    // Each directory walked below the root: its URL and its resolved path.
    std::vector<std::pair<std::string, std::string>> walked;
    // A URL naming no existing file goes to the nearest index.py above it.
    auto fallThrough = [&]() {
        std::string real;
        // dir's index.py, its resolved path into real: dir's own when dir is resolved.
        auto indexOf = [&](const std::string& dir, bool dirIsRoot) {
            std::string index = (dir == "/" ? std::string() : dir) + "/index.py";
            const Entry e = entryOf(index);
            const std::string& parent = dirIsRoot ? rootParent() : dir;
            return e.kind == Kind::File && resolveEntry(parent, "index.py", e, index, real);
        };
        for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
            if (indexOf(it->second, false)) return script(path, std::move(real), it->first);
        }
        if (indexOf(root_, true)) return script(path, std::move(real), std::string());
        return notFound();
    };
    // Every *.py URL goes to the extension, existing or not; the loader answers a missing one.
    // from: the first segment that does not exist, below the resolved directory.
    auto wouldBeScript = [&](std::size_t from) {
        if (trailingSlash || segments.empty() || !endsWith(segments.back(), ".py"))
            return fallThrough();
        const std::string& dir = from == 0 ? root_ : resolved;
        std::string physical = dir == "/" ? std::string() : dir;
        for (std::size_t i = from; i < segments.size(); ++i) {
            // A name no file can have is not one the loader should fail to open (a 500).
            if (segments[i].size() > NAME_MAX) return notFound();
            physical.append("/").append(segments[i]);
        }
        if (physical.size() >= PATH_MAX) return notFound();
        return script(path, std::move(physical), path);
    };

    std::string physical = root_ == "/" ? std::string() : root_;
    // Room for every segment and a last "/index.py" at once.
    physical.reserve(physical.size() + path.size() + 9);
    std::string url;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        physical.append("/").append(segments[i]);
        // A prefix of path, also where it holds "//": SCRIPT_NAME must begin PATH_INFO.
        url.assign(path, 0,
                   static_cast<std::size_t>(segments[i].data() - path.data()) + segments[i].size());
        const Entry e = i == 0 ? entryBelowRoot(physical) : entryOf(physical);
        const std::string& parent = i == 0 ? rootParent() : resolved;
        switch (e.kind) {
            case Kind::Missing:
                return wouldBeScript(i);
            case Kind::DanglingLink:
            case Kind::Other:
                return notFound();
            case Kind::File:
                if (!resolveEntry(parent, segments[i], e, physical, resolved)) return notFound();
                if (endsWith(segments[i], ".py"))
                    return script(path, std::move(resolved), std::move(url));
                if (i + 1 < segments.size() || trailingSlash) return fallThrough();
                m.outcome = ScriptMapping::Outcome::StaticFile;
                m.urlPath = path;
                m.scriptPath = std::move(resolved);
                return m;
            case Kind::Directory:
                if (!resolveEntry(parent, segments[i], e, physical, resolved)) return notFound();
                walked.emplace_back(url, resolved);
                break;
        }
    }
    // A directory: its index.py answers; without one, the nearest above (no listings).
    std::string& index = physical.append("/index.py");
    const Entry e = segments.empty() ? entryBelowRoot(index) : entryOf(index);
    const std::string& parent = segments.empty() ? rootParent() : resolved;
    if (e.kind != Kind::File || !resolveEntry(parent, "index.py", e, index, resolved))
        return fallThrough();
    if (!trailingSlash) {
        // "//host/" would name another host: the location keeps a single leading slash.
        std::string_view own = rawPath;
        while (own.size() > 1 && own[1] == '/') own.remove_prefix(1);
        m.outcome = ScriptMapping::Outcome::Redirect;
        m.location = std::string(own) + "/";
        if (!query.empty()) m.location.append("?").append(query);
        return m;
    }
    // PATH_INFO stays the URL asked for ("/shop/"): below SCRIPT_NAME ("/shop") it is "/".
    return script(path, std::move(resolved), std::move(url));
}

}  // namespace quoril::server
