/*
 * Checks which paths openBeneath opens below a directory descriptor, against a real tree of files
 * and symbolic links. A root directory and a sibling called outside are built in a temporary
 * directory, with links that stay in the root and links that leave it. Each path is then opened
 * relative to the root, and either the known file is read through the descriptor or errno must be
 * set.
 */
#include "http/beneath_open.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quoril::server {
namespace {

namespace fs = std::filesystem;

TEST(OpenBeneath, FollowsLinksThatStayAndRefusesEveryWayOut) {
    const test::TempDir temp;
    const fs::path& base = temp.path();
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "root" / "sub" / "page.txt") << "inside";
    std::ofstream(base / "outside" / "secret.py") << "SECRET";
    fs::create_symlink("sub/page.txt", base / "root" / "near.txt");
    fs::create_symlink(base / "root" / "sub", base / "root" / "absolute-in");
    fs::create_symlink("../outside/secret.py", base / "root" / "leak.py");
    fs::create_symlink(base / "outside", base / "root" / "out");
    fs::create_symlink("/proc/self/cwd", base / "root" / "magic");
    // O_PATH gives a descriptor that only marks the place in the tree, which is enough to resolve
    // paths from it.
    UniqueFd root(::open((base / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);

    const std::pair<const char*, bool> cases[] = {
        {"sub/page.txt", true},
        {"near.txt", true},
        {"sub/../sub/page.txt", true},
        {"absolute-in/page.txt", false},  // an absolute link leaves by its form
        {"leak.py", false},
        {"out/secret.py", false},
        {"../outside/secret.py", false},
        {"/etc/passwd", false},
        {"magic", false},
        {"", false},
    };
    for (auto& [path, opens] : cases) {
        // Cleared for each path, since a value left by an earlier refusal would satisfy the check
        // below.
        errno = 0;
        UniqueFd fd = openBeneath(root.get(), path, O_RDONLY);
        EXPECT_EQ(static_cast<bool>(fd), opens) << path << " errno " << errno;
        if (fd) {
            // Zero-filled and larger than the six bytes of "inside", so the text is terminated for
            // the string comparison.
            char text[16] = {};
            EXPECT_EQ(::read(fd.get(), text, sizeof text), 6) << path;
            EXPECT_STREQ(text, "inside") << path;
        } else {
            EXPECT_NE(errno, 0) << path;
        }
    }
}

}  // namespace
}  // namespace quoril::server
