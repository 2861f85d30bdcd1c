// The event log: every event goes to syslog (to standard error where no syslog daemon listens on
// /dev/log, as in a container) and, when QUORIL_EVENT_LOG names a file, is appended to it as one
// JSON object per line.
#include "platform/handle_table.h"
#include "platform/host_settings.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace platform {
namespace {

class EventSource final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::eventSource;

    explicit EventSource(std::string name) : KernelObject(kKind), name(std::move(name)) {}

    const std::string name;
};

struct EventType {
    const char* name;
    int priority;
};

bool eventType(WORD type, EventType* result) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            *result = {"error", LOG_ERR};
            return true;
        case EVENTLOG_WARNING_TYPE:
            *result = {"warning", LOG_WARNING};
            return true;
        case EVENTLOG_INFORMATION_TYPE:
            *result = {"information", LOG_INFO};
            return true;
        case EVENTLOG_SUCCESS:
            *result = {"success", LOG_NOTICE};
            return true;
        default:
            return false;
    }
}

// Length of the well-formed UTF-8 sequence at text[0..size), or 0 if there is none.
size_t utf8SequenceLength(const unsigned char* text, size_t size) {
    const unsigned char lead = text[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (size < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return length;
}

// Appends text as the inside of a JSON string. Bytes that are not well-formed UTF-8 stand for
// the code points of the same value (latin-1), so the result is always valid UTF-8.
void appendJsonText(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(bytes + i, size - i);
        if (length != 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
}

// The current time as ISO-8601 UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z.
std::string utcTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char seconds[32];
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03dZ", seconds, static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

std::string jsonLine(const std::string& source, const char* type, const std::string& message) {
    std::string line = "{\"time\": \"" + utcTimestamp() + "\", \"source\": \"";
    appendJsonText(line, source);
    line += "\", \"type\": \"";
    line += type;
    line += "\", \"message\": \"";
    appendJsonText(line, message);
    line += "\"}\n";
    return line;
}

DWORD openErrorCode(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WRITE_FAULT;
    }
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Appends the line with one write(2) on an O_APPEND descriptor, so that lines written at the
// same time by other threads or processes never interleave with it. Returns 0 or the error.
DWORD appendLine(const char* path, const std::string& line) {
    FileDescriptor file(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (file.get() < 0) return openErrorCode(errno);
    ssize_t written;
    do {
        written = write(file.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    if (written != static_cast<ssize_t>(line.size())) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

// Without a syslog socket syslog() drops the event; standard error keeps it (one write per event).
void logToSystem(int priority, const std::string& source, const std::string& message) {
    if (access("/dev/log", W_OK) == 0) {
        syslog(LOG_USER | priority, "%s: %s", source.c_str(), message.c_str());
        return;
    }
    const std::string line = source + ": " + message + "\n";
    ssize_t written;
    do {
        written = write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace
}  // namespace platform

using platform::EventSource;

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    // Only the local computer's log exists here.
    if (!lpSourceName || (lpUNCServerName && *lpUNCServerName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ULONG_PTR handle = platform::insertNew<EventSource>(lpSourceName);
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return platform::toHandle(handle);
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    if (!platform::removeObject(platform::handleValue(hEventLog),
                                platform::kindMask(EventSource::kKind))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD /*wCategory*/, DWORD /*dwEventID*/,
                         PSID /*lpUserSid*/, WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings,
                         LPVOID lpRawData) {
    std::shared_ptr<EventSource> source =
        platform::findObjectAs<EventSource>(platform::handleValue(hEventLog));
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::EventType type;
    if (!platform::eventType(wType, &type) || (wNumStrings > 0 && !lpStrings) ||
        (dwDataSize > 0 && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (!lpStrings[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // The raw data is not kept: neither sink has a place for it.
    try {
        std::string message;
        for (WORD i = 0; i < wNumStrings; ++i) {
            if (i > 0) message += '\n';
            message += lpStrings[i];
        }
        platform::logToSystem(type.priority, source->name, message);

        const char* path = std::getenv(quoril::host_settings::kEventLog);
        if (path && *path) {
            const DWORD error =
                platform::appendLine(path, platform::jsonLine(source->name, type.name, message));
            if (error != ERROR_SUCCESS) {
                SetLastError(error);
                return FALSE;
            }
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
