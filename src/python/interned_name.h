// A name the code looks up on every request (an attribute, a dictionary key), made once.
#pragma once

#include "platform/immortal.h"
#include "python/py_object_ptr.h"
#include "python/python.h"

namespace quoril {

// The interned str of a fixed name, made on first use and kept for the life of the
// interpreter: a lookup under it skips making, interning and dropping a str of its own. Never
// dropped, not even at exit, where the interpreter may already be gone. Declare one per name,
// static; use only while holding the interpreter lock (which also guards the first use).
class InternedName {
  public:
    explicit InternedName(const char* text) : text_(text) {}
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;

    // Borrowed; null with the exception set when it cannot be made (it is tried again later).
    PyObject* get() {
        PyObjectPtr& object = *object_;
        if (!object) {
            object = PyObjectPtr(PyUnicode_InternFromString(text_));
        }
        return object.get();
    }

  private:
    const char* text_;
    platform::Immortal<PyObjectPtr> object_;
};

}  // namespace quoril
