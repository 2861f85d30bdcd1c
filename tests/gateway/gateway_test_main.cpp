// The gateway's tests run against the interpreter as the extension starts it.
#include "host/interpreter_startup.h"
#include "platform/host_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Events go to a file of this run's own, where the error-stream tests read them.
    char path[] = "/tmp/quoril-gateway-events-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 2;
    }
    close(fd);
    setenv(quoril::host_settings::kEventLog, path, 1);

    quoril::startInterpreter();
    const int result = RUN_ALL_TESTS();
    quoril::stopInterpreter();
    std::remove(path);
    return result;
}
