/*
 * Holds what one request needs from its parsed head to its log record. noteHead() copies out the
 * request line, the logged fields and the client's address; staticRequest() and side() read the
 * parser for the response. takeFacts() comes after those, since it moves the target and the fields
 * out of the parser. takeRoom() passes the string buffers on to a later Request.
 */
#include "net/request.h"

#include "http/ascii.h"

namespace quoril::server {

Request::Request(const ServerOptions& options, Room room)
    : reader({options.maxRequestLine, options.maxHeaderBytes, options.maxBodyBytes},
             std::move(room.rawHead)),
      requestLine(std::move(room.requestLine)) {
    // Drops the previous text but keeps the buffer's capacity, which is the point of handing it
    // over.
    requestLine.clear();
}

Request::Room Request::takeRoom() {
    Room room{reader.takeRawHead(), std::move(requestLine)};
    // A buffer that one unusually large head has grown is let go instead of being carried from
    // request to request.
    if (room.rawHead.capacity() > kRoomKept) room.rawHead = std::string();
    if (room.requestLine.capacity() > kRoomKept) room.requestLine = std::string();
    return room;
}

// The first field of that name wins; a missing field and one with an empty value look the same.
std::string_view Request::field(std::string_view name) const {
    for (const HeaderField& f : reader.parser().fields) {
        if (iequals(f.name, name)) return f.value;
    }
    return {};
}

// Proxies may each add a line of their own: values "a" and "b" on two lines give "a, b", in the
// order received.
std::string Request::joinedField(std::string_view name) const {
    std::string joined;
    for (const HeaderField& f : reader.parser().fields) {
        if (!iequals(f.name, name)) continue;
        if (!joined.empty()) joined.append(", ");
        joined.append(f.value);
    }
    return joined;
}

RequestSide Request::side() const {
    RequestSide side;
    const RequestParser& parser = reader.parser();
    side.head = parser.method == "HEAD";
    side.version = parser.version;
    side.clientKeepAlive = parser.keep_alive();
    return side;
}

void Request::noteHead(const TrustedProxies& proxies, std::string_view peer) {
    takeRequestLine();
    referer = field("Referer");
    userAgent = field("User-Agent");
    ForwardedClient forwarded = forwardedClient(proxies, peer, joinedField("X-Forwarded-For"),
                                                joinedField("X-Forwarded-Proto"));
    client = std::move(forwarded.address);
    forwardedHttps = forwarded.https;
}

StaticRequest Request::staticRequest() const {
    StaticRequest q;
    q.method = reader.parser().method;
    q.ifNoneMatch = field("If-None-Match");
    q.ifModifiedSince = field("If-Modified-Since");
    q.range = field("Range");
    q.ifRange = field("If-Range");
    q.ifMatch = field("If-Match");
    q.ifUnmodifiedSince = field("If-Unmodified-Since");
    return q;
}

AccessRecord Request::accessRecord(std::string_view peer, int status,
                                   std::uint64_t bodyBytes) const {
    AccessRecord record;
    // client is empty until noteHead() has run, so a request that failed earlier is logged under
    // the peer's address.
    record.remote = client.empty() ? peer : std::string_view(client);
    record.when = time ? time : std::time(nullptr);
    record.requestLine = requestLine.empty() ? std::string_view("-") : requestLine;
    record.status = status;
    record.bytes = bodyBytes;
    record.referer = referer;
    record.userAgent = userAgent;
    // Without a started head there is no start time to measure from, and duration keeps its
    // default.
    if (reader.headStarted())
        record.duration = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
    return record;
}

RequestFacts Request::takeFacts() {
    RequestParser& parser = reader.parser();
    const std::string& rawHead = reader.rawHead();
    const std::size_t lineEnd = rawHead.find("\r\n");
    // The 4 stands for the CRLF after the request line and the final empty line. With lineEnd 14
    // and a head of 24 bytes, 6 bytes from offset 16 are kept: "A: b" and its own CRLF.
    RequestFacts f;
    f.method = parser.method;
    // Nothing reads these after the request is handed over: they move.
    f.target = std::move(parser.target);
    f.version = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    f.urlPath = std::move(mapping.urlPath);
    f.scriptName = std::move(mapping.scriptName);
    f.scriptPath = std::move(mapping.scriptPath);
    f.query = std::move(query);
    f.headers = std::move(parser.fields);
    // The header lines without the empty line that ends them.
    f.rawHeaders = rawHead.substr(lineEnd + 2, rawHead.size() - lineEnd - 4);
    return f;
}

}  // namespace quoril::server
