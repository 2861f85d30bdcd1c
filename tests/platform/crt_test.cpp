// The checked C run-time calls.
#include "platform/crt.h"
#include "platform_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using platform_test::TempDir;

// Runs the checked file calls and sprintf_s for real and compares what they return, and what they
// leave in their output arguments, with what is expected. The file tests share a fixture that,
// before each test, makes a fresh directory with one small file and the name of a second that is
// not created. Errors are read from the return value, not from errno. Output arguments start with
// a wrong value, so a failing call has to be seen resetting them. The sprintf_s test needs no
// files and stands apart from the fixture.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on paths built
        // from an empty directory name.
        ASSERT_FALSE(dir_.path().empty());
        // Others may enter the directory, so a refusal comes from the file's own mode.
        chmod(dir_.path().c_str(), 0755);
        existing_ = (dir_.path() / "existing.txt").string();
        // The unnamed stream closes at the end of the statement, so the text is on disk before a
        // test opens the file.
        std::ofstream(existing_) << "content\n";
        missing_ = (dir_.path() / "missing.txt").string();
    }

    TempDir dir_;
    std::string existing_, missing_;
};

TEST_F(Files, AccessTestsExistenceAndModes) {
    // Mode 0 asks only for existence, 2 for writing, 4 for reading and 6 for both. The other
    // values must give EINVAL even though the file exists.
    const struct {
        const std::string* path;
        int mode;
        errno_t result;
    } cases[] = {
        {&existing_, 0, 0},       {&existing_, 2, 0},      {&existing_, 4, 0},
        {&existing_, 6, 0},       {&missing_, 0, ENOENT},  {&missing_, 4, ENOENT},
        {&existing_, 1, EINVAL},  {&existing_, 3, EINVAL}, {&existing_, 8, EINVAL},
        {&existing_, -1, EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_access_s(c.path->c_str(), c.mode), c.result) << *c.path << " " << c.mode;
    }
    EXPECT_EQ(_access_s(nullptr, 0), EINVAL);
    // A directory counts as existing too.
    EXPECT_EQ(_access_s(dir_.path().c_str(), 0), 0);
}

// _access_s(path, mode) as seen by an unprivileged user (root passes every permission check).
errno_t accessAsNobody(const std::string& path, int mode) {
    // An ordinary user already meets the permission checks, so no child is needed. The caller is
    // then the file's owner, which the modes set in the test below allow for.
    if (geteuid() != 0) return _access_s(path.c_str(), mode);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, changing the group would be
        // refused. 255 marks a failed switch and matches none of the expected codes.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        // An exit status carries only eight bits, enough for the small error numbers compared
        // here. _exit skips the exit handlers and stream flushing that belong to the parent.
        _exit(_access_s(path.c_str(), mode));
    }
    int status = 0;
    // -1 stands for a failed fork, a failed wait or a child ended by a signal, so none of these
    // can pass for an expected result.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Files, AccessReportsARefusal) {
    ASSERT_EQ(chmod(existing_.c_str(), 0644), 0);
    const bool root = geteuid() == 0;
    EXPECT_EQ(accessAsNobody(existing_, 4), 0);
    // Owned by root (or, when not root, made unwritable for its owner).
    if (!root) {
        ASSERT_EQ(chmod(existing_.c_str(), 0444), 0);
    }
    EXPECT_EQ(accessAsNobody(existing_, 2), EACCES);
    // Reading alone would be granted, but mode 6 needs both rights, so the missing write
    // permission decides.
    EXPECT_EQ(accessAsNobody(existing_, 6), EACCES);
    // As root, 0600 shuts out the unprivileged child; otherwise the caller owns the file, and only
    // mode 0 shuts out the owner too.
    ASSERT_EQ(chmod(existing_.c_str(), root ? 0600 : 0), 0);
    EXPECT_EQ(accessAsNobody(existing_, 4), EACCES);
    // Existence needs search permission on the directories, not any right on the file itself.
    EXPECT_EQ(accessAsNobody(existing_, 0), 0);
    EXPECT_EQ(accessAsNobody(missing_, 0), ENOENT);
}

