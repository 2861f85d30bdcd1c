#include "gateway/input_stream.h"

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/thread_context_map.h"
#include "gateway/stream_dealloc.h"
#include "python/py_object_ptr.h"

#include <algorithm>
#include <string>

namespace quoril {

namespace {

// The stream's request when it is the one the calling thread serves now; otherwise null
// with ValueError set. Compares before it dereferences, so a stale pointer is never used.
HttpRequest* liveRequest(PyObject* self) {
    auto* stream = reinterpret_cast<InputStream*>(self);
    HttpContext* context = currentContext();
    // The address alone is not enough, as a later request may sit in the same memory: with equal
    // addresses but serial 7 in the stream and 8 in the request, the stream is stale. The serial
    // is read through the context, whose request is alive, and not through the stream's pointer.
    if (context != nullptr && context->request.get() == stream->request &&
        context->request->serial == stream->serial) {
        return stream->request;
    }
    PyErr_SetString(PyExc_ValueError, "I/O operation on a finished request");
    return nullptr;
}

// The size is passed on, so NUL bytes in the body are kept. Null with the exception set when the
// object cannot be made.
PyObject* bytesOf(const std::string& data) {
    return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// A body that the client stopped sending is an OSError to the application, as a broken file
// would be.
PyObject* raiseReadError(const BodyReadError& error) {
    // Returns null so that a caller can end with this call, which is how a method tells Python
    // that an exception is set.
    PyErr_SetString(PyExc_OSError, error.what());
    return nullptr;
}

// A size argument: absent, None or negative is -1 ("no bound"); an integer past the range of
// Py_ssize_t is clamped to it. False with the TypeError set for anything that is no integer.
bool sizeArgument(PyObject* argument, Py_ssize_t& size) {
    size = -1;
    if (argument == nullptr || argument == Py_None) {
        return true;
    }
    const Py_ssize_t value = PyNumber_AsSsize_t(argument, nullptr);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    size = value < 0 ? -1 : value;
    return true;
}

PyObject* streamRead(PyObject* self, PyObject* args) {
    PyObject* argument = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "|O:read", &argument) || !sizeArgument(argument, size)) {
        return nullptr;
    }
    HttpRequest* request = liveRequest(self);
    if (request == nullptr) {
        return nullptr;
    }
    // Up to size bytes, the rest of the body when unbounded; read(0) is one byte.
    const uint32_t remaining = request->remaining();
    uint32_t count = remaining;
    if (size >= 0) {
        count = static_cast<uint32_t>(std::min<Py_ssize_t>(std::max<Py_ssize_t>(size, 1),
                                                           static_cast<Py_ssize_t>(remaining)));
    }
    if (count == 0) {
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    // Read straight into the bytes object: a MiB body is copied once, not twice.
    const PyObjectPtr bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
    if (!bytes) {
        return nullptr;
    }
    try {
        const uint32_t taken = request->readInto(PyBytes_AS_STRING(bytes.get()), count);
        if (taken < count) {
            // The body ended early (rare): the bytes that came.
            return PyBytes_FromStringAndSize(PyBytes_AS_STRING(bytes.get()),
                                             static_cast<Py_ssize_t>(taken));
        }
        return bytes.newReference();
    } catch (const BodyReadError& error) {
        return raiseReadError(error);
    }
}

PyObject* streamReadline(PyObject* self, PyObject* args) {
    PyObject* argument = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_ParseTuple(args, "|O:readline", &argument) || !sizeArgument(argument, size)) {
        return nullptr;
    }
    HttpRequest* request = liveRequest(self);
    if (request == nullptr) {
        return nullptr;
    }
    try {
        return bytesOf(
            request->readLine(size < 0 ? HttpRequest::kWholeLine : static_cast<std::size_t>(size)));
    } catch (const BodyReadError& error) {
        return raiseReadError(error);
    }
}

PyObject* streamReadlines(PyObject* self, PyObject* args) {
    long count = 0;
    if (!PyArg_ParseTuple(args, "|l:readlines", &count)) {
        return nullptr;
    }
    HttpRequest* request = liveRequest(self);
    if (request == nullptr) {
        return nullptr;
    }
    PyObjectPtr lines(PyList_New(0));
    if (!lines) {
        return nullptr;
    }
    try {
        for (long i = 0; i < count; ++i) {
            // The list takes its own reference, so the handle can release the line on each pass.
            // An error part way drops the whole list, and the lines already read from the body are
            // not put back.
            PyObjectPtr line(bytesOf(request->readLine()));
            if (!line || PyList_Append(lines.get(), line.get()) != 0) {
                return nullptr;
            }
        }
    } catch (const BodyReadError& error) {
        return raiseReadError(error);
    }
    return lines.newReference();
}

PyObject* streamNext(PyObject* self) {
    HttpRequest* request = liveRequest(self);
    if (request == nullptr) {
        return nullptr;
    }
    std::string line;
    try {
        line = request->readLine();
    } catch (const BodyReadError& error) {
        return raiseReadError(error);
    }
    if (line.empty()) {
        return nullptr;  // exhausted: no exception needed from tp_iternext
    }
    return bytesOf(line);
}

PyMethodDef inputStreamMethods[] = {
    {"read", streamRead, METH_VARARGS, nullptr},
    {"readline", streamReadline, METH_VARARGS, nullptr},
    {"readlines", streamReadlines, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject makeInputStreamType() {
    PyTypeObject type{};
    // The value-initialised object starts with a count of zero; a static type object needs one
    // reference that is never given up.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "quoril.InputStream";
    type.tp_basicsize = sizeof(InputStream);
    type.tp_dealloc = streamDealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    // The stream is its own iterator, so a for loop calls streamNext on it directly and continues
    // where earlier reads stopped.
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = streamNext;
    type.tp_methods = inputStreamMethods;
    return type;
}

}  // namespace

PyTypeObject inputStreamType = makeInputStreamType();

PyObject* newInputStream(HttpRequest& request) {
    InputStream* stream = PyObject_New(InputStream, &inputStreamType);
    if (stream == nullptr) {
        return nullptr;
    }
    // PyObject_New sets only the object header; both fields hold garbage until they are assigned
    // here.
    stream->request = &request;
    stream->serial = request.serial;
    return reinterpret_cast<PyObject*>(stream);
}

}  // namespace quoril
