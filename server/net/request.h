// One request on a connection, from its first byte to the end of its response: what was read of
// it and what was decided about it. The connection replaces it whole when the next one begins.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "config/options.h"
#include "http/access_log.h"
#include "http/path_mapping.h"
#include "http/request_reader.h"
#include "http/response_framing.h"
#include "http/static_file.h"
#include "http/trusted_proxies.h"
#include "isapi/server_variables.h"
#include "net/worker_counters.h"

namespace quoril::server {

struct Request {
    // What a request leaves to the next on its connection: the room of its strings, no bytes.
    struct Room {
        std::string rawHead;
        std::string requestLine;
    };
    explicit Request(const ServerOptions& options, Room room = {});
    // Gives up that room, a large head's excepted (an idle connection would hold it); the
    // request is then done with.
    Room takeRoom();
    static constexpr std::size_t kRoomKept = 4096;

    RequestReader reader;     // the head, its verdict and the body as they arrive
    std::string requestLine;  // read by the callbacks too: set before dispatch, kept until done
    std::chrono::steady_clock::time_point headDeadline;
    std::time_t time = 0;                           // when the head began, for the access log
    std::chrono::steady_clock::time_point started;  // the same, for the request's duration
    std::chrono::steady_clock::time_point bodyStarted;
    std::string referer, userAgent;  // for the access log
    std::string client;              // the client's address: the peer's, or a trusted proxy's word
    bool forwardedHttps = false;     // a trusted proxy says the client came over HTTPS
    ScriptMapping mapping;
    std::string query;
    bool sound = false;  // the head passed every check; its framing can be trusted
    std::atomic<bool> logged{false};
    InFlight inFlight;  // from the head's first byte to the response's end

    // Once the head is parsed: its request line, and what the access log and the server
    // variables take from its fields (the client as a trusted proxy names it).
    void noteHead(const TrustedProxies& proxies, std::string_view peer);
    void takeRequestLine() {
        const std::string& head = reader.rawHead();
        requestLine.assign(head, 0, head.find("\r\n"));
    }
    // The first field of that name, empty when there is none (before takeFacts).
    std::string_view field(std::string_view name) const;
    // Every field of that name, values joined by ", " in order.
    std::string joinedField(std::string_view name) const;
    // The parsed head's facts the response depends on.
    RequestSide side() const;
    bool bodyFollows() const { return reader.verdict().body != RequestVerdict::Body::None; }
    // What a static file's answer depends on.
    StaticRequest staticRequest() const;
    // Its access-log line (peer: the connection's remote address, for a request with no client).
    AccessRecord accessRecord(std::string_view peer, int status, std::uint64_t bodyBytes) const;
    // The facts of the server variables; the header fields and target are moved out of the
    // parser, the mapping's paths and the query out of this request.
    RequestFacts takeFacts();
};

}  // namespace quoril::server
