/*
 * Runs a SourceWatcher on real files in a temporary folder and checks which writes count as a
 * source change and when that change is due. The time is handed to readEvents(), so settling is
 * tested without waiting for it. After events are read, dueAt() tells whether and when a change is
 * due, and takeChange() gives its path and leaves nothing pending. moduleFolder(), which picks the
 * folder to watch for a Python module, is tested at the end.
 */
#include "garden/source_watcher.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quoril::server {
namespace {

namespace fs = std::filesystem;
using Clock = SourceWatcher::Clock;
using std::chrono::milliseconds;

class SourceWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = temp_.path();
        for (const char* folder : {"app/pkg", "app/.git", "app/__pycache__", "app/venv", "lib"})
            fs::create_directories(base_ / folder);
        // This file is what marks a folder as a virtual environment in Python. It is written
        // before the watcher is made, so the folder is one from the start.
        std::ofstream(base_ / "app" / "venv" / "pyvenv.cfg") << "home = /usr/bin\n";
        std::string error;
        // Only app is watched, with the folders below it; lib stays outside, as a place to prepare
        // folders that are then moved in.
        watcher_ = SourceWatcher::create({{(base_ / "app").string(), true}}, error);
        ASSERT_TRUE(watcher_) << error;
    }
    void write(const char* relative) { std::ofstream(base_ / relative) << "x = 1\n"; }
    // What the watcher makes of the writes, read at now.
    std::string changeAfter(Clock::time_point now) {
        // Takes the change at once, without waiting until it is due, so that the next case starts
        // with nothing pending. An empty string means no change.
        watcher_->readEvents(now);
        return watcher_->dueAt() ? watcher_->takeChange() : std::string();
    }

    // Declared first and so destroyed last: the folder outlives the watcher on it.
    test::TempDir temp_;
    fs::path base_;
    std::unique_ptr<SourceWatcher> watcher_;
};

TEST_F(SourceWatcherTest, SourcesOfWatchedFoldersOnly) {
    struct Case {
        const char* written;
        bool change;
    } cases[] = {
        {"app/main.py", true},       {"app/pkg/models.py", true},
        {"app/notes.txt", false},    {"app/main.pyc", false},
        {"app/.git/hook.py", false}, {"app/__pycache__/main.py", false},
        {"app/venv/site.py", false}, {"lib/other.py", false},
        {"app/main.py.swp", false},
    };
    const auto now = Clock::now();
    for (const Case& c : cases) {
        write(c.written);
        const std::string change = changeAfter(now);
        EXPECT_EQ(!change.empty(), c.change) << c.written;
        if (c.change) {
            EXPECT_EQ(change, (base_ / c.written).string());
        }
    }
    // A folder made after the start is watched too, and so is a folder moved in.
    fs::create_directories(base_ / "app" / "newpkg");
    // This read comes before the write so that the watcher knows the new folder by then; a folder
    // without sources is no change.
    EXPECT_EQ(changeAfter(now), "");
    write("app/newpkg/mod.py");
    EXPECT_EQ(changeAfter(now), (base_ / "app/newpkg/mod.py").string());
    fs::create_directories(base_ / "lib" / "moved");
    fs::rename(base_ / "lib" / "moved", base_ / "app" / "moved");
    EXPECT_EQ(changeAfter(now), "");
    write("app/moved/m.py");
    EXPECT_EQ(changeAfter(now), (base_ / "app/moved/m.py").string());
    // A package moved in with its sources already written is a change itself.
    fs::create_directories(base_ / "lib" / "pkg2" / "sub");
    write("lib/pkg2/sub/mod.py");
    fs::rename(base_ / "lib" / "pkg2", base_ / "app" / "pkg2");
    EXPECT_EQ(changeAfter(now), (base_ / "app/pkg2/sub/mod.py").string());
    // Writing the file again shows that the inner folder is now watched, and was not just searched
    // once when it came in.
    write("app/pkg2/sub/mod.py");
    EXPECT_EQ(changeAfter(now), (base_ / "app/pkg2/sub/mod.py").string());
}

// Writes in a row make one change, due once they settle, or at the latest a while after the first.
TEST_F(SourceWatcherTest, SettlesBeforeItReports) {
    const auto start = Clock::now();
    EXPECT_FALSE(watcher_->dueAt());
    write("app/a.py");
    watcher_->readEvents(start);
    EXPECT_EQ(watcher_->dueAt(), start + SourceWatcher::kSettle);
    write("app/b.py");
    watcher_->readEvents(start + milliseconds(200));
    EXPECT_EQ(watcher_->dueAt(), start + milliseconds(200) + SourceWatcher::kSettle);
    // The last of these writes is at 2800 ms. Each would put the due time off again, but the limit
    // counts from the first write, at start.
    for (int ms = 400; ms < 3000; ms += 200) {
        write("app/b.py");
        watcher_->readEvents(start + milliseconds(ms));
    }
    EXPECT_EQ(watcher_->dueAt(), start + SourceWatcher::kLongest);
    // The path reported is that of the first write, though b.py was written later and more often.
    EXPECT_EQ(watcher_->takeChange(), (base_ / "app/a.py").string());
    EXPECT_FALSE(watcher_->dueAt());
}

// Only the part before the first dot is looked for, folder by folder. The package one/shop wins
// over two/shop.py because its folder is listed earlier, and is watched with all below it. For the
// single file blog.py it is the folder around it, without those below. A module found nowhere
// gives an empty path.
TEST(ModuleFolder, FoundAsPythonFindsTheFirstName) {
    const test::TempDir temp;
    const fs::path& base = temp.path();
    fs::create_directories(base / "one" / "shop");
    fs::create_directories(base / "two");
    std::ofstream(base / "two" / "shop.py") << "";
    std::ofstream(base / "two" / "blog.py") << "";
    const std::vector<std::string> folders{(base / "one").string(), (base / "two").string()};
    SourceWatcher::Folder shop = moduleFolder("shop.wsgi", folders);
    EXPECT_EQ(shop.path, (base / "one" / "shop").string());
    EXPECT_TRUE(shop.below);
    SourceWatcher::Folder blog = moduleFolder("blog", folders);
    EXPECT_EQ(blog.path, (base / "two").string());
    EXPECT_FALSE(blog.below);
    EXPECT_TRUE(moduleFolder("missing.mod", folders).path.empty());
}

}  // namespace
}  // namespace quoril::server
