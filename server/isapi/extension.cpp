/*
 * Loads an ISAPI extension library and drives its entry points in order: load resolves them, start
 * negotiates the version, terminate shuts the extension down. started_ ties the last two together.
 */
#include "isapi/extension.h"

#include <dlfcn.h>

#include <cstring>

namespace quoril::server {

std::unique_ptr<Extension> Extension::load(const std::string& path, std::string& error) {
    std::unique_ptr<Extension> ext(new Extension());
    ext->path_ = path;
    // RTLD_NOW makes an unresolved function fail here instead of during a request; RTLD_GLOBAL
    // offers the library's symbols to objects loaded later.
    ext->library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (ext->library_ == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + path);
        return nullptr;
    }
    auto symbol = [&](const char* name) {
        ::dlerror();
        void* address = ::dlsym(ext->library_, name);
        // All three lookups run before the check, so error names the last missing export.
        if (address == nullptr) error = path + " does not export " + name;
        return address;
    };
    // POSIX guarantees that object pointers from dlsym convert to function pointers.
    ext->version_ = reinterpret_cast<PFN_GETEXTENSIONVERSION>(symbol("GetExtensionVersion"));
    ext->proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(symbol("HttpExtensionProc"));
    ext->terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(symbol("TerminateExtension"));
    if (!ext->version_ || !ext->proc_ || !ext->terminate_) return nullptr;
    return ext;
}

bool Extension::start(std::string& description) {
    HSE_VERSION_INFO info;
    std::memset(&info, 0, sizeof info);
    BOOL ok = version_(&info);
    // The extension fills this array and may leave no terminator.
    info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    description = info.lpszExtensionDesc;
    started_ = ok != FALSE;
    return started_;
}

bool Extension::terminate() {
    // Without a successful start, or on a second call, there is nothing to end and the answer is
    // true.
    if (!started_) return true;
    started_ = false;
    return terminate_(HSE_TERM_MUST_UNLOAD) != FALSE;
}

}  // namespace quoril::server
