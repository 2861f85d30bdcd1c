/*
 * Decides whether a request head may be acted on and how its body is framed, and reports a refusal
 * as a status or a short reason. Host values and the authority of an absolute target go through
 * the same host and port split, so both obey one grammar. The framing decision gathers facts from
 * the fields in one pass and judges their combinations afterwards, since a conflict may show only
 * at the last field. The raw line check works on the received text alone.
 */
#include "http/request_checks.h"

#include "http/ascii.h"

#include <arpa/inet.h>

#include <cctype>

namespace quoril::server {
namespace {

// Splits a comma-separated field value into trimmed elements (empty ones kept).
std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        auto comma = value.find(',', pos);
        // "a,,b" gives "a", "" and "b", and an empty value gives one empty element, so the result
        // is never empty. The elements are views into value, which must outlive them.
        out.push_back(
            trim(value.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// reg-name: unreserved, sub-delims and %XX escapes (an IPv4 address is one too).
bool isRegName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '%') {
            // Both digits must lie inside the name: in "a%4" the escape is at 1 and 1 + 2 reaches
            // the size 3, so it is refused before anything past the end is read.
            if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// The inside of "[...]": an IPv6 address or "v" HEXDIG "." followed by the future form's text.
bool isIpLiteral(std::string_view inside) {
    if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
        auto dot = inside.find('.');
        // At least one hex digit must stand between the "v" and the dot, and at least one
        // character after it: "v1.x" has its dot at 2 and passes, "v.x" and "v1." do not.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size()) return false;
        for (std::size_t i = 1; i < dot; ++i) {
            if (!isHex(inside[i])) return false;
        }
        for (unsigned char c : inside.substr(dot + 1)) {
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        }
        return true;
    }
    // 45 characters is the longest text form of an IPv6 address, one with an IPv4 tail. The copy
    // below is needed because inet_pton wants a terminated string, which a view does not promise.
    if (inside.size() > 45) return false;
    std::string text(inside);
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Splits host [":" port] and checks both; host may be empty.
bool splitHostPort(std::string_view value, std::string_view& host) {
    std::string_view port;
    bool hasPort = false;
    // Brackets are handled first because the address inside has colons of its own. "[::1]:80"
    // gives the host "[::1]", brackets kept, and the port "80".
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1)))
            return false;
        host = value.substr(0, close + 1);
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            hasPort = true;
        }
    } else {
        // The first colon ends the host, so a second one falls into the port and fails the digit
        // test: an unbracketed "::1" is refused with the port ":1".
        auto colon = value.find(':');
        host = value.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = value.substr(colon + 1);
            hasPort = true;
        }
        if (!isRegName(host)) return false;
    }
    if (hasPort) {
        // A colon with nothing after it passes, as an empty port. Five digits at most keep the sum
        // below at 99999 or less, so it cannot overflow before the range test.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        unsigned long number = 0;
        for (char c : port) number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > 65535) return false;
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool isWellFormedHost(std::string_view value) {
    std::string_view host;
    return splitHostPort(value, host);
}

std::string useTargetAuthority(std::string_view target, std::vector<HeaderField>& fields) {
    std::size_t schemeEnd = 0;
    for (std::string_view scheme : {"http://", "https://"}) {
        // At most one scheme can match, as they differ at the fifth character. schemeEnd left at 0
        // means that the target carries no authority to take over.
        if (startsWithIgnoringCase(target, scheme)) schemeEnd = scheme.size();
    }
    if (schemeEnd == 0) return {};
    std::string_view rest = target.substr(schemeEnd);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return "user information in the target";
    std::string_view host;
    if (!splitHostPort(authority, host)) return "malformed authority in the target";
    if (host.empty()) return "no host in the target";
    bool set = false;
    for (HeaderField& f : fields) {
        if (iequals(f.name, "Host")) {
            f.value = std::string(authority);
            set = true;
        }
    }
    if (!set) fields.push_back({"Host", std::string(authority)});
    return {};
}

