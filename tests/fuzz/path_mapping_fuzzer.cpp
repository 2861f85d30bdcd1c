// Request targets, mapped as the connection maps them: split into path and query, the path
// decoded, then looked up in a document root that has scripts, folders, and links that stay in
// or leave it. Properties: a decoded path reads as what it names; a mapped script path is resolved
// and never lies outside the root; a redirect stays on this server.
#include "fuzz_check.h"
#include "http/path_mapping.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quoril::fuzz {
namespace {

namespace fs = std::filesystem;
using server::ScriptMapping;

// A small document root and its surroundings, built once and shared by all inputs. The map is
// optional because it can be made only when the tree exists and its canonical path is known.
struct Fixture {
    fs::path base;
    std::string root;  // canonical
    std::optional<server::ScriptMap> map;

    Fixture() {
        char name[] = "/tmp/quoril-fuzz-map-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        base = name;
        const fs::path r = base / "root";
        // Some folders have misleading names: pkg.py looks like a script, and evil.com would read
        // as a host if a redirect began with two slashes.
        for (const char* dir : {"sub", "sub/deeper", "pkg.py", "evil.com", "a b", ".git", "shop"})
            fs::create_directories(r / dir);
        fs::create_directories(base / "outside");
        fs::create_directories(base / "rootless");  // shares the root's name as a prefix
        // %41 is the escape for A, so a file literally named %41.py tells a decoded name from an
        // undecoded one.
        for (const char* file :
             {"hello.py", "app.py", "index.py", "sub/index.py", "sub/page.txt", "sub/deeper/x.py",
              "pkg.py/inner.py", "evil.com/index.py", "a b/index.py", "%41.py", ".git/config",
              ".env", "style.css", "shop/logo.png"})
            touch(r / file);
        for (const char* file :
             {"outside/secret.py", "outside/index.py", "rootless/index.py", "rootless/near.py"})
            touch(base / file);
        // Links to a file and to a folder outside the root. The links near and parent leave it
        // too, while alias.py and sub/inside stay within it.
        fs::create_symlink(base / "outside" / "secret.py", r / "leak.py");
        fs::create_symlink(base / "outside", r / "out");
        fs::create_symlink("../outside", r / "sub" / "up");
        fs::create_symlink(base / "rootless", r / "near");
        fs::create_symlink("..", r / "parent");
        fs::create_symlink(r / "hello.py", r / "alias.py");
        fs::create_symlink("deeper", r / "sub" / "inside");
        fs::create_symlink(base / "nowhere.py", r / "dangling.py");
        // A link to itself, which realpath cannot resolve.
        fs::create_symlink("loop.py", r / "loop.py");
        ::mkfifo((r / "pipe.py").c_str(), 0600);
        // Resolved because the temporary directory may itself be reached through a link, and the
        // checks compare this text with realpath's results.
        root = fs::canonical(r).string();
        map.emplace(root);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor. A broken
    // property aborts the process, so the tree then stays on disk.
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "application = None\n"; }
};

// Null until LLVMFuzzerInitialize sets it. insideRoot and checkMapping read it without a test.
Fixture* fixture = nullptr;

bool insideRoot(const std::string& path) {
    const std::string& root = fixture->root;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Empty segments are dropped, so //a/ gives just a, and callers may use front() on each result.
// The views point into path, which must outlive them.
std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    for (std::string_view s : splitAt(path, "/"))
        if (!s.empty()) out.push_back(s);
    return out;
}

// The longest leading part of a path that exists (without following a last link).
std::string existingPart(std::string path) {
    struct stat st {};
    // lstat counts a dangling link as existing, so the walk stops at it and the realpath
    // comparison can expose it. With only root/sub on disk, root/sub/none/x.py is cut to root/sub.
    while (::lstat(path.c_str(), &st) != 0) {
        auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return "/";
        path.resize(slash);
    }
    return path;
}

// Empty when realpath fails, as on a dangling or looping link. That never equals an existing path,
// so the comparison in checkMapping fails.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

void checkDecoded(std::string_view raw, const server::DecodedPath& d) {
    if (!d.ok) {
        require(!d.reason.empty() && d.path.empty(), "a refused path says why and names nothing");
        return;
    }
    const std::string& p = d.path;
    require(!p.empty() && p.front() == '/', "decoded path begins with /", raw);
    require(p.size() <= raw.size(), "decoding never lengthens", raw);
    // unsigned char keeps bytes from 0x80 up out of the control range; they are allowed.
    for (unsigned char c : p)
        require(c >= 0x20 && c != 0x7f && c != '\\', "decoded path has no CTL or backslash", raw);
    for (std::string_view s : segmentsOf(p))
        require(s != "." && s != "..", "decoded path has no dot segment", raw);
    // The counts must match both ways. Decoding /a%2Fb to /a/b would give two slashes for one, and
    // collapsing /a/../b to /b would give one for three, so neither may be reported as ok.
    std::size_t rawSlashes = 0, slashes = 0;
    for (char c : raw) rawSlashes += c == '/';
    for (char c : p) slashes += c == '/';
    require(slashes == rawSlashes, "every / of a decoded path was a / in the URL", raw);
}

void checkMapping(std::string_view target, const std::string& rawPath, const std::string& query,
                  const ScriptMapping& m) {
    // Decoded again here, apart from the map, so that the outcome can be held against the
    // decoder's own answer.
    const server::DecodedPath decoded = server::decodeUrlPath(rawPath);
    switch (m.outcome) {
        case ScriptMapping::Outcome::BadRequest:
            require(!decoded.ok && !m.reason.empty(), "only an undecodable path is refused",
                    target);
            break;
        case ScriptMapping::Outcome::NotFound:
            require(decoded.ok, "a refused path is not merely missing", target);
            break;
        case ScriptMapping::Outcome::Redirect: {
            require(decoded.ok, "only a decodable path redirects", target);
            const std::string& l = m.location;
            require(l.size() >= 2 && l.front() == '/' && l[1] != '/' && l[1] != '\\',
                    "a redirect stays on this server (a path, not //host)", l);
            // Leading slashes shrink to one: //evil.com must redirect to /evil.com/, since a
            // browser reads //evil.com/ as another host.
            std::string_view own = rawPath;
            while (own.size() > 1 && own[1] == '/') own.remove_prefix(1);
            // Built from the undecoded path, so escapes survive: /a%20b with query x=1 gives
            // /a%20b/?x=1. An empty query adds no question mark.
            require(l == std::string(own) + "/" + (query.empty() ? "" : "?" + query),
                    "a redirect adds the folder's slash and keeps the query", l);
            // The fuzzer also passes targets with spaces or control bytes. The Location is held to
            // field text only where the target has none.
            bool beastShaped = true;
            for (unsigned char c : target) beastShaped = beastShaped && c > 0x20 && c != 0x7f;
            if (beastShaped) require(isFieldText(l), "a redirect's Location is field text", l);
            break;
        }
        case ScriptMapping::Outcome::Script:
        case ScriptMapping::Outcome::StaticFile: {
            require(decoded.ok, "only a decodable path maps to a file", target);
            for (std::string_view segment : segmentsOf(decoded.path))
                require(segment.front() != '.', "a dot-file is never served", target);
            require(m.urlPath == decoded.path, "the file answers the decoded path", m.urlPath);
            const std::string& s = m.scriptPath;
            // The extra 1 is the slash after the root, so at least one character must follow it;
            // the root itself is no answer.
            require(s.size() > fixture->root.size() + 1 && insideRoot(s),
                    "file path is under the root", s);
            // A path no file can have would only fail later, when it is opened.
            require(s.size() < PATH_MAX, "file path fits a path", s);
            for (std::string_view name : segmentsOf(s))
                require(name.size() <= NAME_MAX, "file path's names fit a name", s);
            // The path handed on is resolved: what of it exists has no link left to follow, and
            // lies under the root.
            const std::string existing = existingPart(s);
            // Equality shows that no link is left in the existing part. The containment check
            // after it then speaks of the real location, not just the text.
            require(resolved(existing) == existing, "file path has no link in it", s);
            require(insideRoot(existing), "a mapped path never leaves the root", s);
            struct stat st {};
            const bool exists = ::stat(s.c_str(), &st) == 0;
            // A script may be missing, but whatever exists must be a regular file: neither the
            // folder pkg.py nor the pipe pipe.py will do.
            if (exists) require(S_ISREG(st.st_mode), "an existing file is a regular file", s);
            if (m.outcome == ScriptMapping::Outcome::StaticFile) {
                require(exists, "a static file exists", s);
            } else {
                // A prefix, not the whole: with script name /app.py, the URL path /app.py/x also
                // passes.
                require(m.urlPath.compare(0, m.scriptName.size(), m.scriptName) == 0,
                        "the script's name begins its URL", m.scriptName);
            }
            break;
        }
    }
}

}  // namespace
}  // namespace quoril::fuzz

// libFuzzer calls this once before the first input. The static is built here and lives until exit,
// when its destructor removes the tree.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static quoril::fuzz::Fixture f;
    quoril::fuzz::fixture = &f;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quoril::fuzz;
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    // The whole input goes to the decoder first, so it also meets texts that splitTarget refuses.
    checkDecoded(target, quoril::server::decodeUrlPath(target));

    std::string rawPath, query;
    if (!quoril::server::splitTarget(target, rawPath, query)) return 0;
    require(!rawPath.empty() && rawPath.front() == '/', "split path begins with /", target);
    require(
        rawPath.find_first_of("?#") == std::string::npos && query.find('#') == std::string::npos,
        "split path has no query or fragment", target);
    // Nothing may be lost in the split: /a? must give path /a and an empty query. Since neither
    // part may hold a #, an origin-form target containing one has to be refused by splitTarget.
    if (target.front() == '/')
        require(target ==
                    (target.find('?') == std::string_view::npos ? rawPath : rawPath + "?" + query),
                "an origin-form target is path?query", target);
    checkMapping(target, rawPath, query, fixture->map->map(rawPath, query));
    return 0;
}
