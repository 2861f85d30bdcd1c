// quoril.dll driven through its exports as IIS drives it: loaded, asked for its version, handed
// requests from several threads at once, terminated and unloaded.
#include "platform/isapi.h"
#include "support/host_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quoril {
namespace {

using test::HostDouble;

// Bounds a failing run; a passing one goes on as soon as the report arrives.
constexpr auto kPatience = std::chrono::seconds(30);

// A missing export stays null through both casts, so tests can compare the result with nullptr.
template <class Function>
Function exportOf(HMODULE module, const char* name) {
    // Through the one function type that casts to every other without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The DLL loaded from beside the test program, and its three exports looked up by name.
class Extension {
  public:
    Extension() : module_(LoadLibraryA("quoril.dll")) {
        // The three pointers stay null when loading fails, so a test checks loaded() before it
        // calls through them.
        if (module_ == nullptr) return;
        getVersion = exportOf<PFN_GETEXTENSIONVERSION>(module_, "GetExtensionVersion");
        httpProc = exportOf<PFN_HTTPEXTENSIONPROC>(module_, "HttpExtensionProc");
        terminate = exportOf<PFN_TERMINATEEXTENSION>(module_, "TerminateExtension");
    }
    // Frees the DLL when a failed ASSERT leaves a test before its own unload().
    ~Extension() { unload(); }
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    bool loaded() const { return module_ != nullptr; }
    // Clears module_ first, so FreeLibrary runs once even when the destructor follows an explicit
    // call; with nothing loaded it returns true. The entry point members keep their old addresses
    // and must not be called afterwards.
    bool unload() {
        const HMODULE module = module_;
        module_ = nullptr;
        return module == nullptr || FreeLibrary(module) != FALSE;
    }

    PFN_GETEXTENSIONVERSION getVersion = nullptr;
    PFN_HTTPEXTENSIONPROC httpProc = nullptr;
    PFN_TERMINATEEXTENSION terminate = nullptr;

  private:
    HMODULE module_;
};

TEST(ExtensionDll, ExportsTheThreeEntryPointsUnderTheirPlainNames) {
    Extension extension;
    ASSERT_TRUE(extension.loaded()) << "LoadLibrary failed with " << GetLastError();
    EXPECT_NE(extension.getVersion, nullptr);
    EXPECT_NE(extension.httpProc, nullptr);
    EXPECT_NE(extension.terminate, nullptr);
    EXPECT_TRUE(extension.unload());
}

TEST(ExtensionDll, ReportsItsVersionAndAgreesToEveryTermination) {
    Extension extension;
    ASSERT_TRUE(extension.loaded());
    const DWORD flagsTried[] = {0, HSE_TERM_ADVISORY_UNLOAD, HSE_TERM_MUST_UNLOAD};
    // The DLL stays loaded across the passes, so each later getVersion() has to open the request
    // queue again after the terminate() before it closed it.
    for (DWORD flags : flagsTried) {
        SCOPED_TRACE(flags);
        HSE_VERSION_INFO version;
        // Filled with non-zero bytes so that the version and the description's ending NUL can come
        // only from the DLL.
        std::memset(&version, 0x7F, sizeof version);
        ASSERT_EQ(extension.getVersion(&version), TRUE);
        EXPECT_EQ(version.dwExtensionVersion, static_cast<DWORD>(HSE_VERSION));
        EXPECT_STREQ(version.lpszExtensionDesc, "quoril without a Python interpreter");
        EXPECT_EQ(extension.terminate(flags), TRUE);
    }
    EXPECT_TRUE(extension.unload());
}

// Each request is answered on a worker with the error the build without an interpreter gives,
// written through the callbacks in order, and reported done exactly once.
TEST(ExtensionDll, AnswersEveryRequestOnAWorkerAndReportsItDone) {
    constexpr int kPosters = 4;
    constexpr int kRequestsEach = 100;
    constexpr int kRequests = kPosters * kRequestsEach;
    Extension extension;
    ASSERT_TRUE(extension.loaded());
    HSE_VERSION_INFO version{};
    // Opens the request queue that httpProc posts to, so it precedes the first request.
    ASSERT_EQ(extension.getVersion(&version), TRUE);

    std::vector<std::unique_ptr<HostDouble>> hosts;
    std::vector<std::string> scriptNames;
    // The DLL first offers 20 bytes. "/a.py" needs 6 with its NUL and fits; the name for i = 1
    // needs 38, so the host refuses it once and reports that size.
    for (int i = 0; i < kRequests; ++i) {
        // Short names fit the first buffer; long ones need the host's second answer.
        scriptNames.push_back(
            i % 2 == 0 ? "/a.py" : "/a/path/longer/than/twenty/bytes/" + std::to_string(i) + ".py");
        hosts.push_back(std::make_unique<HostDouble>());
        hosts.back()->setServerVariable("PATH_INFO", scriptNames.back());
    }
    // Sized in advance so that posters can write without a lock: each touches its own slots,
    // poster 2 for example 200 to 299.
    std::vector<DWORD> results(kRequests, 0);
    std::vector<std::thread::id> posterIds(kPosters);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            posterIds[p] = std::this_thread::get_id();
            for (int i = p * kRequestsEach; i < (p + 1) * kRequestsEach; ++i) {
                results[i] = extension.httpProc(hosts[i]->ecb());
            }
        });
    }
    // Joining makes the posters' writes to results and posterIds visible before they are read
    // below.
    for (std::thread& poster : posters) poster.join();

    using Call = HostDouble::Call;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(scriptNames[i]);
        const HostDouble& host = *hosts[i];
        EXPECT_EQ(results[i], static_cast<DWORD>(HSE_STATUS_PENDING));
        // httpProc returns while a worker may still be answering. The done report is the worker's
        // last callback, so the records are complete once this wait succeeds.
        ASSERT_TRUE(host.waitUntilDone(kPatience));

        const std::string message =
            "This build of quoril has no Python interpreter, so " + scriptNames[i] + " cannot run.";
        const std::vector<HostDouble::HeaderSend> heads = host.headerSends();
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].status, "500 INTERNAL SERVER ERROR");
        EXPECT_EQ(heads[0].header, "content-length: " + std::to_string(message.size()) +
                                       "\r\ncontent-type: text/plain\r\n\r\n");
        EXPECT_EQ(heads[0].keepConn, FALSE);
        EXPECT_TRUE(heads[0].nulTerminated);
        EXPECT_EQ(host.written(), message);
        EXPECT_EQ(host.doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});

        std::vector<Call> calls = host.calls();
        const std::vector<Call> answer = {Call::ServerSupportFunction, Call::WriteClient,
                                          Call::ServerSupportFunction};
        // Requires at least one query before the three answering calls, and keeps the iterator
        // arithmetic below inside the vector.
        ASSERT_GE(calls.size(), answer.size() + 1);
        const std::vector<Call> queries(calls.begin(), calls.end() - answer.size());
        // Even requests make one query and odd ones two, so the whole list has 4 or 5 calls.
        EXPECT_EQ(queries, std::vector<Call>(i % 2 == 0 ? 1 : 2, Call::GetServerVariable));
        EXPECT_EQ(std::vector<Call>(calls.end() - answer.size(), calls.end()), answer);
        // Checks the variable queries too: no callback may run on a thread that posted requests.
        for (const std::thread::id& callThread : host.callThreads()) {
            for (const std::thread::id& posterId : posterIds) EXPECT_NE(callThread, posterId);
        }
    }
    // Closing the queue before the second look at the hosts gives a stray extra report the chance
    // to show up. It also comes before the unload because the workers run code inside the DLL.
    EXPECT_EQ(extension.terminate(0), TRUE);
    for (const std::unique_ptr<HostDouble>& host : hosts) {
        EXPECT_EQ(host->doneStatuses().size(), 1u) << "nothing more after the request was done";
    }
    EXPECT_TRUE(extension.unload());
}

}  // namespace
}  // namespace quoril
