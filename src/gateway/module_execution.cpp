#include "gateway/module_execution.h"

#include "python/py_object_ptr.h"

namespace quoril {

namespace {

// True when the dictionary holds a true value under key; false (no exception) otherwise.
bool holdsTrue(PyObject* dictionary, const char* key) {
    PyObject* value = PyDict_GetItemString(dictionary, key);  // borrowed, never raises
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
    const PyObjectPtr module(PyImport_GetModule(nameObject.get()));
    if (!module || !PyModule_Check(module.get())) {
        PyErr_Clear();
        return PyImport_ExecCodeModuleEx(name.c_str(), code, pathName.c_str());
    }
    PyObject* dictionary = PyModule_GetDict(module.get());  // borrowed
    if (!holdsTrue(dictionary, "__loader__") || !holdsTrue(dictionary, "__spec__")) {
        return PyImport_ExecCodeModuleEx(name.c_str(), code, pathName.c_str());
    }
    const PyObjectPtr file(PyUnicode_DecodeFSDefaultAndSize(
        pathName.data(), static_cast<Py_ssize_t>(pathName.size())));
    if (!file ||
        (PyDict_GetItemString(dictionary, "__builtins__") == nullptr &&
         PyDict_SetItemString(dictionary, "__builtins__", PyEval_GetBuiltins()) != 0) ||
        PyDict_SetItemString(dictionary, "__file__", file.get()) != 0 ||
        PyDict_SetItemString(dictionary, "__cached__", Py_None) != 0) {
        return nullptr;
    }
    const PyObjectPtr result(PyEval_EvalCode(code, dictionary, dictionary));
    if (!result) {
        removeModule(nameObject.get());
        return nullptr;
    }
    PyObject* executed = PyImport_GetModule(nameObject.get());
    if (executed == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "Loaded module %R not found in sys.modules",
                     nameObject.get());
    }
    return executed;
}

}  // namespace quoril
