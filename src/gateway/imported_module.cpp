#include "gateway/imported_module.h"

#include "python/interned_name.h"
#include "python/py_object_ptr.h"

namespace quoril {

namespace {

// The value of object.name, or null when it has none; a failure to look is taken as none, as
// the import system takes it here.
PyObjectPtr attributeOrNull(PyObject* object, InternedName& name) {
    PyObject* key = name.get();
    PyObject* value = nullptr;
    if (key == nullptr || _PyObject_LookupAttr(object, key, &value) < 0) {
        PyErr_Clear();
        return PyObjectPtr();
    }
    return PyObjectPtr(value);
}

// Whether module.__spec__._initializing is true: the import system is still executing it.
bool beingImported(PyObject* module) {
    static InternedName specName("__spec__");
    static InternedName initializingName("_initializing");
    const PyObjectPtr importRecord = attributeOrNull(module, specName);
    const PyObjectPtr initializing =
        importRecord ? attributeOrNull(importRecord.get(), initializingName) : PyObjectPtr();
    if (!initializing) {
        return false;
    }
    const int truth = PyObject_IsTrue(initializing.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

}  // namespace

PyObject* importedModule(PyObject* name) {
    // A table of another type than dict is asked through its own lookup, by the import system.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return PyImport_GetModule(name);
    }
    PyObjectPtr module = PyObjectPtr::borrowed(PyDict_GetItemWithError(modules, name));
    if (!module || module.get() == Py_None || !beingImported(module.get())) {
        return module.newReference();
    }
    return PyImport_GetModule(name);
}

}  // namespace quoril
