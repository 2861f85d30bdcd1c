// Bytes from a client, read by the connection's request reader: the head (the parser, the size
// rules, the checks on the raw header lines and on the parsed head), then the body and any
// pipelined requests after it.
// Properties: an accepted head is well formed and the parser frames its body exactly as the
// checks decided; and where each request ends never depends on how the bytes arrived.
#include "fuzz_check.h"
#include "http/request_reader.h"
#include "support/arriving_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quoril::fuzz {
namespace {

using server::BodyStore;
using server::RequestParser;
using server::RequestReader;
using server::RequestVerdict;
using Event = RequestReader::Event;

// Small limits, so that the fuzzer reaches them.
constexpr std::size_t kMaxRequestLine = 512;
constexpr std::size_t kMaxChunkLine = 256;
constexpr std::uint32_t kHeaderLimit = 2048;
constexpr std::uint64_t kBodyLimit = 4096;
constexpr int kMaxRequests = 4;

struct Request {
    enum class Stage { Incomplete, ParseError, Refused, Accepted };
    Stage stage = Stage::Incomplete;
    std::string error;
    std::string method;
    std::string target;
    unsigned version = 0;
    std::vector<server::HeaderField> fields;
    int status = 0;
    RequestVerdict::Body body = RequestVerdict::Body::None;
    std::uint64_t length = 0;
    std::string bodyBytes;
    bool bodyDone = false;
    bool bodyFailed = false;

    bool operator==(const Request& o) const {
        if (fields.size() != o.fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != o.fields[i].name || fields[i].value != o.fields[i].value)
                return false;
        }
        return stage == o.stage && error == o.error && method == o.method && target == o.target &&
               version == o.version && status == o.status && body == o.body && length == o.length &&
               bodyBytes == o.bodyBytes && bodyDone == o.bodyDone && bodyFailed == o.bodyFailed;
    }
};

void checkAcceptedHead(const RequestParser& p, const std::string& rawHead,
                       const RequestVerdict& v) {
    require(p.version == 10 || p.version == 11, "version is 1.0 or 1.1");
    require(isToken(p.method), "method is a token", p.method);
    require(!p.target.empty(), "target is not empty");
    for (unsigned char c : p.target)
        require(c > 0x20 && c != 0x7f, "target has no CTL or SP", p.target);
    for (const auto& f : p.fields) {
        require(isToken(f.name), "field name is a token", f.name);
        require(isFieldText(f.value), "field value has no CR, LF, NUL or other CTL", f.value);
        require(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t' &&
                                    f.value.back() != ' ' && f.value.back() != '\t'),
                "field value is trimmed", f.value);
    }
    // Each header line is one field: nothing was folded or split.
    std::size_t lines = 0;
    for (auto at = rawHead.find("\r\n"); at != std::string::npos; at = rawHead.find("\r\n", at + 2))
        ++lines;
    require(lines >= 2 && rawHead.size() >= 4 &&
                rawHead.compare(rawHead.size() - 4, 4, "\r\n\r\n") == 0,
            "head ends in an empty line", rawHead);
    // (An absolute-form target on HTTP/1.0 without a Host adds its authority as one.)
    const bool hostAdded = p.version == 10 && p.target.find("://") != std::string::npos &&
                           lines - 1 == p.fields.size();
    require(lines - 2 == p.fields.size() || hostAdded, "one field per header line", rawHead);

    // The parser reads the body exactly as the checks framed it.
    const auto length = p.content_length();
    switch (v.body) {
        case RequestVerdict::Body::Chunked:
            require(p.chunked() && !length, "chunked body: the parser sees chunked", rawHead);
            break;
        case RequestVerdict::Body::Length:
            require(!p.chunked() && length && *length == v.length,
                    "sized body: the parser sees the same length", rawHead);
            break;
        case RequestVerdict::Body::None:
            require(!p.chunked() && (!length || *length == 0), "no body: the parser sees none",
                    rawHead);
            break;
    }
    require(!v.expectContinue || v.body != RequestVerdict::Body::None,
            "100-continue only before a body");
}

void checkHost(const RequestParser& p, const std::vector<server::HeaderField>& fields) {
    int hosts = 0;
    std::string_view host;
    for (const auto& f : fields) {
        if (iequals(f.name, "Host")) {
            ++hosts;
            host = f.value;
        }
    }
    require(hosts == 1 || (hosts == 0 && p.version == 10), "one Host (none only on HTTP/1.0)",
            p.target);
    if (hosts == 1) require(server::isWellFormedHost(host), "Host is well formed", host);
    // The authority of an absolute-form target is the request's host.
    const std::string_view target = p.target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
            std::string_view rest = target.substr(scheme.size());
            require(hosts == 1 && host == rest.substr(0, rest.find_first_of("/?#")),
                    "an absolute target's authority is the Host", target);
        }
    }
}

