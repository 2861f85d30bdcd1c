#include "gateway/environ_builder.h"

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "diagnostics/http_exception.h"
#include "diagnostics/python_error.h"
#include "gateway/error_stream.h"
#include "gateway/input_stream.h"
#include "python/py_object_ptr.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace quoril {

namespace {

// The server sets QUORIL_MULTIPROCESS=1 before loading the extension when other worker
// processes serve the same site.
bool servedByManyProcesses() {
    static const bool many = [] {
        const char* value = std::getenv("QUORIL_MULTIPROCESS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return many;
}

// The IIS server variables that every environ carries when they have a value, in query order.
const char* const kFixedVariables[] = {
    "ALL_HTTP",
    "ALL_RAW",
    "APP_POOL_ID",
    "APPL_MD_PATH",
    "APPL_PHYSICAL_PATH",
    "AUTH_PASSWORD",
    "AUTH_TYPE",
    "CACHE_URL",
    "CERT_COOKIE",
    "CERT_FLAGS",
    "CERT_ISSUER",
    "CERT_KEYSIZE",
    "CERT_SECRETKEYSIZE",
    "CERT_SERIALNUMBER",
    "CERT_SERVER_ISSUER",
    "CERT_SERVER_SUBJECT",
    "CERT_SUBJECT",
    "CONTENT_LENGTH",
    "CONTENT_TYPE",
    "GATEWAY_INTERFACE",
    "HTTPS",
    "HTTPS_KEYSIZE",
    "HTTPS_SECRETKEYSIZE",
    "HTTPS_SERVER_ISSUER",
    "HTTPS_SERVER_SUBJECT",
    "INSTANCE_ID",
    "INSTANCE_META_PATH",
    "LOCAL_ADDR",
    "LOGON_USER",
    "PATH_INFO",
    "PATH_TRANSLATED",
    "QUERY_STRING",
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_PORT",
    "REMOTE_USER",
    "REQUEST_METHOD",
    "SCRIPT_NAME",
    "SCRIPT_TRANSLATED",
    "SERVER_NAME",
    "SERVER_PORT",
    "SERVER_PORT_SECURE",
    "SERVER_PROTOCOL",
    "SERVER_SOFTWARE",
    "SSI_EXEC_DISABLED",
    "UNENCODED_URL",
    "URL",
    "URL_PATH_INFO",
};
static_assert(sizeof(kFixedVariables) / sizeof(kFixedVariables[0]) == 48,
              "the environ carries 48 fixed server variables");

PyObjectPtr latin1(const std::string& bytes) {
    return PyObjectPtr(
        PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
}

[[noreturn]] void failEnviron() {
    std::string text = formatPythonError();
    throw HttpException(
        500, kServerErrorText,
        text.empty() ? std::string("The WSGI environment could not be built.") : text);
}

// environ[key] := value; the dictionary takes its own reference and ours goes with the handle.
void put(PyObject* environ, const std::string& key, const PyObjectPtr& value) {
    PyObjectPtr keyObject = latin1(key);
    if (!keyObject || !value || PyDict_SetItem(environ, keyObject.get(), value.get()) != 0) {
        failEnviron();
    }
}

void putVariable(PyObject* environ, const std::string& name, const std::string& value) {
    if (!value.empty()) {
        put(environ, name, latin1(value));
    }
}

// PATH_INFO as the application sees it: the server gives the whole URL path, and the part
// SCRIPT_NAME already names is left out when it ends at a segment boundary, so that SCRIPT_NAME
// followed by PATH_INFO is the URL path. Otherwise the whole path, as given (a host that gives
// no SCRIPT_NAME, or one of another form).
std::string pathBelowScript(const std::string& pathInfo, const std::string& scriptName) {
    if (pathInfo.compare(0, scriptName.size(), scriptName) != 0 ||
        (pathInfo.size() > scriptName.size() && pathInfo[scriptName.size()] != '/')) {
        return pathInfo;
    }
    return pathInfo.substr(scriptName.size());
}

}  // namespace

void buildEnviron(HttpResponse& response) {
    PyObject* environ = response.environ.get();
    if (environ == nullptr) {
        failEnviron();
    }
    HttpRequest& request = *response.context->request;

    std::string pathInfo;
    std::string scriptName;
    for (const char* name : kFixedVariables) {
        const std::string value = request.getServerVariable(name);
        if (std::strcmp(name, "PATH_INFO") == 0) {
            pathInfo = value;
        } else if (std::strcmp(name, "SCRIPT_NAME") == 0) {
            scriptName = value;
        } else {
            putVariable(environ, name, value);
        }
    }
    // The two keys PEP 3333 requires even when empty (wsgiref.validate reads both).
    put(environ, "SCRIPT_NAME", latin1(scriptName));
    put(environ, "PATH_INFO", latin1(pathBelowScript(pathInfo, scriptName)));

    // One line per request header; the value always comes from a query under the name.
    const std::string allHttp = request.getServerVariable("ALL_HTTP");
    std::size_t start = 0;
    while (start < allHttp.size()) {
        std::size_t end = allHttp.find('\n', start);
        if (end == std::string::npos) {
            end = allHttp.size();
        }
        const std::string line = allHttp.substr(start, end - start);
        const std::string name = line.substr(0, line.find(':'));
        putVariable(environ, name, request.getServerVariable(name));
        start = end + 1;
    }

    put(environ, "wsgi.version", PyObjectPtr(Py_BuildValue("(ii)", 1, 0)));
    const std::string https = request.getServerVariable("HTTPS");
    put(environ, "wsgi.url_scheme",
        PyObjectPtr(PyUnicode_FromString(https == "on" || https == "1" ? "https" : "http")));
    put(environ, "wsgi.input", PyObjectPtr(newInputStream(request)));
    put(environ, "wsgi.errors", PyObjectPtr(newErrorStream()));
    put(environ, "wsgi.multithread", PyObjectPtr(PyBool_FromLong(1)));
    put(environ, "wsgi.multiprocess",
        PyObjectPtr(PyBool_FromLong(servedByManyProcesses() ? 1 : 0)));
    put(environ, "wsgi.run_once", PyObjectPtr(PyBool_FromLong(0)));
}

}  // namespace quoril