TEST_F(Files, FopenSOpensOrReportsWhyNot) {
    // The pointer starts as a non-null dummy, so the null checks after the failing calls below
    // prove that fopen_s wrote it.
    FILE* file = reinterpret_cast<FILE*>(1);
    ASSERT_EQ(fopen_s(&file, existing_.c_str(), "r"), 0);
    ASSERT_NE(file, nullptr);
    char line[32] = {};
    EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "content\n");
    std::fclose(file);

    file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(fopen_s(&file, missing_.c_str(), "rb"), ENOENT);
    EXPECT_EQ(file, nullptr);

    file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(fopen_s(&file, nullptr, "r"), EINVAL);
    EXPECT_EQ(file, nullptr);
    file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(fopen_s(&file, existing_.c_str(), nullptr), EINVAL);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(fopen_s(nullptr, existing_.c_str(), "r"), EINVAL);
}

TEST_F(Files, SopenSOpensOrReportsWhyNot) {
    int fd = 7;
    ASSERT_EQ(_sopen_s(&fd, existing_.c_str(), _O_RDONLY, _SH_DENYNO, 0), 0);
    ASSERT_GE(fd, 0);
    char text[32] = {};
    // "content" and its newline make 8 bytes. The zeroed buffer supplies the terminator that the
    // string comparison needs.
    EXPECT_EQ(read(fd, text, sizeof text), 8);
    EXPECT_STREQ(text, "content\n");
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // no child process inherits it
    close(fd);

    // An empty path is a name that is not found, while a null path is an invalid argument. Asking
    // for write-only and read-write together is invalid as well.
    const struct {
        const char* path;
        int oflag;
        int shflag;
        errno_t result;
    } cases[] = {
        {missing_.c_str(), _O_RDONLY, _SH_DENYNO, ENOENT},
        {"", _O_RDONLY, _SH_DENYNO, ENOENT},
        {nullptr, _O_RDONLY, _SH_DENYNO, EINVAL},
        {existing_.c_str(), _O_RDONLY, 0x10, EINVAL},  // a share mode Linux cannot keep
        {existing_.c_str(), _O_WRONLY | _O_RDWR, _SH_DENYNO, EINVAL},
        {existing_.c_str(), _O_RDONLY | 0x0010, _SH_DENYNO, EINVAL},  // a hint not kept here
        {existing_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYNO, EEXIST},
    };
    for (const auto& c : cases) {
        // Reset on each round, so the -1 expected below comes from this call and not from the one
        // before.
        fd = 7;
        EXPECT_EQ(_sopen_s(&fd, c.path, c.oflag, c.shflag, _S_IREAD | _S_IWRITE), c.result)
            << (c.path ? c.path : "(null)") << " " << c.oflag << " " << c.shflag;
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(_sopen_s(nullptr, existing_.c_str(), _O_RDONLY, _SH_DENYNO, 0), EINVAL);
}

TEST_F(Files, SopenSCreatesWritableOrReadOnly) {
    // The mask is process-wide, so the old one is kept to be put back after the loop. 022 removes
    // write permission for group and others, which makes the expected modes independent of the
    // caller's mask.
    const mode_t mask = umask(022);
    const std::pair<int, mode_t> cases[] = {{_S_IREAD | _S_IWRITE, 0644}, {_S_IREAD, 0444}};
    for (const auto& [pmode, mode] : cases) {
        // Each permission value gets its own file name, because _O_EXCL refuses a file that
        // already exists.
        const std::string path = (dir_.path() / ("made" + std::to_string(pmode))).string();
        int fd = -1;
        ASSERT_EQ(_sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                           _SH_DENYNO, pmode),
                  0);
        // Permissions are checked on opening, so the descriptor that created a 0444 file can still
        // write to it.
        EXPECT_EQ(write(fd, "x", 1), 1);
        close(fd);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << pmode;
        EXPECT_EQ(st.st_size, 1);
    }
    umask(mask);
}

