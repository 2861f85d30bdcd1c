#include "diagnostics/python_error.h"

#include "platform/immortal.h"
#include "python/py_object_ptr.h"

namespace quoril {

namespace {

// The "traceback" module and the "format_tb" name, each made once (a failed attempt is kept as
// null) under the interpreter lock. The handles are never destroyed, so nothing drops the two
// references after the interpreter has been finalised.
struct KeptValues {
    bool moduleMade = false;
    PyObjectPtr module;
    bool nameMade = false;
    PyObjectPtr formatTb;
};

KeptValues& keptValues() {
    static platform::Immortal<KeptValues> values;
    return *values;
}

// Appends a str as UTF-8; what cannot be encoded (a lone surrogate) comes out as a backslash
// escape. Returns false, with the failure cleared, when nothing could be made.
bool appendText(std::string& text, PyObject* object, const char* before = "") {
    if (object == nullptr || !PyUnicode_Check(object)) return false;
    const PyObjectPtr bytes(PyUnicode_AsEncodedString(object, "utf-8", "backslashreplace"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
        PyErr_Clear();
        return false;
    }
    if (!text.empty()) text += before;
    text.append(data, static_cast<size_t>(size));
    return true;
}

void appendClassName(std::string& text, PyObject* value) {
    if (!PyObject_HasAttrString(value, "__class__")) return;
    const PyObjectPtr type(PyObject_GetAttrString(value, "__class__"));
    const PyObjectPtr name(type ? PyObject_GetAttrString(type.get(), "__name__") : nullptr);
    if (!name) {
        PyErr_Clear();
        return;
    }
    if (appendText(text, name.get())) text += ":";
}

void appendMessage(std::string& text, PyObject* value) {
    const PyObjectPtr message(PyObject_Str(value));
    if (!message) {
        PyErr_Clear();
        return;
    }
    appendText(text, message.get(), " ");
}

void appendTraceback(std::string& text, PyObject* traceback) {
    KeptValues& kept = keptValues();
    if (!kept.moduleMade) {
        kept.moduleMade = true;
        kept.module = PyObjectPtr(PyImport_ImportModule("traceback"));
    }
    if (!kept.nameMade) {
        kept.nameMade = true;
        kept.formatTb = PyObjectPtr(PyUnicode_FromString("format_tb"));
    }
    if (!kept.module || !kept.formatTb) {
        PyErr_Clear();
        return;
    }
    const PyObjectPtr lines(
        PyObject_CallMethodObjArgs(kept.module.get(), kept.formatTb.get(), traceback, nullptr));
    const PyObjectPtr iterator(lines ? PyObject_GetIter(lines.get()) : nullptr);
    if (!iterator) {
        PyErr_Clear();
        return;
    }
    if (!text.empty()) text += "\r\n";
    while (const PyObjectPtr line{PyIter_Next(iterator.get())}) {
        appendText(text, line.get());
    }
    PyErr_Clear();
}

// The pending exception, fetched (which clears it) and normalised; owns the three references.
// Making it allocates nothing, so the references can never be lost to a failure.
struct FetchedError {
    FetchedError() {
        PyErr_Fetch(&type, &value, &traceback);
        if (value != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
    }
    ~FetchedError() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    FetchedError(const FetchedError&) = delete;
    FetchedError& operator=(const FetchedError&) = delete;

    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

}  // namespace

std::string formatPythonError() {
    if (PyErr_Occurred() == nullptr) return std::string();
    const FetchedError error;
    try {
        std::string text;
        if (error.value != nullptr) {
            appendClassName(text, error.value);
            appendMessage(text, error.value);
        }
        if (error.traceback != nullptr) appendTraceback(text, error.traceback);
        return text;
    } catch (const std::bad_alloc&) {
        PyErr_Clear();
        return std::string();
    }
}

}  // namespace quoril
