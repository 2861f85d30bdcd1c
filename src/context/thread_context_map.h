// The per-thread registry through which code that is handed no request finds the one its
// thread is serving.
#pragma once

#include "platform/win32.h"

#include <map>
#include <memory>
#include <string>

namespace quoril {

class HttpContext;

// Name to the (not owned) context registered under it; one map per thread, in one TLS slot.
using ThreadContextMap = std::map<std::string, HttpContext*>;

// The key under which a request's context registers itself.
extern const char* const kContextKey;  // "HttpContext"

// The thread-local slot holding each thread's map, allocated at process attach.
extern DWORD registrySlot;

// The calling thread's map. Threads that got no attach notification (started before the
// library was loaded, or whose map could not be allocated) get one made on demand when
// create is true; such a map is freed when the thread ends. Returns null when there is none.
ThreadContextMap* threadContextMap(bool create);

// The context registered for the calling thread, or null. Never changes the map.
HttpContext* currentContext();

// For the thread notifications: give the calling thread an empty map (nothing happens when
// it has one or none can be allocated), and free the calling thread's map, however it was
// made, clearing its slot.
void attachThreadContextMap();
void freeThreadContextMap();

// Every map is made and freed by these two, kept in an object of their own
// (thread_context_map_memory.cpp) so that a test program can count the maps alive through the
// linker (--wrap). newThreadContextMap returns null only when mayThrow is false and no memory
// is left; deleteThreadContextMap is given a map, never null.
std::unique_ptr<ThreadContextMap> newThreadContextMap(bool mayThrow);
void deleteThreadContextMap(std::unique_ptr<ThreadContextMap> map);

}  // namespace quoril

// Library and thread notifications: create and free the per-thread maps.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
