// The deallocation function shared by the two stream types.
#pragma once

#include "python/python.h"

namespace quoril {

// Frees the object's memory under the interpreter lock, taken here so that it is safe whether
// or not the caller holds it. Releases nothing else: a stream owns nothing.
void streamDealloc(PyObject* object);

}  // namespace quoril
