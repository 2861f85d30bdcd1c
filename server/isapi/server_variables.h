// The server variables of one request, as IIS names and forms them, and the GetServerVariable
// buffer contract.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_field.h"
#include "isapi.h"

namespace quoril::server {

// What the variables are made from, captured when the request is dispatched.
struct RequestFacts {
    std::string method;
    std::string target;      // as received
    std::string version;     // "HTTP/1.1"
    std::string urlPath;     // decoded
    std::string scriptName;  // the start of urlPath that selected the script
    std::string scriptPath;
    std::string query;
    std::uint64_t contentLength = 0;
    std::vector<HeaderField> headers;  // in order received
    std::string rawHeaders;            // the header lines as received, each ending in CRLF
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;
    bool https = false;  // over TLS, or a trusted proxy's X-Forwarded-Proto
    bool tls = false;    // over TLS here
    std::vector<std::pair<std::string, std::string>> tlsVariables;  // HTTPS_*, CERT_*
};

// "User-Agent" -> "HTTP_USER_AGENT".
std::string cgiHeaderName(std::string_view headerName);

// The host part of a Host header value ("example.org:8080" -> "example.org", "[::1]:80" ->
// "[::1]").
std::string hostWithoutPort(std::string_view host);

class ServerVariables {
  public:
    // Keeps the facts; the values are worked out once, here, and found without a copy.
    explicit ServerVariables(RequestFacts&& facts);
    explicit ServerVariables(const RequestFacts& facts) : ServerVariables(RequestFacts(facts)) {}

    // Null for a name the server does not know. Names are matched without regard to case;
    // HTTP_<NAME> finds the header whose name, dashes read as underscores, is NAME.
    const std::string* find(std::string_view name) const;

    const RequestFacts& facts() const { return facts_; }

  private:
    // One HTTP_* variable: the first field of its name, and the values of its repeats joined.
    struct HeaderVariable {
        std::size_t field;  // index in facts_.headers
        bool repeated;      // then joined holds the value
        std::string joined;
        std::size_t name = 0;  // where its name (after HTTP_) starts in allHttp_
    };
    const std::string* findHeader(std::string_view name) const;
    // The value of the fixed variable at entry of the table of fixed names.
    const std::string* fixedValue(std::size_t entry) const;
    // A name that is none of the fixed ones: a header's, the session's, or unknown.
    const std::string* findOther(std::string_view name) const;

    RequestFacts facts_;
    std::vector<HeaderVariable> headers_;
    std::size_t contentType_;  // index in facts_.headers, or none
    std::string allHttp_;
    std::string contentLength_;
    std::string remotePort_;
    std::string serverName_;
    std::string serverPort_;
};

// GetServerVariable's buffer contract for a found (value) or unknown (null) variable: copies the
// value and its NUL when *size allows and sets *size to the bytes written; a buffer too small gets
// nothing, FALSE and the needed size (NUL included); an unknown name gets FALSE with *size
// unchanged.
inline BOOL copyVariable(const std::string* value, LPVOID buffer, LPDWORD size) {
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
