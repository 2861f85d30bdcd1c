// Turns the script a request names into an executed Python module, afresh on every call.
#pragma once

#include "python/python.h"

#include <string>

namespace quoril {

// scriptPath (PATH_TRANSLATED) is tested, read and hashed into the module name; scriptName
// (PATH_INFO) names the script in messages, tracebacks and __file__. Returns a new reference
// to the module. Throws HttpException on every failure. Needs the interpreter lock.
PyObject* loadScriptModule(const std::string& scriptPath, const std::string& scriptName);

}  // namespace quoril
