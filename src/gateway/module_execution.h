// Executing a script's code object as its module.
#pragma once

#include "python/python.h"

#include <string>

namespace quoril {

// What PyImport_ExecCodeModuleEx(name, code, pathName) does, and gives: the module from
// sys.modules (made when absent), __builtins__ and __file__ set, the code run in its dictionary,
// the module dropped from sys.modules when the code raises; a new reference, or null with the
// exception set. A module that already has its __loader__ and __spec__ is run without the import
// system's Python-level bookkeeping (importlib's _fix_up_module), which would only set them to
// themselves again. Call with the interpreter lock held.
PyObject* execCodeModule(const std::string& name, PyObject* code, const std::string& pathName);

}  // namespace quoril
