// The age past which a run that computes stops counting against a completion port's value: two
// of the interpreter's 5 ms switch intervals, far above a usual request's time. Each reading of
// a thread's processor time is a system call, so only looks make them, and only for runs past
// that age. In an object of its own, so that a test program can link another bound in its place
// (--wrap).
#include "platform/completion_port.h"

namespace platform {

std::chrono::nanoseconds longRunBound() { return std::chrono::milliseconds(10); }

}  // namespace platform
