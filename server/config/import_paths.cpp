/*
 * Resolves the import folders to absolute paths, then publishes them as environment variables.
 * resolveImportPaths must succeed before exportImportPaths is called, because the export joins the
 * folders without checking them again.
 */
#include "config/import_paths.h"

#include "host_settings.h"

#include <cstdlib>
#include <filesystem>

namespace quoril::server {

namespace {

bool existingFolder(const std::string& option, const std::string& given,
                    const std::filesystem::path& folder, std::string& resolved,
                    std::string& error) {
    std::error_code ec;
    // canonical fails on a path that doesn't exist and follows symbolic links, so what is handed
    // on no longer depends on the working directory.
    const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) {
        error = option + " " + given + ": " + folder.string() + " is not a folder";
        return false;
    }
    resolved = canonical.string();
    // Tested on the resolved path, since a link with a harmless name can lead to a folder whose
    // path holds the separator.
    if (resolved.find(host_settings::kPathSeparator) != std::string::npos) {
        error = option + " " + given + ": a folder whose path holds '" +
                host_settings::kPathSeparator + "' cannot be used";
        return false;
    }
    return true;
}

}  // namespace

bool resolveImportPaths(const std::vector<std::string>& pythonPath, const std::string& venv,
                        ImportPaths& paths, std::string& error) {
    // Drops earlier results. On failure paths may be partly filled, so use it only after true.
    paths = ImportPaths();
    for (const std::string& folder : pythonPath) {
        std::string resolved;
        if (!existingFolder("--python-path", folder, folder, resolved, error)) return false;
        paths.folders.push_back(std::move(resolved));
    }
    if (!venv.empty()) {
        // The version is joined to "python" as a string literal: with "3.11", a venv of /srv/env
        // gives /srv/env/lib/python3.11/site-packages. An environment made for another Python
        // version lacks that folder and is refused.
        const std::filesystem::path sitePackages = std::filesystem::path(venv) / "lib" /
                                                   ("python" QUORIL_PYTHON_VERSION) /
                                                   "site-packages";
        if (!existingFolder("--venv", venv, sitePackages, paths.sitePackages, error)) {
            error += " (not a virtual environment of Python " QUORIL_PYTHON_VERSION "?)";
            return false;
        }
    }
    return true;
}

void exportImportPaths(const ImportPaths& paths) {
    std::string joined;
    for (const std::string& folder : paths.folders) {
        if (!joined.empty()) joined += host_settings::kPathSeparator;
        joined += folder;
    }
    // Only the command line decides: a value inherited from the caller's environment goes.
    auto put = [](const char* name, const std::string& value) {
        // setenv and unsetenv change the environment of the whole process, so this has to run
        // while no other thread is reading it.
        if (value.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value.c_str(), 1);
        }
    };
    put(host_settings::kPythonPath, joined);
    put(host_settings::kSitePackages, paths.sitePackages);
}

}  // namespace quoril::server
