// The built-in module WsgiResponse as the code finds it while requests run: in the
// interpreter's module table, from which a script may have removed it.
#pragma once

#include "python/python.h"

namespace quoril {

extern const char* const kWsgiResponseModule;   // "WsgiResponse"
extern const char* const kWsgiResponseMissing;  // why wsgiResponseModule() gave null

// The module as sys.modules holds it now: a borrowed reference, or null (no exception set).
// Needs the interpreter lock.
PyObject* wsgiResponseModule();

}  // namespace quoril
