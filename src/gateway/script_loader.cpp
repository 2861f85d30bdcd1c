#include "gateway/script_loader.h"

#include "diagnostics/http_exception.h"
#include "diagnostics/md5_digest.h"
#include "diagnostics/python_error.h"
#include "gateway/module_execution.h"
#include "gateway/module_lock.h"
#include "gateway/source_lines.h"
#include "platform/crt.h"
#include "python/py_object_ptr.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quoril {

namespace {

void testAccess(const std::string& scriptPath, const std::string& scriptName) {
    const errno_t result = _access_s(scriptPath.c_str(), 4);
    if (result == 0) {
        return;
    }
    const std::string message = "An error occurred accessing resource (" + scriptName +
                                "). Error number (" + std::to_string(result) + ").";
    if (result == EACCES) {
        throw HttpException(401, "UNAUTHORIZED", message);
    }
    if (result == ENOENT) {
        throw HttpException(404, "NOT FOUND", message);
    }
    throw HttpException(500, kServerErrorText, message);
}

// What the thread's read room starts at and grows by at least; what of it a thread keeps after
// a larger script.
constexpr std::size_t kReadBlock = 16384;
constexpr std::size_t kKeptRoom = 256 * 1024;

[[noreturn]] void failOpen(const std::string& scriptName, int error) {
    throw HttpException(
        500, kServerErrorText,
        "Unable to open file(" + scriptName + "). Error number(" + std::to_string(error) + ").");
}

// Closes the descriptor it holds.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads the rest of a file that cannot be read at an offset (a pipe, say) to its end, where its
// pieces' short reads do not end it, into room after used; the count read in all.
std::size_t readToEnd(int descriptor, std::string& room, std::size_t used,
                      const std::string& scriptName) {
    for (;;) {
        if (used == room.size()) {
            room.resize(room.size() + std::max(room.size(), kReadBlock));
        }
        const ssize_t count = ::read(descriptor, &room[used], room.size() - used);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failOpen(scriptName, errno != 0 ? errno : EIO);
        }
        if (count == 0) {
            return used;
        }
        used += static_cast<std::size_t>(count);
    }
}

// The whole file; it is closed before this returns. A read that fails (the path names a
// directory, say) is refused like a failed open rather than run as an empty script.
std::string readSource(const std::string& scriptPath, const std::string& scriptName) {
    // A descriptor, not a stream: making a stream of one asks for the descriptor's flags, a
    // system call that buys nothing here.
    int opened = -1;
    const errno_t result = _sopen_s(&opened, scriptPath.c_str(), _O_RDONLY, _SH_DENYNO, 0);
    if (result != 0) {
        failOpen(scriptName, result);
    }
    const Descriptor file(opened);
    const int descriptor = file.get();
    // Into the thread's room, without asking the file's size first: a file read at an offset
    // (a regular one, or one of /proc that reports no size) has ended where a read gives less
    // than asked. One that cannot be read so (ESPIPE) is read on to its end.
    thread_local std::string room;
    if (room.size() < kReadBlock) {
        room.resize(kReadBlock);
    }
    std::size_t used = 0;
    for (;;) {
        const std::size_t asked = room.size() - used;
        const ssize_t count = ::pread(descriptor, &room[used], asked, static_cast<off_t>(used));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ESPIPE && used == 0) {
                used = readToEnd(descriptor, room, 0, scriptName);
                break;
            }
            failOpen(scriptName, errno != 0 ? errno : EIO);
        }
        used += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < asked) {
            break;
        }
        room.resize(room.size() * 2);  // it filled the room: the file may go on
    }
    std::string source(room.data(), used);
    if (room.size() > kKeptRoom) {
        std::string().swap(room);
    }
    return source;
}

[[noreturn]] void failParse() {
    const std::string text = formatPythonError();
    throw HttpException(500, kServerErrorText,
                        text.empty() ? std::string("Unexpected error occurred parsing input file.")
                                     : "\r\n" + text);
}

[[noreturn]] void failCompile() {
    const std::string text = formatPythonError();
    throw HttpException(
        500, kServerErrorText,
        text.empty() ? std::string("An unknown exception occurred compiling the Python script.")
                     : text);
}

