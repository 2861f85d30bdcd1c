/*
 * Builds response heads and frames the bodies after them. buildResponseHead checks the status,
 * splits the header text into lines with a role each, and from those roles and the request picks
 * the body mode and whether the connection stays open; then it writes the wire text, leaving out
 * lines that would contradict that choice. A BodyFramer made with the same mode and length then
 * cuts or chunks the body, and its finish() tells whether the body came out whole. plainResponse
 * is a separate path that writes a complete answer without these checks.
 */
#include "http/response_framing.h"

#include "http/ascii.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace quoril::server {

// The two literals are joined at compile time, so QUORIL_VERSION has to be a string literal.
const char* const kServerSoftware = "quoril-server/" QUORIL_VERSION;
namespace {

// Decides what a header name may hold. Bytes from 0x80 up, spaces and colons reach the default and
// are refused.
bool isTokenChar(unsigned char c) {
    // ASCII's letters and digits, whatever locale the interpreter set.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Field values and reason phrases: visible bytes, SP, HTAB and obs-text.
bool isFieldText(std::string_view s) {
    // Read as unsigned, or bytes from 0x80 up could be negative and fail the test below 0x20. CR
    // and LF are refused, so a checked text cannot begin another header line.
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Compares whole list elements: "keep-alive, close" has the token "close", "closed" does not.
bool hasToken(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    for (;;) {
        auto comma = list.find(',', pos);
        // For the last element comma is npos, which substr takes as "up to the end".
        if (iequals(trim(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos)),
                    token))
            return true;
        if (comma == std::string_view::npos) return false;
        pos = comma + 1;
    }
}

// Nineteen digits make at most 9999999999999999999, which fits in 64 bits, so the loop needs no
// overflow test. Signs, inner spaces and lists such as "5, 5" are refused, and out is then left as
// it was.
bool parseLength(std::string_view text, std::uint64_t& out) {
    text = trim(text);
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    out = 0;
    for (char c : text) out = out * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
}

// What a header line of the extension's is to the framing, told from its name once.
enum class Role {
    Other,
    Date,
    Server,
    ContentLength,
    Connection,        // hop-by-hop, and read for "close"
    TransferEncoding,  // hop-by-hop, and seen
    HopByHop,          // describes one connection, not the response: the server sets its own
};

// The names are told apart by their length first: one comparison for most lines.
Role roleOf(std::string_view name) {
    // Tested before the switch because the prefix can begin names of many lengths.
    if (name.size() >= 6 && iequals(name.substr(0, 6), "Proxy-")) return Role::HopByHop;
    switch (name.size()) {
        case 2:
            return iequals(name, "TE") ? Role::HopByHop : Role::Other;
        case 4:
            return iequals(name, "Date") ? Role::Date : Role::Other;
        case 6:
            return iequals(name, "Server") ? Role::Server : Role::Other;
        case 7:
            return iequals(name, "Upgrade") || iequals(name, "Trailer") ? Role::HopByHop
                                                                        : Role::Other;
        case 10:
            if (iequals(name, "Connection")) return Role::Connection;
            return iequals(name, "Keep-Alive") ? Role::HopByHop : Role::Other;
        case 14:
            return iequals(name, "Content-Length") ? Role::ContentLength : Role::Other;
        case 17:
            return iequals(name, "Transfer-Encoding") ? Role::TransferEncoding : Role::Other;
        default:
            return Role::Other;
    }
}

// Lines with these roles are not copied to the wire. Connection and TransferEncoding have roles of
// their own because buildResponseHead reads them before dropping them.
bool isHopByHop(Role role) {
    return role == Role::Connection || role == Role::TransferEncoding || role == Role::HopByHop;
}

// One header line as views into the caller's header text. They are good only during the call that
// parsed them, though the vector holding them outlives it.
struct Line {
    std::string_view name;
    std::string_view value;
    std::string_view whole;
    Role role;
};

}  // namespace

// The names come from these tables and not from strftime, whose day and month names follow the
// locale.
std::string httpDate(std::time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Works in three passes: split and check the lines, gather what they say about length and
// connection, then write. The decisions must be complete before writing starts, since a later line
// can change the fate of an earlier one: a Transfer-Encoding at the end still drops a
// Content-Length at the top.
ResponseHead buildResponseHead(std::string_view status, std::string_view headerText,
                               const RequestSide& request, std::string_view date,
                               std::string_view server) {
    ResponseHead r;
    // Hands back a copy of r with ok false. It is used before anything is written, so a refused
    // head has an empty wire.
    auto refuse = [&r](std::string why) {
        r.ok = false;
        r.error = std::move(why);
        return r;
    };

    // Status: three digits, then optionally a space and the reason phrase.
    if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
        !std::isdigit(static_cast<unsigned char>(status[1])) ||
        !std::isdigit(static_cast<unsigned char>(status[2])) ||
        (status.size() > 3 && status[3] != ' ') || !isFieldText(status))
        return refuse("bad status line");
    r.statusCode = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    // Interim responses are the server's business; a final answer is 200 to 599.
    if (r.statusCode < 200 || r.statusCode > 599) return refuse("bad status code");

    // The thread's own, kept from head to head: its room is made once.
    thread_local std::vector<Line> lines;
    // Drops the views of the previous head, whose text may be gone by now; the capacity stays.
    lines.clear();
    std::size_t pos = 0;
    while (pos < headerText.size()) {
        // A last line without CRLF is still taken as a line. An empty line ends the head: "A:
        // 1\r\n\r\nhi" gives one header and leaves "hi" in trailing.
        auto end = headerText.find("\r\n", pos);
        std::string_view line = headerText.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? headerText.size() : end + 2;
        if (line.empty()) {
            r.trailing = std::string(headerText.substr(pos));
            break;
        }
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return refuse("header line without a name");
        Line l{line.substr(0, colon), trim(line.substr(colon + 1)), line, Role::Other};
        // A space is no token character, so "Name : x" is refused, and so is a continuation line
        // that starts with a space.
        for (unsigned char c : l.name) {
            if (!isTokenChar(c)) return refuse("bad header name");
        }
        if (!isFieldText(l.value)) return refuse("bad header value");
        l.role = roleOf(l.name);
        lines.push_back(l);
    }

    bool haveDate = false, haveServer = false, appClose = false, appTransferEncoding = false;
    int lengthFields = 0;
    bool lengthsAgree = true;
    std::uint64_t length = 0;
    for (const Line& l : lines) {
        switch (l.role) {
            case Role::Date:
                haveDate = true;
                break;
            case Role::Server:
                haveServer = true;
                break;
            case Role::Connection:
                // One "close" in any of several Connection lines is enough.
                if (hasToken(l.value, "close")) appClose = true;
                break;
            case Role::TransferEncoding:
                appTransferEncoding = true;
                break;
            case Role::ContentLength: {
                std::uint64_t n = 0;
                // One unreadable or differing value spoils all the lengths for good: "5" and "5"
                // agree, "5" and "6" do not. What length holds after a mismatch does not matter,
                // as haveLength is then false.
                if (!parseLength(l.value, n) || (lengthFields > 0 && n != length))
                    lengthsAgree = false;
                length = n;
                ++lengthFields;
                break;
            }
            case Role::Other:
            case Role::HopByHop:
                break;
        }
    }
    // A length beside the application's own transfer coding says nothing reliable about the bytes
    // that follow; the server frames them itself.
    const bool haveLength = lengthFields > 0 && lengthsAgree && !appTransferEncoding;

    const bool bodiless = request.head || r.statusCode == 204 || r.statusCode == 304;
    if (bodiless) {
        // Comes before the length test: a HEAD answer with an agreed Content-Length of 100 still
        // sends that field, but its mode is None and contentLength stays 0.
        r.mode = BodyMode::None;
    } else if (haveLength) {
        r.mode = BodyMode::Length;
        r.contentLength = length;
    } else if (request.version >= 11) {
        // Chunks are part of HTTP/1.1; a 1.0 client would take the chunk sizes for body bytes.
        r.mode = BodyMode::Chunked;
    } else {
        r.mode = BodyMode::Close;
    }
    // In Close mode the end of the connection is the end of the body, so it cannot stay open
    // whatever the client allows.
    r.keepAlive = request.clientKeepAlive && !appClose && r.mode != BodyMode::Close;

    // The lines that go out, each one's whole text: one agreed length is kept once (the last
    // of its fields); disagreeing ones frame nothing and are all dropped.
    const auto kept = [&](const Line& l, int& lengthsLeft) {
        if (isHopByHop(l.role)) return false;
        // Counts down through the reference, so each length line must be passed here once and in
        // order. With two agreeing fields the count starts at 2: the first brings it to 1 and is
        // dropped, the second to 0 and goes out.
        if (l.role == Role::ContentLength) return haveLength && --lengthsLeft == 0;
        return true;
    };
    std::string& w = r.wire;
    w.reserve(128 + headerText.size());  // one block
    w.append("HTTP/1.1 ").append(status);
    // The status line has a space after the code even when the phrase is empty.
    if (status.size() == 3) w.push_back(' ');
    w.append("\r\n");
    if (!haveDate) w.append("Date: ").append(date).append("\r\n");
    if (!haveServer) w.append("Server: ").append(server).append("\r\n");
    int lengthsLeft = lengthFields;
    for (const Line& l : lines) {
        if (kept(l, lengthsLeft)) w.append(l.whole).append("\r\n");
    }
    if (r.mode == BodyMode::Chunked) w.append("Transfer-Encoding: chunked\r\n");
    // Version 1.1 keeps connections open unless told otherwise, and 1.0 closes them unless told
    // otherwise, so the header is needed only where the choice departs from the version's default.
    if (!r.keepAlive) {
        w.append("Connection: close\r\n");
    } else if (request.version < 11) {
        w.append("Connection: keep-alive\r\n");
    }
    w.append("\r\n");
    r.ok = true;
    return r;
}

BodyFramer::BodyFramer(BodyMode mode, std::uint64_t contentLength)
    : mode_(mode), length_(contentLength) {}

// Returns a copy and counts it in sent_. With a length of 10 and 8 sent, a piece of 5 yields 2
// bytes and later pieces yield none; sent_ cannot pass length_, so the subtraction cannot wrap.
std::string BodyFramer::frame(std::string_view data) {
    switch (mode_) {
        case BodyMode::None:
            return {};
        case BodyMode::Length: {
            std::uint64_t room = length_ - sent_;
            if (data.size() > room) data = data.substr(0, static_cast<std::size_t>(room));
            sent_ += data.size();
            return std::string(data);
        }
        case BodyMode::Chunked: {
            // An empty chunk would end the body: nothing to send.
            if (data.empty()) return {};
            // Room enough: a 64-bit size has at most 16 hex digits, and CRLF and the final zero
            // make 19.
            char size[24];
            // The size is in hexadecimal without a prefix: 26 bytes are announced as "1a".
            int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            std::string out;
            out.reserve(static_cast<std::size_t>(n) + data.size() + 2);
            out.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
            // Counts the body's bytes, not the chunk framing around them.
            sent_ += data.size();
            return out;
        }
        case BodyMode::Close:
            sent_ += data.size();
            return std::string(data);
    }
    return {};
}

// Shares sent_ with frame(), so a given byte must go through one of the two, not both. The result
// points into data, which has to live until it is sent. A chunked body gets nothing here and
// nothing is counted: it needs frame().
std::string_view BodyFramer::take(std::string_view data) {
    if (mode_ == BodyMode::Length) {
        const std::uint64_t room = length_ - sent_;
        if (data.size() > room) data = data.substr(0, static_cast<std::size_t>(room));
    } else if (mode_ != BodyMode::Close) {
        return {};
    }
    sent_ += data.size();
    return data;
}

// Changes no state, so a second call returns the last chunk again: send the tail once.
BodyFramer::End BodyFramer::finish() const {
    switch (mode_) {
        case BodyMode::None:
            return {true, {}};
        case BodyMode::Length:
            // A body of 8 bytes where 10 were declared is not clean: on a reused connection the
            // client would take the next response's first 2 bytes for the missing ones.
            return {sent_ == length_, {}};
        case BodyMode::Chunked:
            return {true, "0\r\n\r\n"};
        case BodyMode::Close:
            return {false, {}};
    }
    return {};
}

// The text is empty for an unlisted status, and plainResponse then writes the code and a space
// with no phrase.
std::string_view reasonPhrase(int status) {
    struct Reason {
        int status;
        std::string_view text;
    };
    static constexpr Reason kReasons[] = {
        {100, "Continue"},
        {301, "Moved Permanently"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    for (const Reason& r : kReasons) {
        if (r.status == status) return r.text;
    }
    return {};
}

std::string plainResponse(int status, std::string_view body, bool keepAlive, bool head,
                          unsigned version, std::string_view date, std::string_view server,
                          std::string_view extraHeaders) {
    std::string w = "HTTP/1.1 " + std::to_string(status) + " ";
    w.append(reasonPhrase(status)).append("\r\n");
    w.append("Date: ").append(date).append("\r\n");
    w.append("Server: ").append(server).append("\r\n");
    // Copied as it is, so it must be whole lines, each ending in CRLF; an empty line in it would
    // end the head early.
    w.append(extraHeaders);
    w.append("Content-Type: text/plain; charset=utf-8\r\n");
    // Gives the body's size for HEAD too, although the body itself is then left out.
    w.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!keepAlive) {
        w.append("Connection: close\r\n");
    } else if (version < 11) {
        w.append("Connection: keep-alive\r\n");
    }
    w.append("\r\n");
    if (!head) w.append(body);
    return w;
}

}  // namespace quoril::server
