/*
 * Gives Python code two functions that act on the current request's response. Neither receives a
 * request handle: each finds the response through the calling thread's context, then hands its
 * argument tuple on unparsed to HttpResponse.
 */
#include "gateway/wsgi_response_module.h"

#include "context/http_context.h"
#include "context/http_response.h"
#include "context/thread_context_map.h"

namespace quoril {

namespace {

// The response of the calling thread's request; null with RuntimeError set when the thread
// serves none (a thread the application started itself, for instance).
HttpResponse* currentResponse(const char* function) {
    HttpContext* context = currentContext();
    if (context == nullptr || !context->response) {
        PyErr_Format(PyExc_RuntimeError, "%s() called on a thread that serves no request.",
                     function);
        return nullptr;
    }
    // Borrowed: the context keeps ownership, so the pointer must not outlive it.
    return context->response.get();
}

PyObject* startResponse(PyObject*, PyObject* args) {
    HttpResponse* response = currentResponse("start_response");
    // Null passes the RuntimeError already set on to the Python caller.
    return response == nullptr ? nullptr : response->startResponse(args);
}

PyObject* write(PyObject*, PyObject* args) {
    HttpResponse* response = currentResponse("write");
    return response == nullptr ? nullptr : response->writeFromPython(args);
}

PyMethodDef moduleMethods[] = {
    {"start_response", startResponse, METH_VARARGS, nullptr},
    {"write", write, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef makeModuleDef() {
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = kWsgiResponseModule;
    // -1 means no per-module state, so the module does not support sub-interpreters.
    def.m_size = -1;
    def.m_methods = moduleMethods;
    return def;
}

// Static storage, because Python keeps pointing to the definition after the module is created.
PyModuleDef moduleDef = makeModuleDef();

}  // namespace

PyObject* initWsgiResponseModule() { return PyModule_Create2(&moduleDef, PYTHON_API_VERSION); }

}  // namespace quoril
