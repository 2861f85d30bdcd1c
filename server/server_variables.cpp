/*
 * Turns the facts of one request into a table of CGI and ISAPI server variables, then answers
 * lookups from it. The constructor fills the table once, headers first and fixed names after.
 * find() looks a name up regardless of ASCII case, and copyVariable() copies a result into a
 * caller's buffer or reports the size needed when it does not fit.
 */
#include "server_variables.h"

#include "ascii.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quoril::server {

const char* const kServerSoftware = "quoril-server/" QUORIL_VERSION;

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string cgiHeaderName(std::string_view headerName) {
    std::string name = "HTTP_" + upper(headerName);
    // Starts past the "HTTP_" prefix: X-User becomes HTTP_X_USER.
    for (std::size_t i = 5; i < name.size(); ++i) {
        if (name[i] == '-') name[i] = '_';
    }
    return name;
}

// Brackets keep the colons of an IPv6 address apart from the port's: [::1]:8080 gives [::1], while
// localhost:8080 gives localhost. A bracket that is never closed, or a plain name without a colon,
// comes back whole.
std::string hostWithoutPort(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

ServerVariables::ServerVariables(const RequestFacts& f) {
    std::string contentType;
    std::string host;
    // Header variables: one per distinct name, repeated fields joined. Content-Length and
    // Content-Type are CONTENT_LENGTH and CONTENT_TYPE, as in CGI. A name with an underscore
    // would read as its dashed twin (X_User vs X-User), so such fields stay in ALL_RAW only.
    std::vector<std::pair<std::string, std::string>> merged;  // CGI name, value
    for (const HeaderField& h : f.headers) {
        if (iequals(h.name, "Content-Type")) {
            contentType = h.value;
            continue;
        }
        if (iequals(h.name, "Content-Length")) continue;
        // The first non-empty Host supplies SERVER_NAME; the field still goes on to HTTP_HOST.
        if (iequals(h.name, "Host") && host.empty()) host = h.value;
        if (h.name.find('_') != std::string::npos) continue;
        std::string name = cgiHeaderName(h.name);
        bool joined = false;
        for (auto& entry : merged) {
            if (entry.first == name) {
                // Cookie pairs are separated by semicolons, so a=1 and b=2 join as a=1; b=2, where
                // two Accept fields join with a comma.
                entry.second.append(iequals(h.name, "Cookie") ? "; " : ", ").append(h.value);
                joined = true;
                break;
            }
        }
        if (!joined) merged.emplace_back(std::move(name), h.value);
    }
    std::string allHttp;
    for (auto& [name, value] : merged) {
        allHttp.append(name).append(":").append(value).append("\n");
        values_.emplace(name, value);
    }

    values_["ALL_HTTP"] = std::move(allHttp);
    values_["ALL_RAW"] = f.rawHeaders;
    values_["CONTENT_LENGTH"] = std::to_string(f.contentLength);
    values_["CONTENT_TYPE"] = contentType;
    values_["GATEWAY_INTERFACE"] = "CGI/1.1";
    values_["HTTPS"] = f.https ? "on" : "off";
    values_["SERVER_PORT_SECURE"] = f.tls ? "1" : "0";
    // Written after HTTPS and SERVER_PORT_SECURE, so an entry of the same name replaces those,
    // while the assignments below replace any entry that shares their names.
    for (const auto& [name, value] : f.tlsVariables) values_[name] = value;
    values_["LOCAL_ADDR"] = f.localAddress;
    values_["PATH_INFO"] = f.urlPath;
    values_["PATH_TRANSLATED"] = f.scriptPath;
    values_["QUERY_STRING"] = f.query;
    values_["REMOTE_ADDR"] = f.remoteAddress;
    values_["REMOTE_HOST"] = f.remoteAddress;
    values_["REMOTE_PORT"] = std::to_string(f.remotePort);
    values_["REQUEST_METHOD"] = f.method;
    values_["SCRIPT_NAME"] = f.scriptName;
    values_["SCRIPT_TRANSLATED"] = f.scriptPath;
    values_["SERVER_NAME"] = host.empty() ? f.localAddress : hostWithoutPort(host);
    values_["SERVER_PORT"] = std::to_string(f.localPort);
    values_["SERVER_PROTOCOL"] = f.version;
    values_["SERVER_SOFTWARE"] = kServerSoftware;
    values_["UNENCODED_URL"] = f.target;
    values_["URL"] = f.urlPath;
}

bool ServerVariables::UpperLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(asciiUpper(a[i]));
        const auto y = static_cast<unsigned char>(asciiUpper(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

const std::string* ServerVariables::find(std::string_view name) const {
    auto it = values_.find(name);
    // Null means an unknown name; a known variable without a value, such as CONTENT_TYPE when the
    // request sent none, gives a pointer to an empty string.
    return it == values_.end() ? nullptr : &it->second;
}

// On entry *size is the buffer's capacity, on return the bytes needed with the NUL: GET needs 4,
// so a capacity of 3 or a null buffer fails with *size set to 4. A null value, or one too long for
// a DWORD, fails and leaves *size as it was.
BOOL copyVariable(const std::string* value, LPVOID buffer, LPDWORD size) {
    if (value == nullptr || size == nullptr) return FALSE;
    const std::size_t needed = value->size() + 1;
    if (needed > 0xFFFFFFFFu) return FALSE;
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return FALSE;
    }
    std::memcpy(buffer, value->data(), value->size());
    static_cast<char*>(buffer)[value->size()] = '\0';
    *size = static_cast<DWORD>(needed);
    return TRUE;
}

}  // namespace quoril::server
