// The log files the master, as root, gives to the user the workers run as: only a file of its
// own, never one that a name in the log folder leads to elsewhere (a symbolic link, or a second
// name of another file that the user could have made there).
#include "garden/run_as.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quoril::server {
namespace {

constexpr uid_t kUser = 65534;  // nobody

struct Stat {
    bool exists = false;
    uid_t owner = 0;
    mode_t mode = 0;
};

Stat statOf(const std::string& path) {
    struct stat st {};
    Stat s;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.owner = st.st_uid;
    s.mode = st.st_mode & 07777;
    return s;
}

TEST(HandFileTo, GivesTheUserOnlyAFileOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the master that hands the logs";
    enum class Name { Missing, Regular, SymbolicLink, HardLink, UsersHardLink };
    struct Case {
        const char* name;
        Name kind;
        bool handed;
    };
    const Case cases[] = {
        {"a new file is made for the user", Name::Missing, true},
        {"a file of root's is given over", Name::Regular, true},
        {"a symbolic link to another file is refused", Name::SymbolicLink, false},
        {"a second name of another file is refused", Name::HardLink, false},
        {"a second name of a file already the user's is left as it is", Name::UsersHardLink, true},
    };
    RunAs runAs;
    runAs.user = "nobody";
    runAs.uid = kUser;
    runAs.gid = kUser;
    runAs.switching = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir temp;
        const std::string log = (temp.path() / "access.log").string();
        // Stands for a file the user must not get (/etc/shadow).
        const std::string other = (temp.path() / "secret").string();
        {
            const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        switch (c.kind) {
            case Name::Missing:
                break;
            case Name::Regular: {
                const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ::close(fd);
                break;
            }
            case Name::SymbolicLink:
                ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0);
                break;
            case Name::HardLink:
                ASSERT_EQ(::link(other.c_str(), log.c_str()), 0);
                break;
            case Name::UsersHardLink: {
                // A backup's hard link (rsnapshot, cp -al) of a log the user already has.
                const std::string mine = (temp.path() / "backup.log").string();
                const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::fchown(fd, kUser, static_cast<gid_t>(-1)), 0);
                ::close(fd);
                ASSERT_EQ(::link(mine.c_str(), log.c_str()), 0);
                break;
            }
        }
        std::string error;
        EXPECT_EQ(handFileTo(log, runAs, error), c.handed) << error;
        EXPECT_EQ(statOf(other).owner, 0u) << "the other file stays root's";
        if (c.handed) {
            EXPECT_EQ(statOf(log).owner, kUser);
            EXPECT_EQ(statOf(log).mode & 0007, 0u) << "nothing for others";
        } else {
            EXPECT_NE(error.find(log), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace quoril::server
