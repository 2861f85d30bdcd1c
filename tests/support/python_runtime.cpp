#include "support/python_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quoril::test {

namespace {

void check(PyStatus status, PyConfig& config) {
    if (PyStatus_Exception(status)) {
        PyConfig_Clear(&config);
        std::fprintf(stderr, "cannot start the interpreter: %s\n",
                     status.err_msg != nullptr ? status.err_msg : "(no message)");
        std::abort();
    }
}

}  // namespace

void startPython() {
    static std::once_flag started;
    std::call_once(started, [] {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        // The test program owns its signals, as the server does.
        config.install_signal_handlers = 0;
        check(PyConfig_SetBytesString(&config, &config.program_name, QUORIL_PYTHON_PROGRAM),
              config);
        check(Py_InitializeFromConfig(&config), config);
        PyConfig_Clear(&config);
        // The start-up thread's state is kept for good: the interpreter is never finalised.
        PyEval_SaveThread();
    });
}

}  // namespace quoril::test
