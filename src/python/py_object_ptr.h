// A shared owning handle of one Python object reference.
#pragma once

#include "python/interpreter_gate.h"
#include "python/python.h"

#include <utility>

namespace quoril {

// Takes over a new reference (or null); copies share the object, each holding a reference of
// its own, and the last copy to go drops the last of them. The handle is the object's own
// reference count and nothing besides (no allocation, no atomics), which is not atomic: make,
// copy and drop handles only while holding the interpreter lock. A move hands the reference
// over without touching the count. Once the interpreter's gate is closed, references are left
// to the interpreter's end instead of being dropped.
class PyObjectPtr {
  public:
    PyObjectPtr() = default;
    explicit PyObjectPtr(PyObject* newReference) noexcept : ptr_(newReference) {}
    PyObjectPtr(const PyObjectPtr& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    PyObjectPtr(PyObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // The old reference is dropped last: its object's destruction may run code that reaches
    // this handle, which by then already holds the new one.
    PyObjectPtr& operator=(const PyObjectPtr& other) noexcept {
        PyObjectPtr(other).swap(*this);
        return *this;
    }
    PyObjectPtr& operator=(PyObjectPtr&& other) noexcept {
        PyObjectPtr(std::move(other)).swap(*this);
        return *this;
    }
    ~PyObjectPtr() { release(std::exchange(ptr_, nullptr)); }

    // Takes a further reference to a borrowed object.
    static PyObjectPtr borrowed(PyObject* object) {
        Py_XINCREF(object);
        return PyObjectPtr(object);
    }

    PyObject* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() noexcept { release(std::exchange(ptr_, nullptr)); }
    void swap(PyObjectPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

    // Hands out a new reference for a caller that will own it (the handle keeps its own).
    PyObject* newReference() const {
        Py_XINCREF(ptr_);
        return ptr_;
    }

  private:
    static void release(PyObject* object) noexcept {
        if (object != nullptr && interpreterOpen()) {
            Py_DECREF(object);
        }
    }

    PyObject* ptr_ = nullptr;
};

}  // namespace quoril
