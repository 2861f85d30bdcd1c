#include "gateway/stream_dealloc.h"

#include "python/interpreter_gate.h"

namespace quoril {

void streamDealloc(PyObject* object) {
    // Nests when the caller holds the lock. Once the interpreter is stopped it is not taken,
    // and the memory is still freed: only a holder of the lock can have dropped the stream.
    InterpreterHold gil;
    PyObject_Free(object);
}

}  // namespace quoril
