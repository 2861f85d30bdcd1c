/*
 * Writes error events to the Windows event log through loggers kept one per source name. logError
 * fetches the shared logger for kEventSource from getLogger, which creates it under registryLock
 * on first use, and then reports the text. The lock covers only the lookup and creation;
 * ReportEventA runs after it is released, on the handle the logger opened in its constructor.
 */
#include "diagnostics/logger.h"

#include <exception>
#include <map>

namespace quoril {

const char* const kEventSource = "quoril";

namespace {

class CriticalSection {
  public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }

    // A CRITICAL_SECTION must not be copied or moved once initialized.
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

  private:
    CRITICAL_SECTION section_;
};

class SectionGuard {
  public:
    explicit SectionGuard(CriticalSection& section) : section_(section) { section_.enter(); }
    ~SectionGuard() { section_.leave(); }

    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

  private:
    CriticalSection& section_;
};

// The registry: the map first, then its lock, so that at unload the lock goes first and then
// the map, whose loggers deregister their sources.
std::map<std::string, std::shared_ptr<Logger>> registryLoggers;
CriticalSection registryLock;

}  // namespace

Logger::Logger(const std::string& sourceName)
    : eventSource(RegisterEventSourceA(nullptr, sourceName.c_str())) {}

Logger::~Logger() {
    if (eventSource != nullptr) DeregisterEventSource(eventSource);
}

void Logger::reportError(const std::string& message) const {
    if (eventSource == nullptr) return;
    LPCSTR strings[1] = {message.c_str()};
    ReportEventA(eventSource, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

std::shared_ptr<Logger> getLogger(const std::string& name) {
    SectionGuard guard(registryLock);
    // operator[] inserts an empty pointer for a new name; if make_shared then throws, that entry
    // stays empty and the next call tries again.
    std::shared_ptr<Logger>& entry = registryLoggers[name];
    if (!entry) entry = std::make_shared<Logger>(name);
    return entry;
}

void logError(const std::string& text) noexcept {
    try {
        getLogger(kEventSource)->reportError(text);
    } catch (const std::exception&) {
        // Nowhere left to report it.
    }
}

}  // namespace quoril
