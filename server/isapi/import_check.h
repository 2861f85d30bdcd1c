// A worker's first request, made of the extension before it accepts connections: the app's
// import-check script, through the same exports and callbacks as a client's request, so that the
// app's module is imported (and kept) before anyone waits on it, and a failed import shows at
// once.
#pragma once

#include <string>

#include "isapi/extension.h"

namespace quoril::server {

struct ImportCheck {
    bool ok = false;
    std::string status;  // the response's status line, "204 No Content" when ok
    std::string body;    // the extension's text of a failure (the Python traceback)
};

// Runs the script at scriptPath as a GET of mount (SCRIPT_NAME) from the loopback address, and
// waits until the extension reports it done.
ImportCheck runImportCheck(const Extension& extension, const std::string& scriptPath,
                           const std::string& mount);

}  // namespace quoril::server
