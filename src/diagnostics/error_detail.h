// Who is shown the whole text of the extension's error responses (message, traceback, source
// lines, paths). Everyone else gets the status line and a reference that the event-log entry
// carries too, so that an administrator finds the text a user reports.
#pragma once

#include <string>
#include <string_view>

namespace quoril {

enum class ErrorDetail {
    Local,  // clients on this machine (loopback addresses); the default
    All,
    None,
};

// The setting's text as the server hands it over: "local", "all" or "none". No text is the
// default; any other text shows nothing, since a setting that cannot be read must not reveal.
ErrorDetail errorDetailFrom(const char* text);
// The process's setting, from the environment variable the server sets before it loads the
// extension; read once.
ErrorDetail errorDetailSetting();

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8, in any textual form; nothing else (an empty
// address, a unix-socket peer's, is not known to be local).
bool isLoopbackAddress(std::string_view address);
// Whether a client at remoteAddress (REMOTE_ADDR) is shown the whole text under the setting.
bool showsErrorDetail(ErrorDetail setting, std::string_view remoteAddress);

// A reference no client can guess: 16 hex digits from the system's random source (unique in
// the process, though guessable, where that source fails).
std::string newErrorReference();
// The body a client is sent in place of the text: the status line and the reference.
std::string withheldErrorBody(const std::string& statusLine, const std::string& reference);
// The event-log entry that goes with it: the reference, then the whole text.
std::string referencedErrorText(const std::string& text, const std::string& reference);

}  // namespace quoril
