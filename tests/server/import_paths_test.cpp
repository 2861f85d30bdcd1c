// --python-path and --venv: the folders checked at start and handed to the extension.
#include "config/import_paths.h"
#include "support/temp_dir.h"
#include "platform/host_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quoril::server {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree: a plain folder, a virtual environment for the Python version built
// against, one for python2.7, a folder with ':' in its name and a regular file.
class ImportPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = temp_.path();
        fs::create_directories(base_ / "lib");
        fs::create_directories(base_ / "venv" / "lib" / ("python" QUORIL_PYTHON_VERSION) /
                               "site-packages");
        fs::create_directories(base_ / "old-venv" / "lib" / "python2.7" / "site-packages");
        fs::create_directories(base_ / "a:b");
        std::ofstream(base_ / "file") << "x";
    }
    std::string at(const char* relative) const { return (base_ / relative).string(); }

    test::TempDir temp_;
    fs::path base_;
};

TEST_F(ImportPathsTest, FoldersAreMadeAbsoluteInOrder) {
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion; a fatal failure would otherwise return early and leave later tests in this
    // folder.
    fs::current_path(base_);
    ImportPaths paths;
    std::string error;
    const bool ok = resolveImportPaths({"lib", at("venv")}, "venv", paths, error);
    fs::current_path(before);
    ASSERT_TRUE(ok) << error;
    // The results are real paths, so the expected ones start from the canonical base: the
    // temporary folder may itself be reached through a link.
    const std::string real = fs::canonical(base_).string();
    EXPECT_EQ(paths.folders, (std::vector<std::string>{real + "/lib", real + "/venv"}));
    EXPECT_EQ(paths.sitePackages, real + "/venv/lib/python" QUORIL_PYTHON_VERSION "/site-packages");
}

TEST_F(ImportPathsTest, WhatIsNoUsableFolderIsRefusedByName) {
    struct Case {
        std::vector<std::string> pythonPath;
        std::string venv;
        // Compared in full: the option, the value as given, then the reason. For --venv the reason
        // names the site-packages folder looked for, which old-venv lacks because it holds only
        // python2.7.
        std::string error;
    } cases[] = {
        {{at("lib"), at("missing")},
         "",
         "--python-path " + at("missing") + ": " + at("missing") + " is not a folder"},
        {{at("file")}, "", "--python-path " + at("file") + ": " + at("file") + " is not a folder"},
        {{at("a:b")},
         "",
         "--python-path " + at("a:b") +
             ": a folder whose path holds ':' cannot "
             "be used"},
        {{},
         at("old-venv"),
         "--venv " + at("old-venv") + ": " + at("old-venv") +
             "/lib/python" QUORIL_PYTHON_VERSION "/site-packages is not a folder (not a virtual "
             "environment of Python " QUORIL_PYTHON_VERSION "?)"},
        {{},
         at("missing"),
         "--venv " + at("missing") + ": " + at("missing") +
             "/lib/python" QUORIL_PYTHON_VERSION "/site-packages is not a folder (not a virtual "
             "environment of Python " QUORIL_PYTHON_VERSION "?)"},
    };
    for (const Case& c : cases) {
        ImportPaths paths;
        std::string error;
        EXPECT_FALSE(resolveImportPaths(c.pythonPath, c.venv, paths, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ImportPathsTest, EnvironmentHoldsExactlyWhatWasGiven) {
    ::setenv(host_settings::kPythonPath, "/inherited", 1);
    ::setenv(host_settings::kSitePackages, "/inherited", 1);
    // The folders are joined with ':', which is why a folder with a colon in its path is refused
    // earlier; the blank in "/b c" needs no quoting.
    exportImportPaths(ImportPaths{{"/a", "/b c"}, "/v/site-packages"});
    EXPECT_STREQ(std::getenv(host_settings::kPythonPath), "/a:/b c");
    EXPECT_STREQ(std::getenv(host_settings::kSitePackages), "/v/site-packages");
    // Empty paths must remove both variables, not set them to empty text, so that nothing set
    // before lingers in the environment.
    exportImportPaths(ImportPaths());
    EXPECT_EQ(std::getenv(host_settings::kPythonPath), nullptr);
    EXPECT_EQ(std::getenv(host_settings::kSitePackages), nullptr);
}

}  // namespace
}  // namespace quoril::server
