/*
 * Looks the module up afresh on each call, keeping only the key object between calls.
 */
#include "context/wsgi_response_lookup.h"

#include "python/interned_name.h"

namespace quoril {

const char* const kWsgiResponseModule = "WsgiResponse";
const char* const kWsgiResponseMissing = "The module WsgiResponse is missing from sys.modules.";

PyObject* wsgiResponseModule() {
    static InternedName name(kWsgiResponseModule);
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = modules != nullptr ? name.get() : nullptr;
    // The null result must leave no exception pending; startResponse raises its own.
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return PyDict_GetItem(modules, key);
}

}  // namespace quoril
