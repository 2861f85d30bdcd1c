// Event-log writers: one shared Logger per event source name.
#pragma once

#include "platform/win32.h"

#include <memory>
#include <string>

namespace quoril {

class Logger {
  public:
    // Registers the event source (the handle may be null; events then go nowhere).
    explicit Logger(const std::string& sourceName);
    // Deregisters the event source.
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // One error event carrying the message up to its first NUL. Never throws.
    void reportError(const std::string& message) const;

    HANDLE eventSource;
};

// The process's one Logger for the name, made (and its source registered) on first use.
// Safe from any thread; never returns an empty pointer.
std::shared_ptr<Logger> getLogger(const std::string& name);

// The event source under which quoril writes every entry.
extern const char* const kEventSource;  // "quoril"

// One error event under kEventSource. Never throws.
void logError(const std::string& text) noexcept;

}  // namespace quoril
