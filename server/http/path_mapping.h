// The script map: which request targets go to the extension, and as which script file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/unique_fd.h"

namespace quoril::server {

// Splits an origin-form or absolute-form target into its raw path and its query (after '?').
// Returns false for any other form.
bool splitTarget(std::string_view target, std::string& rawPath, std::string& query);

struct DecodedPath {
    bool ok = false;
    std::string path;    // decoded, begins with '/'
    std::string reason;  // why it was refused
};

// Decodes %XX escapes of a raw URL path and refuses every path that could name something other
// than what it reads as: bad escapes, encoded '/' or '\', NUL and other control bytes, backslashes,
// and "." or ".." segments (raw or encoded).
DecodedPath decodeUrlPath(std::string_view rawPath);

// Script: a URL ending in .py (existing or not), a URL continuing past an existing *.py file, a
// directory's index.py, or the nearest index.py above a URL that names no existing file.
// StaticFile: any other existing regular file. Segments starting with "." are never served.
// Beside the script map: an app mounted at a URL prefix, and static folders at theirs.
struct ScriptMapping {
    enum class Outcome { Script, StaticFile, NotFound, BadRequest, Redirect };
    Outcome outcome = Outcome::NotFound;
    std::string urlPath;     // decoded URL path the script answers (PATH_INFO, URL)
    std::string scriptPath;  // resolved physical path of the script (PATH_TRANSLATED), may not
                             // exist: no symbolic link in it, inside the root when mapped; for
                             // StaticFile the file's
    std::string scriptName;  // the part of urlPath that selected the script ("/shop" for a URL
                             // that fell through to /shop/index.py)
    std::string location;    // for Redirect
    std::string reason;      // for BadRequest
    std::size_t folder = 0;  // for StaticFile: 0 the root, n the n-th static folder
};

class ScriptMap {
  public:
    // root: the document root, already made canonical (realpath); empty for none (an app
    // alone), when nothing is mapped to the root's files.
    explicit ScriptMap(std::string root);

    // Every URL under mount ("/" or "/a/b") that names no static file of the root goes to
    // scriptPath, with SCRIPT_NAME the mount ("" for "/"): no script of the root runs there.
    void mountApp(std::string mount, std::string scriptPath);
    // The regular files below dir (canonical) are served at url ("/static": /static/a.css is
    // dir/a.css) and nothing else there; nothing runs. The longest URL prefix wins, before the
    // app and the root. False when dir cannot be opened.
    bool addStaticFolder(std::string url, std::string dir);

    ScriptMapping map(std::string_view rawPath, std::string_view query) const;

    const std::string& root() const { return root_; }
    // Of a StaticFile's folder: its canonical path and a descriptor to open the file beneath.
    const std::string& folderPath(std::size_t folder) const;
    int folderFd(std::size_t folder) const;

  private:
    struct StaticFolder {
        std::string url;
        std::string dir;
        UniqueFd fd;
    };
    ScriptMapping mapInRoot(const std::string& path, std::string_view rawPath,
                            std::string_view query) const;
    ScriptMapping mapStatic(std::size_t folder, const std::string& path) const;
    ScriptMapping mapApp(const std::string& path) const;
    // Resolves physical (realpath) into real; true when that lies inside the root.
    bool resolveInside(const std::string& physical, std::string& real) const;
    std::string root_;
    UniqueFd rootFd_;
    std::vector<StaticFolder> statics_;  // longest URL first
    std::string appMount_;               // empty: no app
    std::string appScript_;
};

}  // namespace quoril::server
