// The folders the scripts import from besides the interpreter's own: --python-path and --venv,
// handed to the extension through its environment.
#pragma once

#include <string>
#include <vector>

namespace quoril::server {

struct ImportPaths {
    std::vector<std::string> folders;  // --python-path, in order, absolute
    std::string sitePackages;          // the venv's lib/pythonX.Y/site-packages, absolute
};

// Resolves the folders (relative ones against the working directory). False, with a message
// naming the option and the path, when one is not an existing folder or cannot be handed on
// (a ':' in it separates the list).
bool resolveImportPaths(const std::vector<std::string>& pythonPath, const std::string& venv,
                        ImportPaths& paths, std::string& error);

// QUORIL_PYTHON_PATH (the folders joined by ':') and QUORIL_SITE_PACKAGES; each is removed from
// the environment when there is nothing to hand on, so that without the options sys.path is the
// interpreter's own three folders.
void exportImportPaths(const ImportPaths& paths);

}  // namespace quoril::server
