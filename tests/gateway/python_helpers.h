// Running snippets of Python against the objects under test, and reading what they leave.
#pragma once

#include "python/py_object_ptr.h"

#include <string>
#include <vector>

namespace quoril::test {

// A fresh globals dictionary with the builtins in it.
PyObjectPtr newNamespace();

// Runs statements in ns. Returns "" when they complete, otherwise the exception they
// raised as "<type name>: <str(value)>" (and clears it).
std::string runPython(const std::string& code, PyObject* ns);

// repr() of an expression's value in ns, or "<type name>: <str(value)>" when it raises.
std::string reprOf(const std::string& expression, PyObject* ns);

// The text of a pending exception as runPython reports it; clears it. "" when none.
std::string takeException();

// Messages of the events written to the QUORIL_EVENT_LOG file since the last clear.
std::vector<std::string> eventMessages();
void clearEvents();

}  // namespace quoril::test
