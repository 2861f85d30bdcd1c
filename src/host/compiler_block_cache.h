// Where the compiler's arena blocks come from.
#pragma once

namespace quoril {

// Makes the interpreter's raw allocations keep a few freed blocks of the size the parser and
// compiler take their arenas in, for the next compile. Call before the interpreter starts.
void installCompilerBlockCache();

}  // namespace quoril
