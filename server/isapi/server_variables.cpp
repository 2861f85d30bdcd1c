#include "isapi/server_variables.h"

#include "http/ascii.h"
#include "http/response_framing.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace quoril::server {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string cgiHeaderName(std::string_view headerName) {
    std::string name = "HTTP_" + upper(headerName);
    for (std::size_t i = 5; i < name.size(); ++i) {
        if (name[i] == '-') name[i] = '_';
    }
    return name;
}

std::string hostWithoutPort(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

namespace {

enum class Fixed {
    AllHttp,
    AllRaw,
    ContentLength,
    ContentType,
    GatewayInterface,
    Https,
    LocalAddr,
    PathInfo,
    PathTranslated,
    QueryString,
    RemoteAddr,
    RemoteHost,
    RemotePort,
    RequestMethod,
    ScriptName,
    ScriptTranslated,
    ServerName,
    ServerPort,
    ServerPortSecure,
    ServerProtocol,
    ServerSoftware,
    UnencodedUrl,
    Url,
};

constexpr std::pair<std::string_view, Fixed> kFixed[] = {
    {"URL", Fixed::Url},
    {"HTTPS", Fixed::Https},
    {"ALL_RAW", Fixed::AllRaw},
    {"ALL_HTTP", Fixed::AllHttp},
    {"PATH_INFO", Fixed::PathInfo},
    {"LOCAL_ADDR", Fixed::LocalAddr},
    {"REMOTE_ADDR", Fixed::RemoteAddr},
    {"REMOTE_HOST", Fixed::RemoteHost},
    {"REMOTE_PORT", Fixed::RemotePort},
    {"SCRIPT_NAME", Fixed::ScriptName},
    {"SERVER_NAME", Fixed::ServerName},
    {"SERVER_PORT", Fixed::ServerPort},
    {"CONTENT_TYPE", Fixed::ContentType},
    {"QUERY_STRING", Fixed::QueryString},
    {"UNENCODED_URL", Fixed::UnencodedUrl},
    {"CONTENT_LENGTH", Fixed::ContentLength},
    {"REQUEST_METHOD", Fixed::RequestMethod},
    {"PATH_TRANSLATED", Fixed::PathTranslated},
    {"SERVER_PROTOCOL", Fixed::ServerProtocol},
    {"SERVER_SOFTWARE", Fixed::ServerSoftware},
    {"GATEWAY_INTERFACE", Fixed::GatewayInterface},
    {"SCRIPT_TRANSLATED", Fixed::ScriptTranslated},
    {"SERVER_PORT_SECURE", Fixed::ServerPortSecure},
};
constexpr std::size_t kFixedCount = sizeof kFixed / sizeof kFixed[0];
constexpr std::size_t kShortestFixed = 3;
constexpr std::size_t kLongestFixed = 18;

constexpr char upperOf(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A query names its fixed variable by its length and three of its letters, whatever their case:
// one slot of a table, then one comparison, instead of a comparison per name.
constexpr std::size_t kSlots = 32;
// Clearing bit 5 folds a letter's cases together and leaves the names' other bytes (the
// underscore) as they are; what it does to a query's other bytes only picks a slot, which the
// comparison then checks.
constexpr std::size_t folded(char c) { return static_cast<unsigned char>(c) & 0xDFu; }
constexpr std::size_t slotOf(std::string_view name) {
    const std::size_t n = name.size();
    return (2 * n + 9 * folded(name[0]) + 8 * folded(name[1]) + 3 * folded(name[n - 2])) % kSlots;
}

constexpr std::size_t kEmptySlot = kFixedCount;
struct SlotTable {
    std::size_t entry[kSlots];
    bool perfect;
};
constexpr SlotTable makeSlotTable() {
    SlotTable table{};
    table.perfect = true;
    for (std::size_t& e : table.entry) e = kEmptySlot;
    for (std::size_t i = 0; i < kFixedCount; ++i) {
        const std::string_view name = kFixed[i].first;
        if (name.size() < kShortestFixed || name.size() > kLongestFixed) table.perfect = false;
        std::size_t& e = table.entry[slotOf(name)];
        if (e != kEmptySlot) table.perfect = false;
        e = i;
    }
    return table;
}
constexpr SlotTable kSlotTable = makeSlotTable();
static_assert(kSlotTable.perfect, "each fixed name has a slot of its own (change slotOf if not)");

// name (any case) is upper, which is in upper case and of the same length. Names nearly always
// come in upper case: one comparison of the bytes finds those.
bool sameUpper(std::string_view upper, const char* name) {
    if (std::memcmp(upper.data(), name, upper.size()) == 0) return true;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        if (upperOf(name[i]) != upper[i]) return false;
    }
    return true;
}

// Whether the bytes at a and b are the same, for 2 to 24 of them: a few whole words, overlapping
// where the length is no multiple of one, and no call.
template <std::size_t W>
bool sameWordAt(const char* a, const char* b, std::size_t at) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + at, W);
    std::memcpy(&y, b + at, W);
    return x == y;
}
bool sameShortBytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8)
        return sameWordAt<8>(a, b, 0) && sameWordAt<8>(a, b, n - 8) &&
               (n <= 16 || sameWordAt<8>(a, b, 8));
    if (n >= 4) return sameWordAt<4>(a, b, 0) && sameWordAt<4>(a, b, n - 4);
    return sameWordAt<2>(a, b, 0) && sameWordAt<2>(a, b, n - 2);
}
static_assert(kShortestFixed >= 2 && kLongestFixed <= 24, "fixed names fit sameShortBytes");

