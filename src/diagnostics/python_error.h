// The text of the pending Python exception.
#pragma once

#include <string>

namespace quoril {

// Class name and ":", a blank and the message, "\r\n" and the traceback lines; each part only
// when it could be made. Clears the pending exception; leaves none pending. Needs the
// interpreter lock. Never throws.
std::string formatPythonError();

}  // namespace quoril
