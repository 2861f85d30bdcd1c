// A temporary directory of script files, removed with everything in it.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace quoril::test {

class ScriptDir {
  public:
    ScriptDir() : path_(dir_.path().string()) {
        // Readable by every user, for the test that loads as an unprivileged one.
        std::filesystem::permissions(
            path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
    }

    // Writes the file (bytes as given) and returns its full path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path(name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& root() const { return path_; }

  private:
    TempDir dir_;
    std::string path_;
};

}  // namespace quoril::test
