/* python3.11 as an embedder runs it: linked to Debian's shared libpython3.11, the library
 * quoril's extension loads, instead of /usr/bin/python3.11, whose interpreter is a separate,
 * statically linked and differently optimised build (compile and execution run faster there).
 * bench/compare builds this and runs bench/floor.py under it for the floor of the same build. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
