#include "context/wsgi_response_lookup.h"

namespace quoril {

const char* const kWsgiResponseModule = "WsgiResponse";
const char* const kWsgiResponseMissing = "The module WsgiResponse is missing from sys.modules.";

PyObject* wsgiResponseModule() {
    PyObject* modules = PyImport_GetModuleDict();
    return modules != nullptr ? PyDict_GetItemString(modules, kWsgiResponseModule) : nullptr;
}

}  // namespace quoril
