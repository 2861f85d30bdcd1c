// Where the interpreter gets its large blocks (object arenas, frame-stack chunks) from.
#pragma once

namespace quoril {

// Makes the interpreter take its arenas through a small cache of freed ones. Call before the
// interpreter starts.
void installPythonArenaCache();

}  // namespace quoril
