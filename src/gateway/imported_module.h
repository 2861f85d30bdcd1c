// Looking a module up in the interpreter's module table.
#pragma once

#include "python/python.h"

namespace quoril {

// What PyImport_GetModule(name) gives: the module the interpreter's table holds under name, as
// a new reference; null with no exception when there is none; null with the exception set on
// failure. PyImport_GetModule asks the module's __spec__ whether an import of it is still under way
// and raises (and clears) an AttributeError on every call to learn that it is not; here the
// question is asked without raising, and only a module still being imported goes through
// PyImport_GetModule, which waits for that import. Needs the interpreter lock.
PyObject* importedModule(PyObject* name);

}  // namespace quoril
