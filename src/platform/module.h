// How the platform layer delivers library notifications to the module's DllMain on systems
// without a Windows loader. On Windows the loader does this itself and this header is empty.
#pragma once

#include "platform/win32.h"

#ifndef _WIN32

typedef BOOL(WINAPI* DllMainProc)(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace platform {

// Records the module's notification routine and delivers DLL_PROCESS_ATTACH to it on the
// calling thread. From then on every thread started with CreateThread gets DLL_THREAD_ATTACH
// before its routine runs and DLL_THREAD_DETACH after it returns. Returns the routine's result.
BOOL attachModule(DllMainProc dllMain);

// Delivers DLL_PROCESS_DETACH on the calling thread and forgets the routine.
void detachModule();

}  // namespace platform

#endif  // !_WIN32
