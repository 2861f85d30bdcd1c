// libquoril.so itself, loaded the way the server loads it: one request through the three
// exports that dlsym finds.
#include "road/road_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }
// glibc frees an ended thread's dynamic TLS block (a loaded library's thread_local objects)
// on another thread, through a hand-over ThreadSanitizer does not see.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }

// Under LeakSanitizer: the check that otherwise runs at exit (it runs only once).
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

namespace quoril::test {
namespace {

// One request through the loaded library's exports, then TerminateExtension.
void serveOneRequest(void* library) {
    ASSERT_NE(library, nullptr) << dlerror();
    const auto getVersion =
        reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(library, "GetExtensionVersion"));
    const auto extensionProc =
        reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(library, "HttpExtensionProc"));
    const auto terminate =
        reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(library, "TerminateExtension"));
    ASSERT_TRUE(getVersion && extensionProc && terminate);

    HSE_VERSION_INFO version{};
    ASSERT_TRUE(getVersion(&version));
    EXPECT_EQ(std::string(version.lpszExtensionDesc).rfind("Python 3.11.", 0), 0u);

    ScriptDir dir;
    HostDouble host;
    // The library's last-error slot is not the double's: sizes alone tell of a short buffer.
    host.setReportSizeOnly(true);
    scriptRequest(host,
                  dir.write("app.py",
                            "import _ctypes\n"
                            "def application(environ, start_response):\n"
                            "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                            "    return [environ['PATH_INFO'].encode()]\n"),
                  "/app.py");
    ASSERT_EQ(extensionProc(host.ecb()), HSE_STATUS_PENDING);
    ASSERT_TRUE(host.waitUntilDone(kRequestLimit));
    EXPECT_EQ(host.written(), "/app.py");
    EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});

    EXPECT_TRUE(terminate(0));
}

TEST(Library, ServesARequestThroughItsExports) {
    serveOneRequest(dlopen(QUORIL_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL));
}

// IIS unloads an extension after TerminateExtension: the unload's detach notification must
// leave nothing behind that runs into the unmapped library when the process exits.
TEST(Library, UnloadsAfterTerminateExtension) {
    void* library = dlopen(QUORIL_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    serveOneRequest(library);
    // Leaks are looked for before the unload: afterwards the library's process-wide state lies
    // in unmapped memory, and what it still holds would look unreachable.
    if (__lsan_do_leak_check != nullptr) {
        __lsan_do_leak_check();
    }
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace quoril::test
