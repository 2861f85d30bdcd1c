#include "gateway/environ_builder.h"

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "diagnostics/http_exception.h"
#include "diagnostics/python_error.h"
#include "gateway/error_stream.h"
#include "gateway/fixed_variables.h"
#include "gateway/input_stream.h"
#include "platform/host_settings.h"
#include "platform/immortal.h"
#include "python/interned_name.h"
#include "python/py_object_ptr.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quoril {

namespace {

// Set by the server before it loads the extension.
bool servedByManyProcesses() {
    static const bool many = [] {
        const char* value = std::getenv(host_settings::kMultiprocess);
        return value != nullptr && std::strcmp(value, host_settings::kMultiprocessOn) == 0;
    }();
    return many;
}

constexpr std::size_t kFixedCount = sizeof(kFixedVariables) / sizeof(kFixedVariables[0]);

constexpr std::size_t fixedIndex(std::string_view name) {
    std::size_t i = 0;
    while (i < kFixedCount && name != kFixedVariables[i]) {
        ++i;
    }
    return i;
}
constexpr std::size_t kPathInfo = fixedIndex("PATH_INFO");
constexpr std::size_t kScriptName = fixedIndex("SCRIPT_NAME");
static_assert(kPathInfo < kFixedCount && kScriptName < kFixedCount,
              "PATH_INFO and SCRIPT_NAME are fixed variables");

// The key of the fixed name at index, made once and kept, as every environ has most of them;
// borrowed, null with the exception set when it cannot be made.
PyObject* fixedKey(std::size_t index) {
    static platform::Immortal<std::array<PyObjectPtr, kFixedCount>> keys;
    PyObjectPtr& key = (*keys)[index];
    if (!key) {
        key = PyObjectPtr(PyUnicode_InternFromString(kFixedVariables[index]));
    }
    return key.get();
}

PyObjectPtr latin1(std::string_view bytes) {
    return PyObjectPtr(
        PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
}

// The key of a header's variable (HTTP_USER_AGENT), null with the exception set when it cannot
// be made. Most requests carry the same few headers: the first kKeptHeaderKeys names of up to
// kKeptHeaderKeyLength bytes keep their key, made and hashed once; a client's made-up names are
// made anew each time beyond that.
constexpr std::size_t kKeptHeaderKeys = 64;
constexpr std::size_t kKeptHeaderKeyLength = 64;

PyObjectPtr headerKey(const std::string& name) {
    // Under the interpreter lock, as every environ is built.
    static platform::Immortal<std::unordered_map<std::string, PyObjectPtr>> kept;
    const auto found = kept->find(name);
    if (found != kept->end()) {
        return found->second;
    }
    PyObject* key =
        PyUnicode_DecodeLatin1(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (key == nullptr) {
        return PyObjectPtr();
    }
    PyUnicode_InternInPlace(&key);
    PyObjectPtr made(key);
    if (kept->size() < kKeptHeaderKeys && name.size() <= kKeptHeaderKeyLength) {
        kept->emplace(name, made);
    }
    return made;
}

[[noreturn]] void failEnviron() {
    std::string text = formatPythonError();
    throw HttpException(
        500, kServerErrorText,
        text.empty() ? std::string("The WSGI environment could not be built.") : text);
}

// environ[key] := value; the dictionary takes its own reference and ours goes with the handle.
void put(PyObject* environ, PyObject* key, const PyObjectPtr& value) {
    if (key == nullptr || !value || PyDict_SetItem(environ, key, value.get()) != 0) {
        failEnviron();
    }
}

void put(PyObject* environ, InternedName& key, const PyObjectPtr& value) {
    put(environ, key.get(), value);
}

// The key is made only for a value that goes in.
void putVariable(PyObject* environ, std::size_t index, std::string_view value) {
    if (!value.empty()) {
        put(environ, fixedKey(index), latin1(value));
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

InternedName versionKey("wsgi.version");
InternedName schemeKey("wsgi.url_scheme");
InternedName inputKey("wsgi.input");
InternedName errorsKey("wsgi.errors");
InternedName multithreadKey("wsgi.multithread");
InternedName multiprocessKey("wsgi.multiprocess");
InternedName runOnceKey("wsgi.run_once");

}  // namespace

void buildEnviron(HttpResponse& response) {
    PyObject* environ = response.environ.get();
    if (environ == nullptr) {
        failEnviron();
    }
    HttpRequest& request = *response.context->request;

    // Each value is read where the query left it; the two kept past the next query are copied.
    std::string pathInfo;
    std::string scriptName;
    for (std::size_t i = 0; i < kFixedCount; ++i) {
        const std::string_view value = request.serverVariable(kFixedVariables[i]);
        if (i == kPathInfo) {
            pathInfo = value;
        } else if (i == kScriptName) {
            scriptName = value;
        } else {
            putVariable(environ, i, value);
        }
    }
    // The two keys PEP 3333 requires even when empty (wsgiref.validate reads both).
    put(environ, fixedKey(kScriptName), latin1(scriptName));
    put(environ, fixedKey(kPathInfo), latin1(pathBelowScript(pathInfo, scriptName)));

    // One line per request header; the value always comes from a query under the name.
    std::string allHttp;
    request.getServerVariable("ALL_HTTP", allHttp);
    std::string name;
    std::size_t start = 0;
    while (start < allHttp.size()) {
        std::size_t end = allHttp.find('\n', start);
        if (end == std::string::npos) {
            end = allHttp.size();
        }
        const std::size_t colon = allHttp.find(':', start);
        name.assign(allHttp, start, (colon < end ? colon : end) - start);
        const std::string_view value = request.serverVariable(name.c_str());
        if (!value.empty()) {
            put(environ, headerKey(name).get(), latin1(value));
        }
        start = end + 1;
    }

    put(environ, versionKey, PyObjectPtr(Py_BuildValue("(ii)", 1, 0)));
    const std::string_view https = request.serverVariable("HTTPS");
    put(environ, schemeKey,
        PyObjectPtr(PyUnicode_FromString(https == "on" || https == "1" ? "https" : "http")));
    put(environ, inputKey, PyObjectPtr(newInputStream(request)));
    put(environ, errorsKey, PyObjectPtr(newErrorStream()));
    put(environ, multithreadKey, PyObjectPtr(PyBool_FromLong(1)));
    put(environ, multiprocessKey, PyObjectPtr(PyBool_FromLong(servedByManyProcesses() ? 1 : 0)));
    put(environ, runOnceKey, PyObjectPtr(PyBool_FromLong(0)));
}

}  // namespace quoril
