/*
 * Runs a code object as the module of a given name and returns that module as a new reference.
 * When the module table already holds a module with a loader and a spec, the code is run again in
 * that module's dictionary; otherwise the work goes to PyImport_ExecCodeModuleEx. In the first
 * case the dictionary is not emptied, so names from an earlier run stay unless the code rebinds
 * them.
 */
#include "gateway/module_execution.h"

#include "gateway/imported_module.h"
#include "python/interned_name.h"
#include "python/py_object_ptr.h"

namespace quoril {

namespace {

InternedName loaderName("__loader__");
InternedName specName("__spec__");
InternedName builtinsName("__builtins__");
InternedName fileName("__file__");
InternedName cachedName("__cached__");

// The dictionary's value under the name: borrowed, null when absent; never raises.
PyObject* valueOf(PyObject* dictionary, InternedName& name) {
    PyObject* key = name.get();
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    // PyDict_GetItem suppresses errors of the lookup, which keeps the promise not to raise.
    return PyDict_GetItem(dictionary, key);
}

// dictionary[name] = value; false with the exception set when that fails.
bool store(PyObject* dictionary, InternedName& name, PyObject* value) {
    PyObject* key = name.get();
    return key != nullptr && PyDict_SetItem(dictionary, key, value) == 0;
}

// True when the dictionary holds a true value under the name; false (no exception) otherwise.
bool holdsTrue(PyObject* dictionary, InternedName& name) {
    PyObject* value = valueOf(dictionary, name);
    if (value == nullptr || value == Py_None) {
        return false;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// Drops the module from sys.modules after its code raised, keeping that exception.
void removeModule(PyObject* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Set aside first, since a failed deletion sets its own KeyError and the PyErr_Clear for it
    // would otherwise wipe out the module's exception. PyErr_Restore takes the three references
    // back.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr && PyDict_DelItem(modules, name) != 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

PyObject* execCodeModule(const std::string& name, PyObject* code, const std::string& pathName) {
    const PyObjectPtr nameObject(PyUnicode_FromString(name.c_str()));
    if (!nameObject) {
        return nullptr;
    }
    const PyObjectPtr module(importedModule(nameObject.get()));
    if (!module || !PyModule_Check(module.get())) {
        // The lookup may have failed with an exception set; the import call must start without
        // one.
        PyErr_Clear();
        return PyImport_ExecCodeModuleEx(name.c_str(), code, pathName.c_str());
    }
    PyObject* dictionary = PyModule_GetDict(module.get());  // borrowed
    // Both must be present and true for the direct run; a module made by hand, with None in
    // either, takes the general route.
    if (!holdsTrue(dictionary, loaderName) || !holdsTrue(dictionary, specName)) {
        return PyImport_ExecCodeModuleEx(name.c_str(), code, pathName.c_str());
    }
    const PyObjectPtr file(PyUnicode_DecodeFSDefaultAndSize(
        pathName.data(), static_cast<Py_ssize_t>(pathName.size())));
    // The order matters: a failed decoding stops before any entry is changed. __builtins__ is
    // stored only when absent, while __file__ and __cached__ are overwritten on each run. A
    // failure here leaves the module in the table, as its code has not run yet.
    if (!file ||
        (valueOf(dictionary, builtinsName) == nullptr &&
         !store(dictionary, builtinsName, PyEval_GetBuiltins())) ||
        !store(dictionary, fileName, file.get()) || !store(dictionary, cachedName, Py_None)) {
        return nullptr;
    }
    // One dictionary as both globals and locals makes this module-level execution. The handle
    // above keeps the module alive even if the code removes it from sys.modules.
    const PyObjectPtr result(PyEval_EvalCode(code, dictionary, dictionary));
    if (!result) {
        removeModule(nameObject.get());
        return nullptr;
    }
    // Looked up again because the code may have put another object under its name, and that one is
    // what the caller gets.
    PyObject* executed = importedModule(nameObject.get());
    // A missing entry gives null without an exception, so one is set here for the caller to
    // report.
    if (executed == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "Loaded module %R not found in sys.modules",
                     nameObject.get());
    }
    return executed;
}

}  // namespace quoril