// Reads the input as arriving in pieces of `piece` bytes (0: all at once), through the reader the
// connection uses: body bytes go to the store, and into its memory in place whenever the
// connection would read them there.
std::vector<Request> readAll(std::string_view input, std::size_t piece) {
    std::vector<Request> requests;
    test::ArrivingBytes arriving(input, piece);

    while (static_cast<int>(requests.size()) < kMaxRequests) {
        requests.emplace_back();
        Request& r = requests.back();
        server::RequestReader reader({kMaxRequestLine, kHeaderLimit, kBodyLimit, kMaxChunkLine});

        // The head.
        RequestReader::Step step = arriving.readHead(reader);
        if (step.event == Event::NeedMore) break;
        const RequestParser& p = reader.parser();
        if (!reader.headParsed()) {
            require(step.event == Event::Error, "an unparsed head is an error");
            require(step.status == 400 || step.status == 413 || step.status == 414 ||
                        step.status == 431,
                    "an unparsed head is refused with 400, 413, 414 or 431");
            r.stage = Request::Stage::ParseError;
            r.error = std::to_string(step.status);
            break;
        }
        r.method = p.method;
        r.target = p.target;
        r.version = p.version;
        r.fields = p.fields;
        if (step.event == Event::Error && step.status == 414) {
            // A request line too long is refused once that is seen, before or after its head's end.
            require(reader.rawHead().find("\r\n") > kMaxRequestLine, "414 for a long line only");
            r = Request();
            r.stage = Request::Stage::ParseError;
            r.error = "414";
            break;
        }
        if (step.event == Event::Error) {
            require(step.status == 400 || step.status == 417 || step.status == 501,
                    "a parsed head is refused with 400, 417 or 501");
            require(!step.reason.empty(), "a refusal says why");
            r.stage = Request::Stage::Refused;
            r.error = std::to_string(step.status) + " " + step.reason;
            break;
        }
        require(step.event == Event::Head, "a parsed head is accepted or refused");
        const RequestVerdict& verdict = reader.verdict();
        r.status = verdict.status;
        r.body = verdict.body;
        r.length = verdict.length;
        r.stage = Request::Stage::Accepted;
        const std::string& rawHead = reader.rawHead();
        require(rawHead.find("\r\n") <= kMaxRequestLine, "the request line is within its limit",
                rawHead);
        checkAcceptedHead(p, rawHead, verdict);
        checkHost(p, p.fields);

        // The body.
        step = arriving.readBody(reader);
        // A body that fails is answered 400 or 413, or the connection closed; a body broken
        // in two ways may be found by either first.
        r.bodyFailed = step.event == Event::Error;
        r.bodyDone = step.event == Event::BodyDone;
        if (r.bodyFailed)
            require(step.status == 400 || step.status == 413 || step.status == 431,
                    "a failed body is refused with 400, 413 or 431");
        BodyStore& store = reader.body();
        const std::uint64_t stored = store.size();
        const BodyStore::Memory memory = store.takeMemory();
        r.bodyBytes.assign(memory.data(), memory.size());
        char rest[512];
        for (long n; (n = store.readNext(rest, sizeof rest)) > 0;)
            r.bodyBytes.append(rest, static_cast<std::size_t>(n));
        require(r.bodyBytes.size() == stored, "the store gives back what it kept");
        require(r.bodyBytes.size() <= kBodyLimit, "body within its limit");
        if (r.bodyDone && verdict.body == RequestVerdict::Body::Length)
            require(r.bodyBytes.size() == verdict.length, "a sized body is read whole");
        if (r.bodyDone && verdict.body == RequestVerdict::Body::None)
            require(r.bodyBytes.empty(), "no body, no body bytes");
        if (!r.bodyDone) break;
        if (arriving.buffered() == 0 && !arriving.deliver()) break;
    }
    return requests;
}

// Where a request is still unfinished when the input ends, the two readings may differ in
// whether it has already failed: the parser looks for the end of a head before it parses more of
// one that came in pieces (a bad line is found at once when the bytes came together, at the
// head's end or its size limit when they came apart), and Beast 1.74 takes a chunk's size from
// its body limit again each time it re-reads a chunk-size line whose extensions are unfinished.
// A request that ends, and where it ends, never differs.
bool sameRequests(const std::vector<Request>& a, const std::vector<Request>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    if (a.empty() || a.back() == b.back()) return true;
    using Stage = Request::Stage;
    const Request& x = a.back();
    const Request& y = b.back();
    auto headUnfinished = [](const Request& r) {
        return r.stage == Stage::Incomplete || r.stage == Stage::ParseError;
    };
    if (headUnfinished(x) && headUnfinished(y)) return true;
    Request xHead = x, yHead = y;
    for (Request* r : {&xHead, &yHead}) {
        r->bodyBytes.clear();
        r->bodyFailed = false;
    }
    const std::string& shorter =
        x.bodyBytes.size() < y.bodyBytes.size() ? x.bodyBytes : y.bodyBytes;
    const std::string& longer = x.bodyBytes.size() < y.bodyBytes.size() ? y.bodyBytes : x.bodyBytes;
    return xHead == yHead && !x.bodyDone && !y.bodyDone &&
           longer.compare(0, shorter.size(), shorter) == 0;
}

std::string describe(const std::vector<Request>& requests) {
    std::string out;
    for (const Request& r : requests) {
        out += "[stage " + std::to_string(static_cast<int>(r.stage)) + " " + r.error + " " +
               r.method + " " + r.target + " fields " + std::to_string(r.fields.size()) +
               " status " + std::to_string(r.status) + " body " +
               std::to_string(r.bodyBytes.size()) + (r.bodyDone ? " done" : "") +
               (r.bodyFailed ? " failed" : "") + "] ";
    }
    return out;
}

}  // namespace
}  // namespace quoril::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quoril::fuzz;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<Request> whole = readAll(input, 0);
    // The piece size comes from the last byte, so the fuzzer varies it too.
    const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 17;
    const std::vector<Request> pieces = readAll(input, piece);
    if (!sameRequests(whole, pieces))
        std::fprintf(stderr, "whole: %s\npieces of %zu: %s\n", describe(whole).c_str(), piece,
                     describe(pieces).c_str());
    require(sameRequests(whole, pieces), "requests are read the same however the bytes arrive",
            input);
    return 0;
}
