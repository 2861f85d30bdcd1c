#include "gateway/source_lines.h"

#include "gateway/imported_module.h"
#include "platform/immortal.h"
#include "python/interned_name.h"
#include "python/py_object_ptr.h"
#include "python/python.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quoril {

namespace {

// The module from sys.modules when it is there, else imported.
PyObjectPtr moduleNamed(InternedName& name) {
    PyObject* key = name.get();
    PyObjectPtr module(key != nullptr ? importedModule(key) : nullptr);
    if (module || PyErr_Occurred()) {
        return module;
    }
    return PyObjectPtr(PyImport_Import(key));
}

// The text split after each "\n", as linecache reads a file (str.splitlines would also split at
// form feeds and other separators the tokenizer does not count as line ends).
PyObjectPtr linesOf(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    PyObjectPtr lines(data != nullptr ? PyList_New(0) : nullptr);
    if (!lines) {
        return PyObjectPtr();
    }
    Py_ssize_t start = 0;
    while (start < size) {
        Py_ssize_t end = start;
        while (end < size && data[end] != '\n') {
            ++end;
        }
        const Py_ssize_t length = end < size ? end + 1 - start : end - start;
        PyObjectPtr line(PyUnicode_DecodeUTF8(data + start, length, nullptr));
        if (!line || PyList_Append(lines.get(), line.get()) != 0) {
            return PyObjectPtr();
        }
        start += length;
    }
    return lines;
}

// What each module's source was last registered as: under which name, from which bytes, and
// the entry made for it with a copy of its lines. Guarded by the mutex; calls come with the
// interpreter lock held. No Python code may run while the mutex is held (no lookup in the cache,
// no reference dropped): code that gives the interpreter lock up meanwhile (a __del__ of an
// object the script hung on the lines) would let another thread take it and then wait here.
struct Registration {
    std::string name;
    std::string source;
    PyObjectPtr key;
    PyObjectPtr entry;
    PyObjectPtr lines;  // a tuple of the entry's lines as they were made
};

struct RegisteredNames {
    std::mutex guard;
    std::map<std::string, Registration> byModule;
};

RegisteredNames& registeredNames() {
    static platform::Immortal<RegisteredNames> names;
    return *names;
}

// Whether the cache still holds, under the same name, the entry made from the same bytes, its
// lines untouched: then registering again would only put back what is there.
bool stillRegistered(PyObject* cache, const std::string& moduleName, const std::string& source,
                     const std::string& scriptName) {
    PyObjectPtr key;
    PyObjectPtr entry;
    PyObjectPtr made;
    {
        RegisteredNames& names = registeredNames();
        const std::lock_guard<std::mutex> guard(names.guard);
        const auto found = names.byModule.find(moduleName);
        if (found == names.byModule.end()) {
            return false;
        }
        const Registration& last = found->second;
        if (!last.entry || last.name != scriptName || last.source != source) {
            return false;
        }
        key = last.key;
        entry = last.entry;
        made = last.lines;
    }
    PyObject* current = PyDict_GetItemWithError(cache, key.get());
    if (current != entry.get()) {
        PyErr_Clear();
        return false;
    }
    PyObject* lines = PyTuple_GET_ITEM(current, 2);
    const Py_ssize_t count = PyTuple_GET_SIZE(made.get());
    if (!PyList_CheckExact(lines) || PyList_GET_SIZE(lines) != count) {
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyList_GET_ITEM(lines, i) != PyTuple_GET_ITEM(made.get(), i)) {
            return false;
        }
    }
    return true;
}

// Records the registration; returns the name the module's source was registered under before,
// now that it is name; empty when it was none or the same.
std::string recordRegistration(const std::string& moduleName, const std::string& source,
                               const std::string& scriptName, PyObjectPtr key, PyObjectPtr entry,
                               PyObjectPtr lines) {
    std::string replaced;
    {
        RegisteredNames& names = registeredNames();
        const std::lock_guard<std::mutex> guard(names.guard);
        Registration& last = names.byModule[moduleName];
        if (last.name != scriptName) {
            replaced = last.name;
        }
        last.name = scriptName;
        last.source = source;
        // The earlier objects come out here and go once the mutex is free.
        last.key.swap(key);
        last.entry.swap(entry);
        last.lines.swap(lines);
    }
    return replaced;
}

