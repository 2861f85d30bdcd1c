// Turns the script a request names into an executed Python module, afresh on every call.
#pragma once

#include "python/python.h"

#include <string>

namespace quoril {

// scriptPath (PATH_TRANSLATED) is tested, read, hashed into the module name and becomes the
// module's __file__; scriptName (its URL path) names the script in messages and is the file name
// its code is compiled with, under which linecache holds its source for tracebacks. The module
// is executed under its own lock (ModuleLock). Returns a new reference to the module. Throws
// HttpException on every failure. Needs the interpreter lock.
PyObject* loadScriptModule(const std::string& scriptPath, const std::string& scriptName);

// As loadScriptModule, and fetches the module's application under the same lock, so that it is
// what this request's execution bound. Returns a new reference to it; a module without one is
// a 500 with the Python error text.
PyObject* loadScriptApplication(const std::string& scriptPath, const std::string& scriptName);

}  // namespace quoril
