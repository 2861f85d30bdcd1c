// A stand-in ISAPI extension for quoril-server's tests. Like the real one it answers
// HttpExtensionProc with HSE_STATUS_PENDING, serves each request on one of its own worker threads
// through the four ECB callbacks, and ends it with HSE_REQ_DONE_WITH_SESSION. What a request does
// is chosen by its script's file name (PATH_TRANSLATED), with parameters from the query string.
// QUORIL_TEST_REPORT names a file where some modes, and TerminateExtension, append a line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/isapi.h"
#include "platform/host_settings.h"

// C linkage keeps the plain name for a lookup at load time, and default visibility exports it even
// in a build that hides symbols.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Does nothing when the variable is unset or empty, and drops the line if the file cannot be
// opened. Text and line break go out in a single O_APPEND write, so lines from several worker
// threads do not overwrite each other.
void appendLine(const char* variable, const std::string& line) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

void report(const std::string& line) { appendLine("QUORIL_TEST_REPORT", line); }

// A view of one ECB for the thread that serves it. It does not own the block. The usual order is
// head(), write() as often as needed, then done(), after which neither the block nor the methods
// that read it may be used.
class Request {
  public:
    explicit Request(EXTENSION_CONTROL_BLOCK* ecb) : ecb_(ecb) { parseQuery(ecb->lpszQueryString); }

