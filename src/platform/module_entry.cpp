// Linked only into the shared object that defines DllMain: its load and unload become the
// process notifications a Windows loader would send.
#include "platform/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

__attribute__((constructor)) void onLoad() { platform::attachModule(&DllMain); }

__attribute__((destructor)) void onUnload() { platform::detachModule(); }

}  // namespace
