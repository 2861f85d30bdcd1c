// Appending to the temporary files that hold request bodies and the responses a slow client
// cannot take yet: every byte at the end, and where the file takes no more, what did go in.
#include "http/temp_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quoril::server {
namespace {

// One pread from offset 0, which leaves the descriptor's own position alone. A short read shortens
// the result and a failed one gives an empty string, so callers notice either by comparing.
std::string contents(int fd, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

TEST(TemporaryFile, AppendsEveryByteAtTheEnd) {
    const test::TempDir temp;
    std::string error;
    UniqueFd file = openTemporaryFile(temp.path().string(), error);
    ASSERT_TRUE(file) << error;
    // Seven bytes over 3 MiB, so the end does not fall on a block boundary.
    const std::string large(3 * 1024 * 1024 + 7, 'x');
    std::uint64_t end = 0;
    ASSERT_TRUE(appendToTemporaryFile(file.get(), "head ", end, error)) << error;
    // An empty append succeeds and leaves end at 5, which the sum below relies on.
    ASSERT_TRUE(appendToTemporaryFile(file.get(), "", end, error)) << error;
    ASSERT_TRUE(appendToTemporaryFile(file.get(), large, end, error)) << error;
    EXPECT_EQ(end, 5 + large.size());
    EXPECT_EQ(contents(file.get(), end), "head " + large);
}

// The size limit of the process stands for a full disk: the write stops part way.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing the test
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back first, while SIGXFSZ is still ignored.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the process-wide settings a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

TEST(TemporaryFile, AFileThatTakesNoMoreIsReportedWithWhatWentIn) {
    struct Case {
        const char* name;
        bool readOnly;
        rlim_t sizeLimit;  // 0: none
        std::uint64_t written;
        const char* why;
    };
    // Each case starts with "abc" in the file. The limit of 4199 bytes then leaves room for 4196
    // of the 8192 that follow, so the append fails after moving end to 4199. The read-only case
    // stays at 3.
    const Case cases[] = {
        {"a descriptor not open for writing", true, 0, 3, "Bad file descriptor"},
        {"the size limit reached part way", false, 4096 + 3 + 100, 4096 + 3 + 100,
         "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir temp;
        const std::string path = (temp.path() / "held").string();
        UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        std::string error;
        std::uint64_t end = 0;
        ASSERT_TRUE(appendToTemporaryFile(file.get(), "abc", end, error)) << error;
        if (c.readOnly) file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        {
            // The limit covers the whole process, so it is lifted at the end of this block, before
            // the checks below print anything.
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit > 0) limit.emplace(c.sizeLimit);
            EXPECT_FALSE(appendToTemporaryFile(file.get(), std::string(8192, 'y'), end, error));
        }
        EXPECT_EQ(end, c.written) << "end moves on with what was written, no further";
        EXPECT_NE(error.find("cannot write the temporary file: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // Asks for 1 MiB, far more than either case holds, so bytes written past end would show in
        // the size.
        EXPECT_EQ(contents(file.get(), 1 << 20).size(), c.written);
    }
}

}  // namespace
}  // namespace quoril::server