    // Fetched as the real extension does: a 20-byte buffer first, then one of the size asked for.
    bool variable(const std::string& name, std::string& value) {
        std::vector<char> buffer(20, '\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!ecb_->GetServerVariable(ecb_->ConnID, const_cast<LPSTR>(name.c_str()), buffer.data(),
                                     &size)) {
            // A size that still fits the buffer means the variable is unavailable, not too long. A
            // value of 35 characters instead fails with size 36, and the second call gets a buffer
            // of exactly that size.
            if (size <= buffer.size()) return false;
            buffer.assign(size, '\0');
            if (!ecb_->GetServerVariable(ecb_->ConnID, const_cast<LPSTR>(name.c_str()),
                                         buffer.data(), &size))
                return false;
        }
        // Copies up to the first NUL.
        value.assign(buffer.data());
        return true;
    }

    // The first value wins when a name is repeated: for a=1&a=2 this gives 1, while params() gives
    // both.
    std::string param(const std::string& name, const std::string& fallback = "") const {
        auto it = params_.find(name);
        return it == params_.end() ? fallback : it->second.front();
    }
    // The fallback is for an absent name only. A value that is empty or not a number gives 0.
    long number(const std::string& name, long fallback) const {
        auto it = params_.find(name);
        return it == params_.end() ? fallback
                                   : std::strtol(it->second.front().c_str(), nullptr, 10);
    }
    std::vector<std::string> params(const std::string& name) const {
        auto it = params_.find(name);
        return it == params_.end() ? std::vector<std::string>() : it->second;
    }

    // The headers string must bring its own closing blank line. The info block only points into
    // both strings, which live until the call returns.
    BOOL head(const std::string& status, const std::string& headers) {
        HSE_SEND_HEADER_EX_INFO info{};
        info.pszStatus = status.c_str();
        info.cchStatus = static_cast<DWORD>(status.size());
        info.pszHeader = headers.c_str();
        info.cchHeader = static_cast<DWORD>(headers.size());
        info.fKeepConn = FALSE;
        return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info,
                                           nullptr, nullptr);
    }
    BOOL write(const std::string& bytes) {
        DWORD size = static_cast<DWORD>(bytes.size());
        return ecb_->WriteClient(ecb_->ConnID, const_cast<char*>(bytes.data()), &size, 0);
    }
    // The whole body: the preloaded bytes, then ReadClient pieces. False if it fell short.
    bool body(std::string& out, DWORD piece, int& calls) {
        out.assign(reinterpret_cast<const char*>(ecb_->lpbData), ecb_->cbAvailable);
        std::vector<char> buffer(piece);
        calls = 0;
        while (out.size() < ecb_->cbTotalBytes) {
            DWORD size = piece;
            ++calls;
            // A successful read of 0 bytes also ends the loop, which otherwise would make no
            // progress and never finish.
            if (!ecb_->ReadClient(ecb_->ConnID, buffer.data(), &size) || size == 0) return false;
            out.append(buffer.data(), size);
        }
        return true;
    }
    void done(DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN) {
        // The ECB must not be touched after this call.
        ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr,
                                    nullptr);
    }
    // A complete response in one go. It calls done(), so the caller must not use the request
    // afterwards.
    void reply(const std::string& type, const std::string& body) {
        head("200 OK", "Content-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        write(body);
        done();
    }

    EXTENSION_CONTROL_BLOCK* ecb() const { return ecb_; }

    // The file name without its last three characters, whatever they are: /site/echo.py gives
    // echo. Without a slash, rfind() gives npos, and adding 1 wraps it to 0, so the whole path is
    // taken as the name.
    std::string mode() const {
        std::string path = ecb_->lpszPathTranslated;
        std::string name = path.substr(path.rfind('/') + 1);
        return name.size() > 3 ? name.substr(0, name.size() - 3) : name;
    }

  private:
    // Splits at & and then at the first = of each item. For a=1&&b&c=x=y this stores a as 1, b as
    // empty and c as x=y. Empty items are skipped and percent escapes are left as they are.
    void parseQuery(const char* query) {
        std::string q = query ? query : "";
        std::size_t pos = 0;
        while (pos <= q.size() && !q.empty()) {
            std::size_t amp = q.find('&', pos);
            std::string item =
                q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            std::size_t eq = item.find('=');
            if (!item.empty())
                params_[item.substr(0, eq)].push_back(
                    eq == std::string::npos ? "" : item.substr(eq + 1));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
    }

    // Borrowed from the server, and valid until done().
    EXTENSION_CONTROL_BLOCK* ecb_;
    std::map<std::string, std::vector<std::string>> params_;
};

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The bytes are read as unsigned. As signed values, those from 0x80 up would be negative and
    // print with more than four hex digits, which would not fit the escape buffer.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out.append(escape);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Every variable the server lists, those ALL_HTTP names, and names asked for with ?var=.
void serveVariables(Request& r) {
    static const char* const names[] = {"ALL_HTTP",          "ALL_RAW",
                                        "CONTENT_LENGTH",    "CONTENT_TYPE",
                                        "GATEWAY_INTERFACE", "HTTPS",
                                        "LOCAL_ADDR",        "PATH_INFO",
                                        "PATH_TRANSLATED",   "QUERY_STRING",
                                        "REMOTE_ADDR",       "REMOTE_HOST",
                                        "REMOTE_PORT",       "REQUEST_METHOD",
                                        "SCRIPT_NAME",       "SCRIPT_TRANSLATED",
                                        "SERVER_NAME",       "SERVER_PORT",
                                        "SERVER_PROTOCOL",   "SERVER_SOFTWARE",
                                        "UNENCODED_URL",     "URL",
                                        "APP_POOL_ID",       "INSTANCE_ID",
                                        "AUTH_TYPE"};
    std::vector<std::string> wanted(std::begin(names), std::end(names));
    std::string allHttp;
    if (r.variable("ALL_HTTP", allHttp)) {
        std::size_t pos = 0;
        // Each line is cut at its first colon, so HTTP_HOST:example adds HTTP_HOST, which is then
        // fetched by itself like the fixed names. A line break at the very end adds no empty name.
        while (pos < allHttp.size()) {
            std::size_t end = allHttp.find('\n', pos);
            std::string line = allHttp.substr(pos, end == std::string::npos ? end : end - pos);
            wanted.push_back(line.substr(0, line.find(':')));
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
    // Not checked against the names already listed, so asking for one of those writes its key
    // twice.
    for (const std::string& extra : r.params("var")) wanted.push_back(extra);

    EXTENSION_CONTROL_BLOCK* ecb = r.ecb();
    std::string json = "{";
    auto add = [&json](const std::string& key, const std::string& valueJson) {
        // Anything beyond the opening brace means an earlier entry, so a comma is due.
        if (json.size() > 1) json.append(", ");
        json.append(jsonString(key)).append(": ").append(valueJson);
    };
    for (const std::string& name : wanted) {
        std::string value;
        // null marks a variable the server refused, as distinct from an empty value, which comes
        // out as "".
        add(name, r.variable(name, value) ? jsonString(value) : "null");
    }
    // The same facts straight from the ECB's fields, under keys of their own, so a test can
    // compare them with the variables.
    add("ecb.method", jsonString(ecb->lpszMethod));
    add("ecb.query", jsonString(ecb->lpszQueryString));
    add("ecb.path_info", jsonString(ecb->lpszPathInfo));
    add("ecb.path_translated", jsonString(ecb->lpszPathTranslated));
    add("ecb.content_type", jsonString(ecb->lpszContentType));
    add("ecb.total_bytes", std::to_string(ecb->cbTotalBytes));
    add("ecb.available", std::to_string(ecb->cbAvailable));
    json.append("}\n");
    r.reply("application/json", json);
}

// GetServerVariable's contract, checked from the extension's side.
void serveContract(Request& r) {
    EXTENSION_CONTROL_BLOCK* ecb = r.ecb();
    std::string failures;
    // Failures are collected instead of stopping at the first, so one reply names every rule that
    // was broken.
    auto check = [&failures](bool ok, const char* what) {
        if (!ok) failures.append(what).append("\n");
    };
    char query[] = "QUERY_STRING";
    std::string expected = ecb->lpszQueryString;
    // Sizes count the closing NUL: the query a=1 needs 4 bytes.
    const DWORD needed = static_cast<DWORD>(expected.size() + 1);

    DWORD size = 0;
    check(!ecb->GetServerVariable(ecb->ConnID, query, nullptr, &size) && size == needed,
          "null buffer: FALSE and the needed size");

    // The Z filling reveals any write into a buffer that is too small. For a=1 the buffer holds
    // three of them, and all must still be there afterwards.
    std::vector<char> small(needed - 1, 'Z');
    size = needed - 1;
    check(!ecb->GetServerVariable(ecb->ConnID, query, small.data(), &size) && size == needed,
          "one byte short: FALSE and the needed size");
    check(std::string(small.begin(), small.end()) == std::string(needed - 1, 'Z'),
          "one byte short: buffer untouched");

    // With the same filling, the last byte can only be NUL if the server wrote it.
    std::vector<char> exact(needed, 'Z');
    size = needed;
    check(ecb->GetServerVariable(ecb->ConnID, query, exact.data(), &size) && size == needed,
          "exact buffer: TRUE and the size written");
    check(std::string(exact.data(), expected.size()) == expected && exact[needed - 1] == '\0',
          "exact buffer: value and NUL");

    // The size must stay at 64, because a larger one is how a caller such as Request::variable()
    // learns that it should try again with more room.
    for (const char* unknown : {"NO_SUCH_VARIABLE", "HTTP_NO_SUCH_HEADER", "UNICODE_URL"}) {
        std::vector<char> buffer(64, 'Z');
        size = 64;
        check(!ecb->GetServerVariable(ecb->ConnID, const_cast<LPSTR>(unknown), buffer.data(),
                                      &size) &&
                  size == 64 && std::string(buffer.begin(), buffer.end()) == std::string(64, 'Z'),
              "unknown name: FALSE, size unchanged, nothing written");
    }
    DWORD zero = 0;
    char none[1];
    check(ecb->ReadClient(ecb->ConnID, none, &zero) && zero == 0,
          "ReadClient of 0 bytes: TRUE, nothing");
    check(!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IS_KEEP_CONN, nullptr, nullptr, nullptr),
          "unsupported request code: FALSE");
    // Has to run before the reply below, which sends the head.
    DWORD early = 5;
    check(!ecb->WriteClient(ecb->ConnID, const_cast<char*>("early"), &early, 0),
          "WriteClient before the head: FALSE");
    r.reply("text/plain", failures.empty() ? "ok\n" : failures);
}

void serveEcho(Request& r) {
    std::string body;
    int calls = 0;
    // The read parameter sets the size of each ReadClient call. With 40 of 100 bytes preloaded and
    // read=20, the report shows 3 calls if each read is filled.
    const DWORD piece = static_cast<DWORD>(r.number("read", 65536));
    const bool complete = r.body(body, piece, calls);
    // Written before the request is ended, since the line takes two numbers from the ECB.
    if (!r.param("report").empty())
        report("echo " + std::string(complete ? "complete" : "short") + " " +
               std::to_string(body.size()) + " of " + std::to_string(r.ecb()->cbTotalBytes) +
               " available " + std::to_string(r.ecb()->cbAvailable) + " calls " +
               std::to_string(calls));
    // A short body gets no head at all, only an error status.
    if (!complete) {
        r.done(HSE_STATUS_ERROR);
        return;
    }
    std::string headers = "Content-Type: application/octet-stream\r\n";
    // With a chunked parameter the head declares no length, so the end of the body has to be
    // marked in another way.
    if (r.param("chunked").empty())
        headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.head("200 OK", headers + "\r\n");
    // An empty body makes no write at all.
    for (std::size_t pos = 0; pos < body.size(); pos += 65536) r.write(body.substr(pos, 65536));
    r.done();
}

// Sends n pieces with no declared length. Results of the writes are ignored, so the loop runs to
// its end even if the client has gone.
void serveStream(Request& r) {
    const long n = r.number("n", 5);
    const long size = r.number("size", 0);
    const long delay = r.number("delay_ms", 0);
    r.head("200 OK", "Content-Type: text/plain\r\n\r\n");
    for (long i = 0; i < n; ++i) {
        // The pause comes after the head and before each piece, the first included.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // With a size, each piece repeats one letter, a for the first and a again for the 27th, so
        // lost or reordered pieces can be seen. Without one, the pieces are numbered lines.
        r.write(size > 0
                    ? std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26))
                    : "chunk " + std::to_string(i) + "\n");
        r.write("");  // an empty write must not end the body
    }
    r.done();
}