// sameUpper for a fixed name.
bool sameFixedUpper(std::string_view upper, const char* name) {
    if (sameShortBytes(upper.data(), name, upper.size())) return true;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        if (upperOf(name[i]) != upper[i]) return false;
    }
    return true;
}

const std::string kNone;
const std::string kGateway = "CGI/1.1";
const std::string kOn = "on";
const std::string kOff = "off";
const std::string kOne = "1";
const std::string kZero = "0";
const std::string kSoftware = kServerSoftware;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

bool upperEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    }
    return true;
}

}  // namespace

ServerVariables::ServerVariables(RequestFacts&& facts)
    : facts_(std::move(facts)), contentType_(kNoField) {
    const RequestFacts& f = facts_;
    const std::string* host = nullptr;
    // Header variables: one per distinct name, repeated fields joined. Content-Length and
    // Content-Type are CONTENT_LENGTH and CONTENT_TYPE, as in CGI. A name with an underscore
    // would read as its dashed twin (X_User vs X-User), so such fields stay in ALL_RAW only.
    // Without underscores, two names give the same variable exactly when they are equal but
    // for case.
    headers_.reserve(f.headers.size());
    for (std::size_t i = 0; i < f.headers.size(); ++i) {
        const HeaderField& h = f.headers[i];
        if (iequals(h.name, "Content-Type")) {
            contentType_ = i;
            continue;
        }
        if (iequals(h.name, "Content-Length")) continue;
        if (host == nullptr && iequals(h.name, "Host") && !h.value.empty()) host = &h.value;
        if (h.name.find('_') != std::string::npos) continue;
        bool joined = false;
        for (HeaderVariable& v : headers_) {
            const HeaderField& first = f.headers[v.field];
            if (!iequals(first.name, h.name)) continue;
            if (!v.repeated) {
                v.repeated = true;
                v.joined = first.value;
            }
            v.joined.append(iequals(h.name, "Cookie") ? "; " : ", ").append(h.value);
            joined = true;
            break;
        }
        if (!joined) headers_.push_back({i, false, {}});
    }
    std::size_t size = 0;
    for (const HeaderVariable& v : headers_) {
        const HeaderField& h = f.headers[v.field];
        size += 7 + h.name.size() + (v.repeated ? v.joined.size() : h.value.size());
    }
    // Written in place at its known size: "HTTP_", the name, ':', the value, a line feed.
    allHttp_.resize(size);
    char* const start = allHttp_.data();
    char* out = start;
    for (HeaderVariable& v : headers_) {
        const HeaderField& h = f.headers[v.field];
        std::memcpy(out, "HTTP_", 5);
        out += 5;
        v.name = static_cast<std::size_t>(out - start);
        for (char c : h.name) *out++ = c == '-' ? '_' : asciiUpper(c);
        *out++ = ':';
        const std::string& value = v.repeated ? v.joined : h.value;
        std::memcpy(out, value.data(), value.size());
        out += value.size();
        *out++ = '\n';
    }
    contentLength_ = std::to_string(f.contentLength);
    remotePort_ = std::to_string(f.remotePort);
    serverName_ = host == nullptr ? f.localAddress : hostWithoutPort(*host);
    serverPort_ = std::to_string(f.localPort);
}

