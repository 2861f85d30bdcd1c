/*
 * Runs Python source in a dictionary the caller owns and turns whatever it raises into plain text,
 * so a test can compare strings instead of handling Python errors. The event log is read the same
 * way, by a Python snippet whose result is then copied into C++ strings. Everything but the log's
 * truncation needs the interpreter lock held.
 */
#include "python_helpers.h"
#include "platform/host_settings.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quoril::test {

PyObjectPtr newNamespace() {
    PyObjectPtr ns(PyDict_New());
    PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
    return ns;
}

std::string takeException() {
    if (!PyErr_Occurred()) {
        return "";
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing may replace all three pointers, so the owning holders are made only afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObjectPtr typeHolder(type), valueHolder(value), tracebackHolder(traceback);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    const char* dot = text.c_str();
    // A dotted type name keeps only its last part: "pkg.Error" becomes "Error".
    if (const char* last = std::strrchr(dot, '.')) {
        text = last + 1;
    }
    PyObjectPtr message(value != nullptr ? PyObject_Str(value) : nullptr);
    if (message) {
        text += ": ";
        text += PyUnicode_AsUTF8(message.get());
    }
    // The fetch already took the original exception; this drops one raised by str() itself, which
    // leaves the text as the bare type name.
    PyErr_Clear();
    return text;
}

std::string runPython(const std::string& code, PyObject* ns) {
    // One dictionary serves as globals and locals, so functions the snippet defines and later
    // calls see its names.
    PyObjectPtr result(PyRun_String(code.c_str(), Py_file_input, ns, ns));
    return result ? std::string() : takeException();
}

std::string reprOf(const std::string& expression, PyObject* ns) {
    PyObjectPtr value(PyRun_String(expression.c_str(), Py_eval_input, ns, ns));
    if (!value) {
        return takeException();
    }
    PyObjectPtr repr(PyObject_Repr(value.get()));
    if (!repr) {
        return takeException();
    }
    return PyUnicode_AsUTF8(repr.get());
}

std::vector<std::string> eventMessages() {
    PyObjectPtr ns = newNamespace();
    PyObjectPtr path(PyUnicode_FromString(std::getenv(host_settings::kEventLog)));
    PyDict_SetItemString(ns.get(), "path", path.get());
    const std::string error = runPython(
        "import json\n"
        "with open(path, encoding='utf-8', errors='surrogateescape') as f:\n"
        "    messages = [json.loads(line)['message'] for line in f]\n",
        ns.get());
    std::vector<std::string> messages;
    if (!error.empty()) {
        messages.push_back("<event log unreadable: " + error + ">");
        return messages;
    }
    // Borrowed reference: ns keeps the list alive until the copying is done.
    PyObject* list = PyDict_GetItemString(ns.get(), "messages");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &length);
        messages.emplace_back(text, static_cast<std::size_t>(length));
    }
    return messages;
}

void clearEvents() { std::ofstream(std::getenv(host_settings::kEventLog), std::ios::trunc); }

}  // namespace quoril::test
