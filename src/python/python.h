// Every translation unit that touches the interpreter includes Python through this header,
// so that '#' argument formats take Py_ssize_t lengths everywhere.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
