// Lets tests make a CryptoAPI call fail, to show how its callers handle the failure.
#pragma once

#include "platform/win32.h"

#ifndef _WIN32

namespace platform {

// The next call of the named CryptoAPI function (for instance "CryptCreateHash") on the
// calling thread fails with error, without doing anything else. Other threads are unaffected.
void failNextCryptoCall(const char* functionName, DWORD error);

}  // namespace platform

#endif  // !_WIN32