PyObjectPtr fileName(const std::string& name) {
    return PyObjectPtr(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Whether the source reads as plain UTF-8 with "\n" line ends: no byte-order mark, no carriage
// return, no "coding" in its first two lines (where a declaration of its encoding would be).
bool plainUtf8(const std::string& source) {
    if (source.compare(0, 3, "\xEF\xBB\xBF") == 0 || source.find('\r') != std::string::npos) {
        return false;
    }
    const std::size_t first = source.find('\n');
    const std::size_t second = first == std::string::npos ? first : source.find('\n', first + 1);
    return std::string_view(source).substr(0, second).find("coding") == std::string_view::npos;
}

// The source as text, decoded as the import system decodes it (importlib.util.decode_source:
// the declared encoding, universal newlines). Plain UTF-8 is decoded here directly, which gives
// the same text without a call into Python code on every request.
PyObjectPtr sourceText(const std::string& source) {
    if (plainUtf8(source)) {
        PyObjectPtr text(
            PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), nullptr));
        if (text) {
            return text;
        }
        PyErr_Clear();  // decode_source gives the failure below
    }
    static InternedName utilName("importlib.util");
    const PyObjectPtr util = moduleNamed(utilName);
    const PyObjectPtr bytes(
        util ? PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()))
             : nullptr);
    return PyObjectPtr(bytes ? PyObject_CallMethod(util.get(), "decode_source", "O", bytes.get())
                             : nullptr);
}

bool registerLines(const std::string& moduleName, const std::string& source,
                   const std::string& scriptName) {
    static InternedName linecacheName("linecache");
    static InternedName cacheName("cache");
    const PyObjectPtr linecache = moduleNamed(linecacheName);
    if (!linecache) {
        return false;
    }
    PyObject* cacheKey = cacheName.get();
    const PyObjectPtr cache(cacheKey != nullptr ? PyObject_GetAttr(linecache.get(), cacheKey)
                                                : nullptr);
    if (!cache || !PyDict_Check(cache.get())) {
        return false;
    }
    // The same script run again: its entry is still the one made last time.
    if (stillRegistered(cache.get(), moduleName, source, scriptName)) {
        return true;
    }
    const PyObjectPtr text = sourceText(source);
    if (!text || !PyUnicode_Check(text.get())) {
        return false;
    }
    const PyObjectPtr lines = linesOf(text.get());
    const PyObjectPtr name = fileName(scriptName);
    if (!lines || !name) {
        return false;
    }
    // (size, modification time, lines, full name): no time, so checkcache leaves it alone.
    const PyObjectPtr entry(Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None,
                                          lines.get(), name.get()));
    PyObjectPtr snapshot(entry ? PyList_AsTuple(lines.get()) : nullptr);
    if (!snapshot || PyDict_SetItem(cache.get(), name.get(), entry.get()) != 0) {
        return false;
    }
    // Every URL below a script names it anew (/app.py/users/7): one entry per module, or the
    // cache would grow with every distinct URL. Frames compiled under an earlier name still find
    // their lines through the module's loader, from the file.
    const std::string replaced =
        recordRegistration(moduleName, source, scriptName, name, entry, std::move(snapshot));
    if (!replaced.empty()) {
        const PyObjectPtr old = fileName(replaced);
        if (!old || (PyDict_DelItem(cache.get(), old.get()) != 0 &&
                     !PyErr_ExceptionMatches(PyExc_KeyError))) {
            return false;
        }
        PyErr_Clear();
    }
    return true;
}

}  // namespace

void registerSourceLines(const std::string& moduleName, const std::string& source,
                         const std::string& scriptName) {
    if (!registerLines(moduleName, source, scriptName)) {
        PyErr_Clear();
    }
}

}  // namespace quoril
