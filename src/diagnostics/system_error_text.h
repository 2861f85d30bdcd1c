// Windows error codes as the system's message texts.
#pragma once

#include "platform/win32.h"

#include <string>

namespace quoril {

// The system's text for the code, unchanged (its closing line break included); empty for a
// code the system does not know. Never throws.
std::string systemErrorText(DWORD code);

// systemErrorText(GetLastError()); call it right after the call that failed.
std::string lastErrorText();

}  // namespace quoril