// Parse step: the syntax tree, or null with the exception set. The C-string parser would
// stop at a NUL byte and run only the part before it, so such source is refused here.
PyObjectPtr parseSource(const std::string& source, const std::string& scriptName) {
    if (std::memchr(source.data(), '\0', source.size()) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
        return PyObjectPtr();
    }
    PyCompilerFlags flags;
    flags.cf_flags = PyCF_ONLY_AST;
    flags.cf_feature_version = PY_MINOR_VERSION;
    return PyObjectPtr(
        Py_CompileStringExFlags(source.c_str(), scriptName.c_str(), Py_file_input, &flags, -1));
}

// Compile step: the code object for the tree, or null with the exception set.
PyObjectPtr compileTree(const PyObjectPtr& tree, const std::string& scriptName) {
    PyObjectPtr builtins(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return PyObjectPtr();
    }
    PyObjectPtr compile(PyObject_GetAttrString(builtins.get(), "compile"));
    PyObjectPtr fileName(PyUnicode_DecodeFSDefaultAndSize(
        scriptName.data(), static_cast<Py_ssize_t>(scriptName.size())));
    if (!compile || !fileName) {
        return PyObjectPtr();
    }
    return PyObjectPtr(
        PyObject_CallFunction(compile.get(), "OOs", tree.get(), fileName.get(), "exec"));
}

// Source to code object. Compiling in one step takes half the time of parse-then-compile, so
// that is tried first; only when it fails are the two steps taken to tell which one it was.
PyObjectPtr compileSource(const std::string& source, const std::string& scriptName) {
    if (std::memchr(source.data(), '\0', source.size()) == nullptr) {
        PyCompilerFlags flags;
        flags.cf_flags = 0;
        flags.cf_feature_version = PY_MINOR_VERSION;
        PyObjectPtr code(
            Py_CompileStringExFlags(source.c_str(), scriptName.c_str(), Py_file_input, &flags, -1));
        if (code) {
            return code;
        }
        PyErr_Clear();
    }
    PyObjectPtr tree = parseSource(source, scriptName);
    if (!tree) {
        failParse();
    }
    PyObjectPtr code = compileTree(tree, scriptName);
    if (!code) {
        failCompile();
    }
    return code;
}

std::string moduleName(const std::string& scriptPath) {
    try {
        Md5Digest digest;
        digest.update(scriptPath);
        return digest.hexDigest();
    } catch (const std::runtime_error& error) {
        throw HttpException(500, kServerErrorText, error.what());
    }
}

// Executes the compiled script as its module; under the module's lock, so that no request
// sees a module another request's execution has half rebound. Returns the module, or its
// attribute when one is named (fetched under the same lock).
PyObject* executeScript(const std::string& scriptPath, const std::string& scriptName,
                        const char* attribute) {
    testAccess(scriptPath, scriptName);
    const std::string source = readSource(scriptPath, scriptName);
    PyObjectPtr code = compileSource(source, scriptName);
    const std::string name = moduleName(scriptPath);

    const ModuleLock lock(name);
    registerSourceLines(name, source, scriptName);
    // __file__ is the file, so a script finds what lies beside it; the code keeps the URL
    // path as its file name, so no server path reaches a client through a traceback.
    PyObjectPtr module(execCodeModule(name, code.get(), scriptPath));
    if (!module) {
        throw HttpException(500, kServerErrorText, formatPythonError());
    }
    if (attribute == nullptr) {
        return module.newReference();
    }
    PyObject* value = PyObject_GetAttrString(module.get(), attribute);
    if (value == nullptr) {
        throw HttpException(500, kServerErrorText, formatPythonError());
    }
    return value;
}

}  // namespace

PyObject* loadScriptModule(const std::string& scriptPath, const std::string& scriptName) {
    return executeScript(scriptPath, scriptName, nullptr);
}

PyObject* loadScriptApplication(const std::string& scriptPath, const std::string& scriptName) {
    return executeScript(scriptPath, scriptName, "application");
}

}  // namespace quoril
