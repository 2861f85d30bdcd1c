// Turning the extension's status and header text into the response head on the wire, and framing
// the body bytes that follow it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quoril::server {

// "quoril-server/1.2.3": the Server header of every response, and SERVER_SOFTWARE.
extern const char* const kServerSoftware;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(std::time_t when);

enum class BodyMode {
    Length,   // framed by Content-Length
    Chunked,  // the server chunks it
    Close,    // ends when the connection closes (HTTP/1.0 without a length)
    None,     // no body may follow (HEAD, 1xx, 204, 304)
};

struct RequestSide {
    bool head = false;            // a HEAD request
    unsigned version = 11;        // 10 or 11
    bool clientKeepAlive = true;  // the client allows the connection to stay open
};

struct ResponseHead {
    bool ok = false;
    std::string error;  // why the extension's head was refused
    int statusCode = 0;
    BodyMode mode = BodyMode::Close;
    std::uint64_t contentLength = 0;
    bool keepAlive = false;
    std::string wire;      // status line, headers and the empty line
    std::string trailing;  // bytes the header text carried after its empty line: body bytes
};

// status: "200 OK"; headerText: "Name: value\r\n...\r\n". The server adds Date and Server (unless
// the extension gave them) and its own Connection and framing headers. The extension's hop-by-hop
// headers (Connection, Keep-Alive, Transfer-Encoding, Upgrade, TE, Trailer, Proxy-*) never reach
// the wire: its "Connection: close" closes the connection after the response, and its body bytes
// are always framed by the server. Content-Length fields that disagree, or that come with the
// extension's own Transfer-Encoding, are all dropped (the body is then chunked or
// close-delimited).
ResponseHead buildResponseHead(std::string_view status, std::string_view headerText,
                               const RequestSide& request, std::string_view date,
                               std::string_view server);

// Frames the body bytes of one response after its head.
class BodyFramer {
  public:
    BodyFramer(BodyMode mode, std::uint64_t contentLength);

    // The wire bytes for the next body piece; bytes beyond a declared length are dropped.
    std::string frame(std::string_view data);
    // The same for a body sent as it is (a declared length, or until the close): the part of
    // data that goes on the wire, without a copy. Empty for other modes.
    std::string_view take(std::string_view data);

    struct End {
        bool clean = false;  // the body ended as declared: the connection may be reused
        std::string tail;    // bytes that end the body (the last chunk)
    };
    End finish() const;

    std::uint64_t bodyBytes() const { return sent_; }
    BodyMode mode() const { return mode_; }

  private:
    BodyMode mode_;
    std::uint64_t length_;
    std::uint64_t sent_ = 0;
};

// The reason phrase of each status the server answers with itself; empty for any other.
std::string_view reasonPhrase(int status);

// A complete response of the server's own, with a text/plain body (none for HEAD).
std::string plainResponse(int status, std::string_view body, bool keepAlive, bool head,
                          unsigned version, std::string_view date, std::string_view server,
                          std::string_view extraHeaders = {});

}  // namespace quoril::server
