// The event log the start makes when it checks that it can write it: made as the extension makes
// it, not for every local user to read (its entries hold the errors' whole text).
#include "garden/start_checks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace quoril::server {
namespace {

TEST(EventLogCheck, TheFileItMakesIsNotReadableByOthers) {
    const test::TempDir temp;
    const std::string path = (temp.path() / "events.log").string();
    const mode_t saved = ::umask(022);
    std::string error;
    const bool writable = eventLogWritable(path, error);
    ::umask(saved);
    ASSERT_TRUE(writable) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << (st.st_mode & 0777);
}

}  // namespace
}  // namespace quoril::server
