// Thread notifications for the attached module, delivered by threads the layer starts.
#pragma once

#include "platform/module.h"

#ifndef _WIN32

namespace platform {

// Which module a thread announced itself to, so that it takes its leave of the same one.
struct ThreadNotification {
    DllMainProc dllMain = nullptr;
    HINSTANCE instance = nullptr;
};

// Delivers DLL_THREAD_ATTACH on the calling thread if a module is attached; returns whom it
// told (nothing when no module is attached).
ThreadNotification deliverThreadAttach();

// Delivers DLL_THREAD_DETACH to the module the thread attached to, even when that module has
// been detached since, so that each attach has its detach.
void deliverThreadDetach(const ThreadNotification& notification);

}  // namespace platform

#endif  // !_WIN32
