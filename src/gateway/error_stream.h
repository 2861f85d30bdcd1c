// wsgi.errors: every string written becomes one error event of the source "quoril".
#pragma once

#include "python/python.h"

namespace quoril {

struct ErrorStream {
    PyObject_HEAD
};

// "quoril.ErrorStream": no constructor from Python, not subclassable; readied at start-up.
extern PyTypeObject errorStreamType;

// A new stream (new reference, or null with an exception set).
PyObject* newErrorStream();

}  // namespace quoril
