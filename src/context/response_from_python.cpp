// HttpResponse's Python-facing operations, behind WsgiResponse.start_response and write.
#include "context/http_response.h"
#include "context/wsgi_response_lookup.h"
#include "python/interned_name.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quoril {

namespace {

// The status or a header name/value as the latin-1 bytes it goes out as; false with the
// encoding error set when it holds a character beyond U+00FF.
bool latin1Bytes(PyObject* text, std::string& bytes) {
    // A string held one byte a character is its Latin-1 bytes already.
    if (PyUnicode_Check(text) && PyUnicode_IS_READY(text) &&
        PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        bytes.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        return true;
    }
    PyObjectPtr encoded(PyUnicode_AsLatin1String(text));
    if (!encoded) {
        return false;
    }
    bytes.assign(PyBytes_AS_STRING(encoded.get()),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

// CR or LF would split the head; NUL would cut it where the header text is made.
bool breaksHead(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        // Byte by byte, without the character kind asked again each time.
        const Py_UCS1* bytes = PyUnicode_1BYTE_DATA(text);
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS1 c = bytes[i];
            if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) {
                return true;
            }
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c == '\r' || c == '\n' || c == '\0') {
            return true;
        }
    }
    return false;
}

// A header name must be a token: with a ':' or a space in it, what follows would reach the
// client as the value of another header.
bool isTokenCharacter(Py_UCS4 c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool isToken(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!isTokenCharacter(PyUnicode_READ_CHAR(text, i))) {
            return false;
        }
    }
    return length > 0;
}

// A header item is a tuple whose first two members are str; further members are ignored.
bool isHeaderPair(PyObject* item) {
    return PyTuple_Check(item) && PyTuple_GET_SIZE(item) >= 2 &&
           PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) && PyUnicode_Check(PyTuple_GET_ITEM(item, 1));
}

// Raises the application's exception again, as when the head has gone out and the error
// response it asks for can no longer be sent. Always returns null.
PyObject* reraise(PyObject* excInfo) {
    if (PyTuple_Check(excInfo) && PyTuple_GET_SIZE(excInfo) >= 2 &&
        PyExceptionInstance_Check(PyTuple_GET_ITEM(excInfo, 1))) {
        PyObject* value = PyTuple_GET_ITEM(excInfo, 1);
        PyObject* given = PyTuple_GET_SIZE(excInfo) >= 3 ? PyTuple_GET_ITEM(excInfo, 2) : nullptr;
        if (given != nullptr && PyTraceBack_Check(given) &&
            PyException_SetTraceback(value, given) != 0) {
            return nullptr;
        }
        // PyErr_Restore takes over one reference to each of the three.
        PyObject* traceback = PyException_GetTraceback(value);
        Py_INCREF(Py_TYPE(value));
        Py_INCREF(value);
        PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(value)), value, traceback);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError,
                    "exc_info should be the (type, value, traceback) tuple of sys.exc_info().");
    return nullptr;
}

}  // namespace

PyObject* HttpResponse::startResponse(PyObject* args) {
    PyObject* status = nullptr;
    PyObject* headerList = nullptr;
    PyObject* excInfo = nullptr;
    if (!PyArg_ParseTuple(args, "UO|O:start_response", &status, &headerList, &excInfo)) {
        return nullptr;
    }
    if (!PyList_Check(headerList)) {
        PyErr_SetString(PyExc_TypeError, "Headers argument should be a List.");
        return nullptr;
    }
    const bool withError = excInfo != nullptr && excInfo != Py_None;
    if (headersSent) {
        if (withError) {
            return reraise(excInfo);
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Function start_response() cannot be called as headers have already "
                        "been sent to the client.");
        return nullptr;
    }

    // Everything that can refuse the call without partial effect comes first: the status,
    // the walk over the list (which runs the code of a list subclass) and the line breaks.
    std::string statusBytes;
    if (!latin1Bytes(status, statusBytes)) {
        return nullptr;
    }
    if (breaksHead(status)) {
        PyErr_SetString(PyExc_ValueError, "Status contains a CR, LF or NUL character.");
        return nullptr;
    }
    std::vector<PyObjectPtr> items;
    if (PyList_CheckExact(headerList)) {
        items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(headerList)));
    }
    {
        PyObjectPtr iterator(PyObject_GetIter(headerList));
        if (!iterator) {
            return nullptr;
        }
        while (PyObjectPtr item{PyIter_Next(iterator.get())}) {
            items.push_back(item);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    for (const PyObjectPtr& item : items) {
        if (!isHeaderPair(item.get())) {
            continue;  // refused below, after the status has been replaced
        }
        PyObject* name = PyTuple_GET_ITEM(item.get(), 0);
        if (breaksHead(name)) {
            PyErr_Format(PyExc_ValueError,
                         "Header %R: its name contains a CR, LF or NUL character.", name);
            return nullptr;
        }
        if (!isToken(name)) {
            PyErr_Format(PyExc_ValueError,
                         "Header %R: its name is not an HTTP token (letters, digits and "
                         "!#$%%&'*+-.^_`|~ only).",
                         name);
            return nullptr;
        }
        if (breaksHead(PyTuple_GET_ITEM(item.get(), 1))) {
            PyErr_Format(PyExc_ValueError,
                         "Header %R: its value contains a CR, LF or NUL character.", name);
            return nullptr;
        }
    }

    setStatus(statusBytes);
    clearHeaders();
    for (const PyObjectPtr& item : items) {
        if (!isHeaderPair(item.get())) {
            PyErr_SetString(PyExc_TypeError,
                            "Header items should be tuples of two strings (name, value).");
            return nullptr;
        }
        std::string name;
        std::string value;
        if (!latin1Bytes(PyTuple_GET_ITEM(item.get(), 0), name) ||
            !latin1Bytes(PyTuple_GET_ITEM(item.get(), 1), value)) {
            return nullptr;
        }
        addHeader(std::move(name), std::move(value));
    }

    PyObject* module = wsgiResponseModule();
    if (module == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, kWsgiResponseMissing);
        return nullptr;
    }
    static InternedName writeName("write");
    PyObject* key = writeName.get();
    return key != nullptr ? PyObject_GetAttr(module, key) : nullptr;
}

PyObject* HttpResponse::writeFromPython(PyObject* args) {
    const char* data = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "y#:write", &data, &length)) {
        return nullptr;
    }
    if (!writeBody(data, static_cast<std::size_t>(length))) {
        PyErr_SetString(PyExc_OSError, "The response could not be written to the client.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace quoril
