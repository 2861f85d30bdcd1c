// Checks on a parsed request head that the HTTP parser does not make itself: the message framing
// shapes used for request smuggling, and the forms of the raw header lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_field.h"

namespace quoril::server {

struct RequestVerdict {
    int status = 0;  // 0: accepted; otherwise the error status to answer with (and close)
    std::string reason;

    enum class Body { None, Length, Chunked };
    Body body = Body::None;
    std::uint64_t length = 0;     // for Body::Length
    bool expectContinue = false;  // the client waits for "100 Continue" before sending the body
};

// A Host field value: uri-host [":" port], the host a reg-name, an IPv4 address or a bracketed IP
// literal (RFC 3986), the port at most 65535. An empty value is well-formed.
bool isWellFormedHost(std::string_view value);

// For an absolute-form target ("http://example.org:8080/path"), its authority is the request's
// host (RFC 9112 §3.2.2): the Host field is set to it (added on HTTP/1.0 without one). Other
// forms leave the fields as they are. Returns why the authority is refused (userinfo, an empty
// or malformed host), else an empty reason.
std::string useTargetAuthority(std::string_view target, std::vector<HeaderField>& fields);

// version: 10 or 11. Refused with 400: Transfer-Encoding together with Content-Length, more than
// one Content-Length (even with equal values, a list such as "5, 5" included), a Content-Length
// that is not plain digits, a Transfer-Encoding that does not end in chunked or names chunked
// twice, any Transfer-Encoding on HTTP/1.0, a missing Host on HTTP/1.1, a repeated or malformed
// Host. Codings
// before chunked are not supported (501); an Expect other than 100-continue gets 417.
RequestVerdict checkRequestHead(const std::vector<HeaderField>& fields, unsigned version);

// The header lines (after the request line, up to and including the empty line) as received:
// every line ends in CRLF, no bare CR or LF, no obsolete line folding. Returns an empty reason
// when the block is sound.
std::string checkRawHeaderLines(std::string_view block);

}  // namespace quoril::server
