// Whole requests through the extension's exports: scripts in a temporary directory, the host
// double as the server, and the event log read back from its file.
#pragma once

#include "gateway/script_dir.h"
#include "platform/isapi.h"
#include "support/host_double.h"

#include <chrono>
#include <string>
#include <vector>

namespace quoril::test {

// Generous: a request that is not done by then is never going to be.
constexpr std::chrono::seconds kRequestLimit{60};

// Points QUORIL_EVENT_LOG at a fresh file of this process's own; call before anything logs.
void useOwnEventLog();
// The messages of the events written since the last clear, in order.
std::vector<std::string> eventMessages();
void clearEvents();

// Scripts the double for a GET of the script at path, named name in the URL, from a loopback
// client.
void scriptRequest(HostDouble& host, const std::string& path, const std::string& name);

// Hands the request to HttpExtensionProc and returns its answer.
inline DWORD postRequest(HostDouble& host) { return HttpExtensionProc(host.ecb()); }

// The header text's value of the first header whose name equals name in any letter case, and
// how many headers have that name.
std::size_t headerCount(const std::string& headerText, const std::string& name);
std::string headerValue(const std::string& headerText, const std::string& name);

}  // namespace quoril::test
