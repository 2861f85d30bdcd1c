// A shared owning handle of one Python object reference.
#pragma once

#include "python/interpreter_gate.h"
#include "python/python.h"

#include <memory>

namespace quoril {

// Takes over a new reference (or null); copies share it, and the last copy to go drops it.
// The counts of the handle itself are atomic, the Python reference count is not: make, copy
// and drop handles only while holding the interpreter lock. If the handle cannot be made,
// the reference handed to it is dropped before the failure propagates. Once the interpreter's
// gate is closed, references are left to the interpreter's end instead of being dropped.
class PyObjectPtr {
  public:
    PyObjectPtr() = default;
    explicit PyObjectPtr(PyObject* newReference)
        : ptr_(newReference, [](PyObject* object) {
              if (interpreterOpen()) Py_XDECREF(object);
          }) {}

    // Takes a further reference to a borrowed object.
    static PyObjectPtr borrowed(PyObject* object) {
        Py_XINCREF(object);
        return PyObjectPtr(object);
    }

    PyObject* get() const { return ptr_.get(); }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() { ptr_.reset(); }

    // Hands out a new reference for a caller that will own it (the handle keeps its own).
    PyObject* newReference() const {
        Py_XINCREF(ptr_.get());
        return ptr_.get();
    }

  private:
    std::shared_ptr<PyObject> ptr_;
};

}  // namespace quoril