RequestVerdict checkRequestHead(const std::vector<HeaderField>& fields, unsigned version) {
    RequestVerdict v;
    // Sets the body back to None, so that a refused head never announces one. length and
    // expectContinue may keep what was set before the refusal: look at status first.
    auto refuse = [&v](int status, std::string reason) {
        v.status = status;
        v.reason = std::move(reason);
        v.body = RequestVerdict::Body::None;
        return v;
    };

    int lengthFields = 0;
    int hostFields = 0;
    std::string lengthValue;
    std::vector<std::string_view> codings;
    bool sawTransferEncoding = false;
    for (const HeaderField& f : fields) {
        if (iequals(f.name, "Content-Length")) {
            ++lengthFields;
            lengthValue = f.value;
        } else if (iequals(f.name, "Transfer-Encoding")) {
            sawTransferEncoding = true;
            // Elements of repeated fields are joined in order, so "gzip" and "chunked" in two
            // fields are judged like "gzip, chunked" in one. The views point into fields, which
            // stays unchanged during the call.
            for (auto element : listElements(f.value)) codings.push_back(element);
        } else if (iequals(f.name, "Host")) {
            ++hostFields;
            if (!isWellFormedHost(f.value)) return refuse(400, "malformed Host");
        } else if (iequals(f.name, "Expect") && version >= 11) {
            if (!iequals(trim(f.value), "100-continue")) return refuse(417, "unsupported Expect");
            v.expectContinue = true;
        }
    }

    if (hostFields > 1) return refuse(400, "more than one Host");
    if (version >= 11 && hostFields == 0) return refuse(400, "no Host");
    if (sawTransferEncoding && lengthFields > 0)
        return refuse(400, "Transfer-Encoding with Content-Length");
    if (lengthFields > 1) return refuse(400, "more than one Content-Length");

    if (sawTransferEncoding) {
        if (version < 11) return refuse(400, "Transfer-Encoding on HTTP/1.0");
        if (codings.empty() || !iequals(codings.back(), "chunked"))
            return refuse(400, "Transfer-Encoding does not end in chunked");
        // Looks at the codings before the last, so that malformed lists get 400 before the 501
        // below: ", chunked" and "chunked, chunked" stop here, while "gzip, chunked" goes on to
        // the 501.
        for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
            if (codings[i].empty()) return refuse(400, "empty transfer coding");
            if (iequals(codings[i], "chunked")) return refuse(400, "chunked applied twice");
        }
        if (codings.size() > 1) return refuse(501, "unsupported transfer coding");
        v.body = RequestVerdict::Body::Chunked;
    } else if (lengthFields == 1) {
        std::string_view digits = lengthValue;
        // Any 19 digits fit in 64 bits, so the sum below cannot wrap around. A list such as "5, 5"
        // fails on its comma.
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return refuse(400, "bad Content-Length");
        std::uint64_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        v.length = n;
        v.body = n > 0 ? RequestVerdict::Body::Length : RequestVerdict::Body::None;
    }
    // Without a body there is nothing to hold back, so no interim answer is due, even when the
    // client sent Expect with a length of 0.
    if (v.body == RequestVerdict::Body::None) v.expectContinue = false;
    return v;
}

std::string checkRawHeaderLines(std::string_view block) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        auto lf = block.find('\n', pos);
        // lf == pos is tested before block[lf - 1] is read: at the start of the block that index
        // would lie before it, and on later lines it would hit the previous line's LF.
        if (lf == std::string_view::npos || lf == pos || block[lf - 1] != '\r')
            return "line not ended by CRLF";
        std::string_view line = block.substr(pos, lf - 1 - pos);
        if (line.find('\r') != std::string_view::npos) return "bare CR";
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            return first ? "whitespace before the first header" : "obsolete line folding";
        if (line.empty() && lf + 1 != block.size()) return "data after the empty line";
        pos = lf + 1;
        first = false;
    }
    return {};
}

}  // namespace quoril::server
