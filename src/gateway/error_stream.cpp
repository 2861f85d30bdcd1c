/*
 * Gives Python a text sink whose output goes to the logger of kEventSource as error events. The
 * object has no fields and keeps no text between calls: each write is reported before the call
 * returns. The type object is filled in at static initialisation, and its method table leads
 * Python calls to the functions here.
 */
#include "gateway/error_stream.h"

#include "diagnostics/logger.h"
#include "gateway/stream_dealloc.h"
#include "python/py_object_ptr.h"

#include <memory>
#include <string>

namespace quoril {

namespace {

// Nothing is held back by a write, so only the empty argument list is checked.
PyObject* streamFlush(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":flush")) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* streamWrite(PyObject*, PyObject* args) {
    const char* text = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "s#:write", &text, &length)) {
        return nullptr;
    }
    // The explicit length keeps embedded NULs: "ab\0c" is reported as 4 characters. The text still
    // belongs to the argument, so it is copied.
    getLogger(kEventSource)->reportError(std::string(text, static_cast<std::size_t>(length)));
    Py_RETURN_NONE;
}

// One event per str item, in order; other items are skipped. An error raised by the
// iterable or by encoding an item ends the walk and is passed on; events written stay.
PyObject* streamWritelines(PyObject*, PyObject* args) {
    PyObject* lines = nullptr;
    if (!PyArg_ParseTuple(args, "O:writelines", &lines)) {
        return nullptr;
    }
    PyObjectPtr iterator(PyObject_GetIter(lines));
    if (!iterator) {
        // Replaces whatever error PyObject_GetIter left.
        PyErr_SetString(PyExc_TypeError, "Argument should be an iterable of strings.");
        return nullptr;
    }
    std::shared_ptr<Logger> logger = getLogger(kEventSource);
    // The handle lives for one pass, and the UTF-8 text belongs to the item, so it is copied
    // before the item is released.
    while (PyObjectPtr item{PyIter_Next(iterator.get())}) {
        if (!PyUnicode_Check(item.get())) {
            continue;
        }
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &length);
        if (text == nullptr) {
            return nullptr;
        }
        logger->reportError(std::string(text, static_cast<std::size_t>(length)));
    }
    // PyIter_Next gives null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef errorStreamMethods[] = {
    {"flush", streamFlush, METH_VARARGS, nullptr},
    {"write", streamWrite, METH_VARARGS, nullptr},
    {"writelines", streamWritelines, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject makeErrorStreamType() {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "quoril.ErrorStream";
    type.tp_basicsize = sizeof(ErrorStream);
    type.tp_dealloc = streamDealloc;
    // Without Py_TPFLAGS_BASETYPE Python refuses to subclass the type.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_methods = errorStreamMethods;
    return type;
}

}  // namespace

PyTypeObject errorStreamType = makeErrorStreamType();

PyObject* newErrorStream() {
    return reinterpret_cast<PyObject*>(PyObject_New(ErrorStream, &errorStreamType));
}

}  // namespace quoril