const std::string* ServerVariables::find(std::string_view name) const {
    if (name.size() >= kShortestFixed && name.size() <= kLongestFixed) {
        const std::size_t i = kSlotTable.entry[slotOf(name)];
        if (i != kEmptySlot && kFixed[i].first.size() == name.size() &&
            sameFixedUpper(kFixed[i].first, name.data()))
            return fixedValue(i);
    }
    return findOther(name);
}

const std::string* ServerVariables::fixedValue(std::size_t entry) const {
    const RequestFacts& f = facts_;
    switch (kFixed[entry].second) {
        case Fixed::AllHttp:
            return &allHttp_;
        case Fixed::AllRaw:
            return &f.rawHeaders;
        case Fixed::ContentLength:
            return &contentLength_;
        case Fixed::ContentType:
            return contentType_ == kNoField ? &kNone : &f.headers[contentType_].value;
        case Fixed::GatewayInterface:
            return &kGateway;
        case Fixed::Https:
            return f.https ? &kOn : &kOff;
        case Fixed::LocalAddr:
            return &f.localAddress;
        case Fixed::PathInfo:
        case Fixed::Url:
            return &f.urlPath;
        case Fixed::PathTranslated:
        case Fixed::ScriptTranslated:
            return &f.scriptPath;
        case Fixed::QueryString:
            return &f.query;
        case Fixed::RemoteAddr:
        case Fixed::RemoteHost:
            return &f.remoteAddress;
        case Fixed::RemotePort:
            return &remotePort_;
        case Fixed::RequestMethod:
            return &f.method;
        case Fixed::ScriptName:
            return &f.scriptName;
        case Fixed::ServerName:
            return &serverName_;
        case Fixed::ServerPort:
            return &serverPort_;
        case Fixed::ServerPortSecure:
            return f.tls ? &kOne : &kZero;
        case Fixed::ServerProtocol:
            return &f.version;
        case Fixed::ServerSoftware:
            return &kSoftware;
        case Fixed::UnencodedUrl:
            return &f.target;
    }
    return nullptr;
}

const std::string* ServerVariables::findOther(std::string_view name) const {
    const RequestFacts& f = facts_;
    if (name.size() > 5 && upperOf(name[0]) == 'H' && upperOf(name[1]) == 'T' &&
        upperOf(name[2]) == 'T' && upperOf(name[3]) == 'P' && name[4] == '_') {
        if (const std::string* value = findHeader(name.substr(5))) return value;
    }
    // The session's own (HTTPS_*, CERT_*); a later one of the same name wins.
    for (auto it = f.tlsVariables.rbegin(); it != f.tlsVariables.rend(); ++it) {
        if (upperEquals(it->first, name)) return &it->second;
    }
    return nullptr;
}

const std::string* ServerVariables::findHeader(std::string_view name) const {
    // Against each variable's name as ALL_HTTP spells it: upper case, an underscore for each
    // dash. A query's dash then matches nothing, as the field names here hold no underscore.
    for (const HeaderVariable& v : headers_) {
        const HeaderField& h = facts_.headers[v.field];
        if (h.name.size() == name.size() &&
            sameUpper({allHttp_.data() + v.name, name.size()}, name.data()))
            return v.repeated ? &v.joined : &h.value;
    }
    return nullptr;
}

}  // namespace quoril::server