// Declares one length and sends another: declare=10&send=7 promises ten bytes and writes xxx, xxx
// and x. Without send the two agree. The name parameter allows another spelling of the header, or
// another header altogether.
void serveLength(Request& r) {
    const long declared = r.number("declare", 10);
    const long sent = r.number("send", declared);
    const std::string name = r.param("name", "Content-Length");
    r.head("200 OK",
           "Content-Type: text/plain\r\n" + name + ": " + std::to_string(declared) + "\r\n\r\n");
    std::string body(static_cast<std::size_t>(sent), 'x');
    for (std::size_t pos = 0; pos < body.size(); pos += 3) r.write(body.substr(pos, 3));
    r.done();
}

// Each kind is one unusual response head, most with a body to match. An unknown kind sends nothing
// and is just ended. The branches share the done() at the bottom, so none may call it or reply()
// itself.
void serveHead(Request& r) {
    const std::string kind = r.param("kind");
    if (kind == "te") {
        // Two framings at once: the length says 99, while the body is already written as chunks
        // and carries five bytes.
        r.head("200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n");
        r.write("5\r\nhello\r\n0\r\n\r\n");
    } else if (kind == "twolengths") {
        // The names differ in case, so the repeat is found only when header names are compared
        // without regard to it. The next kind repeats the header with equal values.
        r.head("200 OK", "Content-Length: 5\r\ncontent-length: 7\r\n\r\n");
        r.write("hello");
    } else if (kind == "samelengths") {
        r.head("200 OK", "Content-Length: 5\r\ncontent-length: 5\r\n\r\n");
        r.write("hello");
    } else if (kind == "split") {
        // A bare line feed inside the header text would start a second header. Both results go to
        // the report file, so a test can see whether the head and the write after it were
        // accepted.
        BOOL sent = r.head("200 OK", "X-A: 1\nInjected: yes\r\n\r\n");
        BOOL wrote = r.write("after");
        report(std::string("split head ") + (sent ? "TRUE" : "FALSE") + " write " +
               (wrote ? "TRUE" : "FALSE"));
    } else if (kind == "badstatus") {
        r.head("20 OK", "Content-Length: 2\r\n\r\n");
        r.write("no");
    } else if (kind == "trailing") {
        // Five of the ten declared bytes follow the blank line within the header string itself,
        // and the write supplies the rest.
        r.head("200 OK", "Content-Length: 10\r\n\r\nhello");
        r.write("world");
    } else if (kind == "smuggle") {
        // Its own chunking, ending early and followed by a fake second response.
        r.head("200 OK", "Transfer-Encoding: chunked\r\n\r\n");
        r.write("5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake");
    } else if (kind == "hopbyhop") {
        // X-Kept is an ordinary header placed among ones that concern a single connection, so a
        // test can tell selective removal from losing them all.
        r.head("200 OK",
               "Connection: close, Keep-Alive\r\nKeep-Alive: timeout=99\r\nUpgrade: websocket\r\n"
               "TE: trailers\r\nTrailer: X-Sum\r\nProxy-Authenticate: Basic\r\n"
               "Proxy-Connection: keep-alive\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\n");
        r.write("ok");
    } else if (kind == "close") {
        r.head("200 OK", "Connection: close\r\nContent-Length: 2\r\n\r\n");
        r.write("ok");
    } else if (kind == "cookies") {
        r.head("200 OK",
               "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\nContent-Length: 2\r\n\r\n");
        r.write("ok");
    } else if (kind == "status") {
        // The default 204 allows no body in HTTP, so this text would stand out if it reached the
        // client.
        r.head(r.param("status", "204") + " Whatever", "X-Status: set\r\n\r\n");
        r.write("must not be sent");
    } else if (kind == "twice") {
        BOOL first = r.head("200 OK", "Content-Length: 2\r\n\r\n");
        BOOL second = r.head("500 Oops", "\r\n");
        // The answer is ok only if the first head was taken and the second refused. Either answer
        // has two bytes, which keeps the declared length true.
        r.write(first && !second ? "ok" : "no");
    } else if (kind == "big") {
        // One header value of 1 MiB unless the query says otherwise.
        const auto bytes = static_cast<std::size_t>(r.number("bytes", 1 << 20));
        r.head("200 OK", "X-Big: " + std::string(bytes, 'b') + "\r\nContent-Length: 2\r\n\r\n");
        r.write("ok");
    } else if (kind == "server") {
        r.head("200 OK",
               "Server: app/1\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 2\r\n\r\n");
        r.write("ok");
    }
    r.done();
}

