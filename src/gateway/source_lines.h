// The source of a script as linecache knows it, so that tracebacks of its frames show its lines.
#pragma once

#include <string>

namespace quoril {

// Makes linecache hold source (the file's bytes, decoded as the interpreter decodes source:
// coding cookie, BOM, universal newlines) under scriptName, the name its code was compiled
// with. The entry carries no modification time, so linecache keeps it until the next call
// replaces it and never reads a file of that name instead. One entry per module: the entry
// under the name the module's source was registered with before is dropped. A failure is
// cleared: the lines are a help, the request does not depend on them. Needs the interpreter lock.
void registerSourceLines(const std::string& moduleName, const std::string& source,
                         const std::string& scriptName);

}  // namespace quoril
