#include "gateway/application_runner.h"

#include "context/http_response.h"
#include "context/wsgi_response_lookup.h"
#include "diagnostics/http_exception.h"
#include "diagnostics/logger.h"
#include "diagnostics/python_error.h"
#include "gateway/environ_builder.h"
#include "gateway/script_loader.h"
#include "gateway/wsgi_response_module.h"
#include "python/interned_name.h"
#include "python/interpreter_gate.h"
#include "python/py_object_ptr.h"
#include "python/python.h"

#include <stdexcept>

namespace quoril {

namespace {

[[noreturn]] void throwPythonError() {
    throw HttpException(500, kServerErrorText, formatPythonError());
}

// WsgiResponse.start_response as the module table holds it now: a script may have removed
// either, and then neither is touched.
PyObjectPtr startResponseFunction() {
    // A reference of our own, in case the attribute lookup runs code that drops the module.
    const PyObjectPtr module = PyObjectPtr::borrowed(wsgiResponseModule());
    if (!module) {
        throw HttpException(500, kServerErrorText, kWsgiResponseMissing);
    }
    static InternedName startResponseName("start_response");
    PyObject* key = startResponseName.get();
    PyObjectPtr function(key != nullptr ? PyObject_GetAttr(module.get(), key) : nullptr);
    if (!function) {
        PyErr_Clear();
        throw HttpException(500, kServerErrorText,
                            "The module WsgiResponse has no start_response.");
    }
    return function;
}

enum class ItemOutcome { Written, PythonFailed, NotDelivered };

// Writes one body item: bytes as they are, anything else as the UTF-8 text of its str().
// PythonFailed, with the exception pending, when the item gives no bytes; NotDelivered when
// the client did not take them.
ItemOutcome writeItem(PyObject* item, HttpResponse& response) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyObjectPtr text;
    if (PyBytes_Check(item)) {
        data = PyBytes_AS_STRING(item);
        size = PyBytes_GET_SIZE(item);
    } else {
        text = PyObjectPtr(PyObject_Str(item));
        if (!text) {
            return ItemOutcome::PythonFailed;
        }
        data = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (data == nullptr) {
            return ItemOutcome::PythonFailed;
        }
    }
    return response.writeBody(data, static_cast<std::size_t>(size)) ? ItemOutcome::Written
                                                                    : ItemOutcome::NotDelivered;
}

// Calls the result's close() once, as PEP 3333 asks of the gateway once the application has
// returned, whatever became of the body. A failing close() is logged; it changes nothing of the
// response. Call with no exception pending.
class ResultCloser {
  public:
    explicit ResultCloser(PyObject* result) : result_(result) {}
    // For a failure of our own that leaves the run early. Not once the interpreter is stopped:
    // a thread that its finalisation ends is unwound through here.
    ~ResultCloser() {
        if (!closed_ && interpreterOpen()) {
            PyErr_Clear();
            try {
                close();
            } catch (const std::exception&) {
                // Memory exhausted while logging; the close itself has happened.
            }
        }
    }
    ResultCloser(const ResultCloser&) = delete;
    ResultCloser& operator=(const ResultCloser&) = delete;

    // Asked without raising: most results (a list) have no close(), and an AttributeError made
    // and dropped for each of them would cost more than the rest of the call.
    void close() {
        closed_ = true;
        static InternedName closeName("close");
        PyObject* key = closeName.get();
        PyObject* found = nullptr;
        if (key == nullptr || _PyObject_LookupAttr(result_, key, &found) < 0) {
            logError(formatPythonError());
            return;
        }
        const PyObjectPtr method(found);
        if (!method) {
            return;
        }
        const PyObjectPtr outcome(PyObject_CallNoArgs(method.get()));
        if (!outcome) {
            logError(formatPythonError());
        }
    }

  private:
    PyObject* result_;
    bool closed_ = false;
};

}  // namespace

void runApplication(const std::string& scriptPath, const std::string& scriptName,
                    HttpResponse& response) {
    // Declared first, so that it is released after every handle below has been dropped.
    InterpreterHold lock;
    if (!lock.held()) {
        throw std::runtime_error("The interpreter is not running.");
    }

    const PyObjectPtr application(loadScriptApplication(scriptPath, scriptName));
    if (!PyCallable_Check(application.get())) {
        throw HttpException(500, kServerErrorText, "Wsgi entry point must be callable.");
    }

    buildEnviron(response);

    const PyObjectPtr startResponse = startResponseFunction();
    const PyObjectPtr arguments(Py_BuildValue("(OO)", response.environ.get(), startResponse.get()));
    if (!arguments) {
        throwPythonError();
    }

    const PyObjectPtr result(PyObject_Call(application.get(), arguments.get(), nullptr));
    if (!result) {
        throwPythonError();
    }
    PyObjectPtr iterator;
    // From here on the application has returned: its result is closed on every way out.
    ResultCloser closer(result.get());

    if (PyIter_Check(result.get())) {
        iterator = result;
    } else {
        iterator = PyObjectPtr(PyObject_GetIter(result.get()));
        if (!iterator || !PyIter_Check(iterator.get())) {
            PyErr_Clear();
            closer.close();
            throw HttpException(500, kServerErrorText,
                                "Wsgi entry point must return something iterable.");
        }
    }

    // A client that has gone (or a write() that failed earlier) ends the body: nothing more
    // is produced for it, and the request ends cut off without an event of its own.
    bool failed = false;
    while (!response.bodyTruncated) {
        const PyObjectPtr item(PyIter_Next(iterator.get()));
        if (!item) {
            failed = PyErr_Occurred() != nullptr;
            break;
        }
        const ItemOutcome outcome = writeItem(item.get(), response);
        if (outcome == ItemOutcome::PythonFailed) {
            failed = true;
            break;
        }
        if (outcome == ItemOutcome::NotDelivered) {
            break;
        }
    }
    if (!failed) {
        closer.close();
        return;
    }

    const std::string text = formatPythonError();
    closer.close();
    // Nothing has reached the client yet: it can still get a complete error response.
    if (!response.headersSent) {
        throw HttpException(500, kServerErrorText, text);
    }
    logError(text);
    response.bodyTruncated = true;
}

}  // namespace quoril