// Writes until the server refuses, then measures how fast later writes fail.
void serveFlood(Request& r) {
    // Sixteen pieces of 65536 bytes make 1 MiB, so the default of 64 allows up to 1024 writes.
    const long pieces = r.number("mib", 64) * 16;
    const std::string piece(65536, 'f');
    r.head("200 OK", "Content-Type: application/octet-stream\r\n\r\n");
    long written = 0;
    bool refused = false;
    for (; written < pieces; ++written) {
        if (!r.write(piece)) {
            refused = true;
            break;
        }
    }
    long slowestMs = 0;
    // The slowest of five further writes is kept, so a single one that waits shows up. If nothing
    // was refused before, these are ordinary writes and the report says accepted.
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        r.write(piece);
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (ms > slowestMs) slowestMs = ms;
    }
    report("flood " + std::string(refused ? "refused" : "accepted") + " after " +
           std::to_string(written) + " slowest_ms " + std::to_string(slowestMs));
    r.done();
}

// Each mode must end its request exactly once, by done() or by a reply() that calls it. A name not
// listed here falls through to the listing of variables.
void serve(Request& r) {
    const std::string mode = r.mode();
    if (mode == "contract") return serveContract(r);
    if (mode == "echo") return serveEcho(r);
    if (mode == "stream") return serveStream(r);
    if (mode == "length") return serveLength(r);
    if (mode == "head") return serveHead(r);
    if (mode == "flood") return serveFlood(r);
    if (mode == "error") {
        r.head("200 OK", "Content-Type: text/plain\r\n\r\n");
        r.write("partial");
        // The head and part of the body have already gone out when the error is signalled.
        return r.done(HSE_STATUS_ERROR);
    }
    // Ends the request without any head, with the status number taken from the query.
    if (mode == "nohead") return r.done(static_cast<DWORD>(r.number("status", 2)));
    if (mode == "slow") {
        // The two lines frame the sleep, so a test can wait until the request is running and later
        // see whether it was allowed to finish.
        report("slow started");
        std::this_thread::sleep_for(std::chrono::milliseconds(r.number("ms", 500)));
        report("slow finished");
        return r.reply("text/plain", "slow done\n");
    }
    if (mode == "log") {
        // Goes to the file named by a different variable from the one report() uses.
        appendLine(quoril::host_settings::kEventLog,
                   "{\"source\": \"quoril-test\", \"message\": \"hello\"}");
        return r.reply("text/plain", "logged\n");
    }
    serveVariables(r);
}

