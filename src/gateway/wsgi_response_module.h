// The built-in module "WsgiResponse": start_response and write, acting on the request that
// the calling thread serves.
#pragma once

#include "context/wsgi_response_lookup.h"
#include "python/python.h"

namespace quoril {

// The module's init function, for PyImport_AppendInittab before the interpreter starts.
PyObject* initWsgiResponseModule();

}  // namespace quoril