TEST_F(Files, SopenSModes) {
    const std::string path = (dir_.path() / "written.txt").string();
    // The steps build on one file: "one", "onetwo", then "Onetwo", as writing without append
    // starts at offset 0. Truncation leaves "new", and the last append makes "newer".
    const std::pair<int, const char*> steps[] = {
        {_O_WRONLY | _O_CREAT | _O_TRUNC, "one"},
        {_O_WRONLY | _O_APPEND | _O_TEXT, "two"},
        {_O_RDWR | _O_NOINHERIT, "O"},
        {_O_WRONLY | _O_APPEND | _O_CREAT | _O_TRUNC, "new"},
        {_O_WRONLY | _O_APPEND, "er"},
    };
    for (const auto& [oflag, text] : steps) {
        int fd = -1;
        ASSERT_EQ(_sopen_s(&fd, path.c_str(), oflag, _SH_DENYNO, _S_IREAD | _S_IWRITE), 0) << oflag;
        EXPECT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        close(fd);
        // Checked midway because the next step truncates the file and would hide a wrong
        // overwrite.
        if (oflag == (_O_RDWR | _O_NOINHERIT)) {
            std::ifstream in(path);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Onetwo");
        }
    }
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
}

// Both ways of opening refuse a link anywhere in the path.
TEST_F(Files, OpeningNeverFollowsALink) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "real");
    std::ofstream(dir_.path() / "real" / "inner.txt") << "inner\n";
    fs::create_symlink(existing_, dir_.path() / "file-link.txt");
    fs::create_symlink(dir_.path() / "real", dir_.path() / "dir-link");
    // A ".." through a real directory is allowed. A link is refused both as the last name and as a
    // directory on the way.
    const std::pair<fs::path, errno_t> cases[] = {
        {dir_.path() / "real" / "inner.txt", 0},
        {dir_.path() / "real" / ".." / "existing.txt", 0},
        {dir_.path() / "file-link.txt", ELOOP},
        {dir_.path() / "dir-link" / "inner.txt", ELOOP},
    };
    for (const auto& [path, result] : cases) {
        FILE* file = nullptr;
        EXPECT_EQ(fopen_s(&file, path.c_str(), "r"), result) << path;
        EXPECT_EQ(file != nullptr, result == 0) << path;
        if (file) std::fclose(file);
        int fd = -1;
        EXPECT_EQ(_sopen_s(&fd, path.c_str(), _O_RDONLY, _SH_DENYNO, 0), result) << path;
        EXPECT_EQ(fd >= 0, result == 0) << path;
        if (fd >= 0) close(fd);
    }
}

TEST_F(Files, FopenSModes) {
    const std::string path = (dir_.path() / "written.txt").string();
    // The file grows from "one" to "onetwo" and "onetwo3"; "r+" then overwrites the first letter
    // without truncating.
    const std::pair<const char*, const char*> steps[] = {
        {"w", "one"}, {"a", "two"}, {"ab", "3"}, {"r+", "O"}};
    for (const auto& [mode, text] : steps) {
        FILE* file = nullptr;
        ASSERT_EQ(fopen_s(&file, path.c_str(), mode), 0) << mode;
        EXPECT_GE(std::fputs(text, file), 0) << mode;
        std::fclose(file);
    }
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Onetwo3");
    FILE* file = nullptr;
    EXPECT_EQ(fopen_s(&file, path.c_str(), "q"), EINVAL);
    // "x" demands a new file, and the steps above have already made this one.
    EXPECT_EQ(fopen_s(&file, path.c_str(), "wx"), EEXIST);
    EXPECT_EQ(file, nullptr);
}

TEST(SprintfS, WritesWhatFitsAndNothingOfWhatDoesNot) {
    const struct {
        size_t size;
        int result;
        const char* text;
    } cases[] = {
        {64, 11, "value 42 ok"},
        {12, 11, "value 42 ok"},  // exactly room for the NUL
        {11, -1, ""},             // one short: nothing at all, not a cut-off text
        {1, -1, ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // With no NUL in the filling, an empty string afterwards shows that the call itself wrote
        // the terminator.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(sprintf_s(buffer, c.size, "value %d %s", 42, "ok"), c.result) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
    }
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // With size 0 there is no room even for a NUL, so the buffer must stay untouched.
    EXPECT_EQ(sprintf_s(buffer, 0, "%d", 1), -1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(sprintf_s(nullptr, 10, "%d", 1), -1);
}

}  // namespace