// The worker pool: requests wait in a queue for one of the threads.
class Pool {
  public:
    explicit Pool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    // The flag is set under the mutex so that a worker between testing it and going to sleep
    // cannot miss the wake-up. The joins then wait for the requests still queued as well as those
    // being served.
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Queues the bare pointer, so the ECB has to stay valid until a worker ends the request.
    void post(EXTENSION_CONTROL_BLOCK* ecb) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(ecb);
        }
        ready_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            EXTENSION_CONTROL_BLOCK* ecb = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // An empty queue here means the pool is stopping. While requests remain they are
                // still taken, even after stopping_ is set, so none is left without its done().
                if (queue_.empty()) return;
                ecb = queue_.front();
                queue_.pop_front();
            }
            // Built after the lock is released, so other workers can take requests while this one
            // is served.
            Request request(ecb);
            // As the real extension does, a worker's first act is to read a server variable; the
            // server fails it for a request it gave up waiting for, which then is only ended.
            std::string path;
            if (!request.variable("PATH_TRANSLATED", path)) {
                // mode() reads the ECB, so the report has to come before done().
                report("given up " + request.mode());
                request.done(HSE_STATUS_ERROR);
                continue;
            }
            serve(request);
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<EXTENSION_CONTROL_BLOCK*> queue_;
    bool stopping_ = false;
    // Declared last, so the mutex, condition, queue and flag already exist when the first thread
    // starts using them.
    std::vector<std::thread> threads_;
};

