#include "host/interpreter_startup.h"

#include "diagnostics/logger.h"
#include "diagnostics/python_error.h"
#include "gateway/error_stream.h"
#include "gateway/input_stream.h"
#include "gateway/wsgi_response_module.h"
#include "host/compiler_block_cache.h"
#include "host/python_arena_cache.h"
#include "platform/host_settings.h"
#include "python/py_object_ptr.h"
#include "python/python.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quoril {

namespace {

// The start-up thread's state, saved when start-up gives up the lock. Finalisation needs it:
// left alive, it makes Py_FinalizeEx on another thread wait forever for that thread.
PyThreadState* startupState = nullptr;
std::thread::id startupThread;

void reportStartupFailure(const std::string& step) {
    std::string text = formatPythonError();
    getLogger(kEventSource)
        ->reportError("Interpreter start-up: " + step + (text.empty() ? "." : ": " + text));
}

bool initialise() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, QUORIL_PYTHON_PROGRAM);
    // Set, they are not read from the environment, also not while the interpreter starts:
    // PYTHONHOME would replace the standard library fixed at build time, and PYTHONPATH (empty
    // here) would run a sitecustomize from its folders before the search path is set.
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetBytesString(&config, &config.home, QUORIL_PYTHON_HOME);
    }
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetString(&config, &config.pythonpath_env, L"");
    }
    if (!PyStatus_Exception(status)) {
        status = Py_InitializeFromConfig(&config);
    }
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        getLogger(kEventSource)
            ->reportError(std::string("Interpreter start-up: initialisation failed: ") +
                          (status.err_msg != nullptr ? status.err_msg : "unknown error") + ".");
        return false;
    }
    return true;
}

// The folders a ':'-separated list in the environment names, in order; none when it is unset.
std::vector<std::string> foldersFrom(const char* variable) {
    std::vector<std::string> folders;
    const char* list = std::getenv(variable);
    std::string rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(host_settings::kPathSeparator);
        std::string folder = rest.substr(0, colon);
        if (!folder.empty()) {
            folders.push_back(std::move(folder));
        }
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    return folders;
}

bool appendFolder(PyObject* path, const std::string& folder) {
    PyObjectPtr entry(
        PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size())));
    return entry && PyList_Append(path, entry.get()) == 0;
}

// lib-dynload and the standard library; the folders the server names (--python-path in
// QUORIL_PYTHON_PATH, then a venv's site-packages in QUORIL_SITE_PACKAGES, whose .pth files count
// as in any site-packages); Debian's dist-packages last, so that those folders' versions win.
void setSearchPath() {
    PyObjectPtr path(PyList_New(0));
    if (!path || !appendFolder(path.get(), QUORIL_PYTHON_DYNLOAD_DIR) ||
        !appendFolder(path.get(), QUORIL_PYTHON_STDLIB_DIR)) {
        return reportStartupFailure("the module search path could not be made");
    }
    for (const std::string& folder : foldersFrom(host_settings::kPythonPath)) {
        if (!appendFolder(path.get(), folder)) {
            return reportStartupFailure("the module search path could not be made");
        }
    }
    PyObjectPtr sys(PyImport_ImportModule("sys"));
    if (!sys || PyObject_SetAttrString(sys.get(), "path", path.get()) != 0) {
        return reportStartupFailure("sys.path could not be set");
    }
    const char* sitePackages = std::getenv(host_settings::kSitePackages);
    if (sitePackages != nullptr && *sitePackages != '\0') {
        PyObjectPtr site(PyImport_ImportModule("site"));
        PyObjectPtr added(site ? PyObject_CallMethod(site.get(), "addsitedir", "s", sitePackages)
                               : nullptr);
        if (!added) {
            reportStartupFailure(std::string("the site-packages folder ") + sitePackages +
                                 " could not be added");
        }
    }
    // addsitedir extends sys.path in place; a .pth file's code might have replaced it.
    const PyObjectPtr current(PyObject_GetAttrString(sys.get(), "path"));
    if (!current || !PyList_Check(current.get()) ||
        !appendFolder(current.get(), QUORIL_PYTHON_PACKAGES_DIR)) {
        reportStartupFailure("the module search path could not be made");
    }
}

// Finalisation first joins every thread that is not a daemon thread (and runs threading's own
// exit hooks, which join the threads of concurrent.futures): a script that left one running
// would keep the process from ever ending. Such threads are left behind instead, as daemon
// threads are, and how many there were is logged.
const char* const kLeaveScriptThreads =
    "import sys\n"
    "left = 0\n"
    "threading = sys.modules.get('threading')\n"
    "if threading is not None:\n"
    "    main = threading.main_thread()\n"
    "    left = sum(1 for t in threading.enumerate()\n"
    "               if t is not main and not t.daemon and t.is_alive())\n"
    "    threading._shutdown = lambda: None\n";

void leaveScriptThreadsBehind() {
    // The gate is closed by now: these references are left to the finalisation that follows.
    const PyObjectPtr globals(PyDict_New());
    if (!globals ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
        PyErr_Clear();
        return;
    }
    const PyObjectPtr done(
        PyRun_String(kLeaveScriptThreads, Py_file_input, globals.get(), globals.get()));
    if (!done) {
        getLogger(kEventSource)
            ->reportError("Interpreter shutdown: threads left by scripts could not be let go: " +
                          formatPythonError());
        return;
    }
    PyObject* count = PyDict_GetItemString(globals.get(), "left");
    const long left = count != nullptr ? PyLong_AsLong(count) : 0;
    PyErr_Clear();
    if (left > 0) {
        getLogger(kEventSource)
            ->reportError("Interpreter shutdown: " + std::to_string(left) +
                          " thread(s) started by scripts were still running; the interpreter "
                          "was finalised without waiting for them.");
    }
}

}  // namespace

void startInterpreter() {
    installPythonArenaCache();
    installCompilerBlockCache();
    if (PyImport_AppendInittab(kWsgiResponseModule, &initWsgiResponseModule) != 0) {
        getLogger(kEventSource)
            ->reportError("Interpreter start-up: the module WsgiResponse could not be registered.");
    }
    if (!initialise()) {
        return;
    }
    {
        PyObjectPtr module(PyImport_ImportModule(kWsgiResponseModule));
        if (!module) {
            reportStartupFailure("the module WsgiResponse could not be imported");
        }
    }
    setSearchPath();
    if (PyType_Ready(&inputStreamType) != 0) {
        reportStartupFailure("the type quoril.InputStream could not be readied");
    }
    if (PyType_Ready(&errorStreamType) != 0) {
        reportStartupFailure("the type quoril.ErrorStream could not be readied");
    }
    startupThread = std::this_thread::get_id();
    startupState = PyEval_SaveThread();
}

void stopInterpreter() {
    if (startupState == nullptr) {
        return;
    }
    PyThreadState* state = startupState;
    startupState = nullptr;
    if (std::this_thread::get_id() == startupThread) {
        PyEval_RestoreThread(state);
    } else {
        // This thread's own state holds the lock; the start-up one goes before finalising.
        // No PyGILState_Release afterwards: finalisation has removed what it would release.
        PyGILState_Ensure();
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    leaveScriptThreadsBehind();
    Py_FinalizeEx();
}

}  // namespace quoril
