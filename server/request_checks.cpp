/*
 * Decides from a request's head whether to refuse it and how its body is framed, and checks the
 * raw header lines for strict form. checkRequestHead gathers the relevant fields in one pass and
 * judges their combinations afterwards, since repeats and conflicts show only once all fields are
 * seen. checkRawHeaderLines works on the bytes themselves, where line endings and folding are
 * still visible.
 */
#include "request_checks.h"

#include "ascii.h"

#include <cctype>

namespace quoril::server {
namespace {

// Splits a comma-separated field value into trimmed elements (empty ones kept).
std::vector<std::string_view> listElements(std::string_view value) {
    // The elements are views into the caller's value, which must outlive them. "gzip,,chunked"
    // gives "gzip", "" and "chunked".
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        auto comma = value.find(',', pos);
        out.push_back(
            trim(value.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace

RequestVerdict checkRequestHead(const std::vector<HeaderField>& fields, unsigned version) {
    RequestVerdict v;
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
            for (auto element : listElements(f.value)) codings.push_back(element);
        } else if (iequals(f.name, "Host")) {
            ++hostFields;
        } else if (iequals(f.name, "Expect") && version >= 11) {
            // Refused inside the loop, so a bad Expect yields 417 even when the Host or length
            // checks below would have failed too.
            if (!iequals(trim(f.value), "100-continue")) return refuse(417, "unsupported Expect");
            v.expectContinue = true;
        }
    }

    if (hostFields > 1) return refuse(400, "more than one Host");
    if (version >= 11 && hostFields == 0) return refuse(400, "no Host");
    // With both present, two readers could disagree on where the body ends and the next request
    // begins.
    if (sawTransferEncoding && lengthFields > 0)
        return refuse(400, "Transfer-Encoding with Content-Length");
    if (lengthFields > 1) return refuse(400, "more than one Content-Length");

    if (sawTransferEncoding) {
        if (version < 11) return refuse(400, "Transfer-Encoding on HTTP/1.0");
        // Repeated Transfer-Encoding fields count as one list in order of arrival, so the last
        // element of the last field decides.
        if (codings.empty() || !iequals(codings.back(), "chunked"))
            return refuse(400, "Transfer-Encoding does not end in chunked");
        for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
            if (codings[i].empty()) return refuse(400, "empty transfer coding");
            if (iequals(codings[i], "chunked")) return refuse(400, "chunked applied twice");
        }
        // Only "chunked" alone gets past here: "gzip, chunked" is well formed but gets 501, while
        // "chunked, chunked" has already got 400.
        if (codings.size() > 1) return refuse(501, "unsupported transfer coding");
        v.body = RequestVerdict::Body::Chunked;
    } else if (lengthFields == 1) {
        std::string_view digits = lengthValue;
        // Nineteen digits at most reach 9999999999999999999, below the 64-bit limit of
        // 18446744073709551615, so the sum below cannot overflow. Signs, spaces and lists such as
        // "5, 5" fail the digit test.
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return refuse(400, "bad Content-Length");
        std::uint64_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        v.length = n;
        v.body = n > 0 ? RequestVerdict::Body::Length : RequestVerdict::Body::None;
    }
    // Without a body there is nothing for the client to hold back, so no interim 100 is called
    // for.
    if (v.body == RequestVerdict::Body::None) v.expectContinue = false;
    return v;
}

// Returns the reason for the first bad line, or an empty string when all pass.
std::string checkRawHeaderLines(std::string_view block) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        // The lf == pos test also keeps lf - 1 from reaching before the line, or before the block
        // at position 0.
        auto lf = block.find('\n', pos);
        if (lf == std::string_view::npos || lf == pos || block[lf - 1] != '\r')
            return "line not ended by CRLF";
        std::string_view line = block.substr(pos, lf - 1 - pos);
        if (line.find('\r') != std::string_view::npos) return "bare CR";
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            return first ? "whitespace before the first header" : "obsolete line folding";
        // An empty line may only be the last: in "Host: a\r\n\r\n" its LF is at 10 and the size is
        // 11.
        if (line.empty() && lf + 1 != block.size()) return "data after the empty line";
        pos = lf + 1;
        first = false;
    }
    return {};
}

}  // namespace quoril::server