// Set by GetExtensionVersion and cleared by TerminateExtension. HttpExtensionProc uses it without
// a check, so requests may come only between those two calls.
std::unique_ptr<Pool> gPool;

}  // namespace

TEST_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = HSE_VERSION;
    std::snprintf(version->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "quoril test extension");
    // Up to 32 requests are served at once, and a further one waits in the queue. Slow modes hold
    // their thread for the whole time they sleep.
    gPool = std::make_unique<Pool>(32);
    return TRUE;
}

TEST_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    // One mode answers on the server's thread and returns the final status at once.
    std::string path = ecb->lpszPathTranslated;
    // /sync.py has eight characters. The length test comes first because the subtraction would
    // wrap around for a shorter path.
    if (path.size() >= 8 && path.compare(path.size() - 8, 8, "/sync.py") == 0) {
        Request r(ecb);
        r.head("200 OK", "Content-Length: 5\r\n\r\n");
        r.write("sync\n");
        // The returned status ends the request, so done() is not called here.
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    // A worker may finish the request before this call returns, so the ECB must not be used after
    // it.
    gPool->post(ecb);
    return HSE_STATUS_PENDING;
}

TEST_EXPORT BOOL WINAPI TerminateExtension(DWORD) {
    // Destroying the pool waits for its workers, so the line below comes after whatever the
    // remaining requests report.
    gPool.reset();
    report("terminate");
    return TRUE;
}
