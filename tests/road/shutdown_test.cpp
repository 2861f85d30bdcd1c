// Loading, serving under load and unloading: TerminateExtension lets every request that was
// handed over finish, and nothing reaches the interpreter afterwards.
#include "gateway/request_procedure.h"
#include "road/road_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

// The interpreter's own allocations at exit are not ours to answer for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace quoril::test {
namespace {

// The extension can be loaded once per process: a case that finds it used skips (ctest runs
// each case in a process of its own).
bool loadOnce() {
    static bool used = false;
    if (used) return false;
    used = true;
    HSE_VERSION_INFO version{};
    EXPECT_TRUE(GetExtensionVersion(&version));
    return true;
}

const char* const kEchoScript =
    "import time\n"
    "def application(environ, start_response):\n"
    "    body = environ['wsgi.input'].read(int(environ['CONTENT_LENGTH']))\n"
    "    if body.startswith(b'slow'):\n"
    "        time.sleep(0.005)\n"
    "    start_response('200 OK', [('Content-Length', str(len(body)))])\n"
    "    return [body]\n";

std::vector<std::unique_ptr<HostDouble>> echoRequests(const std::string& path, std::size_t count,
                                                      const std::string& prefix) {
    std::vector<std::unique_ptr<HostDouble>> hosts;
    for (std::size_t i = 0; i < count; ++i) {
        auto host = std::make_unique<HostDouble>();
        scriptRequest(*host, path, "/echo.py");
        const std::string body = prefix + std::to_string(i);
        host->setBody(body);
        host->setServerVariable("CONTENT_LENGTH", std::to_string(body.size()));
        hosts.push_back(std::move(host));
    }
    return hosts;
}

// After the unload: no pool to take the request, and a request already with a worker fails
// without the interpreter.
void expectNothingServedAfterTheUnload(const std::string& path) {
    clearEvents();
    HostDouble late;
    scriptRequest(late, path, "/echo.py");
    EXPECT_EQ(postRequest(late), HSE_STATUS_ERROR);
    EXPECT_TRUE(late.calls().empty());

    HostDouble stranded;
    scriptRequest(stranded, path, "/echo.py");
    EXPECT_EQ(processRequest(stranded.ecb()), 0u);
    EXPECT_EQ(stranded.doneStatuses(), std::vector<DWORD>{HSE_STATUS_ERROR});
    EXPECT_TRUE(stranded.writes().empty());
    EXPECT_EQ(eventMessages(),
              std::vector<std::string>{"The request failed: The interpreter is not running."});
}

TEST(Shutdown, AfterAThousandRequests) {
    if (!loadOnce()) GTEST_SKIP() << "needs a process of its own";
    ScriptDir dir;
    const std::string path = dir.write("echo.py", kEchoScript);
    auto hosts = echoRequests(path, 1000, "body-");
    // Several server threads hand requests over at once.
    std::vector<std::thread> posters;
    for (std::size_t t = 0; t < 4; ++t) {
        posters.emplace_back([&hosts, t] {
            for (std::size_t i = t; i < hosts.size(); i += 4) {
                EXPECT_EQ(postRequest(*hosts[i]), HSE_STATUS_PENDING);
            }
        });
    }
    for (auto& poster : posters) poster.join();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_TRUE(hosts[i]->waitUntilDone(kRequestLimit)) << i;
        EXPECT_EQ(hosts[i]->written(), "body-" + std::to_string(i));
        EXPECT_EQ(hosts[i]->doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
    }

    EXPECT_TRUE(eventMessages().empty());
    EXPECT_TRUE(TerminateExtension(0));
    expectNothingServedAfterTheUnload(path);
}

TEST(Shutdown, RunsEveryRequestHandedOverBeforeIt) {
    if (!loadOnce()) GTEST_SKIP() << "needs a process of its own";
    ScriptDir dir;
    const std::string path = dir.write("echo.py", kEchoScript);
    // More than there are workers, so that most still wait on the port.
    auto hosts = echoRequests(path, 600, "slow-");
    for (auto& host : hosts) ASSERT_EQ(postRequest(*host), HSE_STATUS_PENDING);

    EXPECT_TRUE(TerminateExtension(HSE_TERM_ADVISORY_UNLOAD));
    // Finished by the time the unload returns.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_TRUE(hosts[i]->done()) << i;
        EXPECT_EQ(hosts[i]->written(), "slow-" + std::to_string(i));
        EXPECT_EQ(hosts[i]->doneStatuses(), std::vector<DWORD>{HSE_STATUS_SUCCESS_AND_KEEP_CONN});
    }
    expectNothingServedAfterTheUnload(path);
}

}  // namespace
}  // namespace quoril::test
