// The ISAPI extension, loaded with dlopen and driven through its three exports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "isapi.h"

namespace quoril::server {

class Extension {
  public:
    // RTLD_NOW | RTLD_GLOBAL: the interpreter's C extension modules find libpython's symbols in
    // the global scope. Returns null and sets error when the library or an export is missing.
    static std::unique_ptr<Extension> load(const std::string& path, std::string& error);

    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    // GetExtensionVersion; the description is lpszExtensionDesc.
    bool start(std::string& description);
    DWORD handle(EXTENSION_CONTROL_BLOCK* ecb) const {
        if (onRequest_) onRequest_();
        return proc_(ecb);
    }
    // Called before each HttpExtensionProc, on the calling thread.
    void onRequest(std::function<void()> count) { onRequest_ = std::move(count); }
    bool terminate();

    const std::string& path() const { return path_; }

  private:
    Extension() = default;

    // The library is never unloaded: an embedded interpreter's modules cannot be unmapped safely,
    // and the process ends soon after TerminateExtension anyway.
    void* library_ = nullptr;
    PFN_GETEXTENSIONVERSION version_ = nullptr;
    PFN_HTTPEXTENSIONPROC proc_ = nullptr;
    PFN_TERMINATEEXTENSION terminate_ = nullptr;
    std::string path_;
    bool started_ = false;
    std::function<void()> onRequest_;
};

}  // namespace quoril::server
