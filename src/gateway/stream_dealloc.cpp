#include "gateway/stream_dealloc.h"

namespace quoril {

namespace {

// Holds the interpreter lock for one scope (nests when the thread already holds it).
class GilScope {
  public:
    GilScope() : state_(PyGILState_Ensure()) {}
    ~GilScope() { PyGILState_Release(state_); }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace

void streamDealloc(PyObject* object) {
    GilScope gil;
    PyObject_Free(object);
}

}  // namespace quoril
