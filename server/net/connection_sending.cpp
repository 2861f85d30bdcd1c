// What a connection sends: the response channel's bytes, written as far as the socket takes
// them at once, and a static file's after its head.
#include "net/connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>

namespace quoril::server {

namespace net = boost::asio;
using boost::beast::error_code;

void Connection::writeSome() {
    std::vector<net::const_buffer> buffers = channel_.nextBuffers();
    // What the socket takes now is written here: through the reactor, the write's end would
    // cost the loop another turn. Only a full socket waits for room, and a fast reader of a
    // long response lets the other connections go first after a while, as with a file.
    std::size_t turn = 0;
    while (!buffers.empty() && phase_ != Phase::Closed) {
        if (turn >= FileSender::kTurn) {
            net::post(executor_, [self = shared_from_this()] { self->writeSome(); });
            return;
        }
        const std::ptrdiff_t n = stream_.sendNow(buffers.data(), buffers.size());
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                onWritten(error_code(errno, boost::system::system_category()), 0);
                return;
            }
            break;
        }
        turn += static_cast<std::size_t>(n);
        pace_.took(static_cast<std::size_t>(n));
        channel_.written(static_cast<std::size_t>(n));
        buffers = channel_.nextBuffers();
    }
    if (buffers.empty()) {
        pace_.caughtUp();
        if (files_.pending() && phase_ != Phase::Closed) {
            sendFile();
            return;
        }
        files_.cancel();
        maybeFinish();
        return;
    }
    // The client is judged over each span while bytes wait for it: one that takes nothing, or
    // less than the minimum rate, is dropped at the span's end.
    writeDeadline_ = pace_.waiting(Clock::now());
    armTimer();
    stream_.asyncWriteSome(buffers, [self = shared_from_this()](error_code ec, std::size_t n) {
        self->onWritten(ec, n);
    });
}

void Connection::onWritten(error_code ec, std::size_t bytes) {
    writeDeadline_ = Clock::time_point::max();
    if (ec) {
        closeNow();
        writeSome();  // clears the queue and lets waiting callbacks go
        return;
    }
    pace_.took(bytes);
    channel_.written(bytes);
    writeSome();
}

// ---- static files -------------------------------------------------------------------------------

void Connection::serveStatic() {
    waitingSince_.store(0);
    Request& r = *request_;
    FileFacts facts;
    // The mapped path is resolved and inside its folder: relative to the folder's descriptor.
    const std::string& folder = env_.scripts.folderPath(r.mapping.folder);
    std::string_view relative = r.mapping.scriptPath;
    if (folder != "/") relative.remove_prefix(std::min(relative.size(), folder.size()));
    std::optional<FileBody> file =
        FileBody::open(env_.scripts.folderFd(r.mapping.folder), relative, facts);
    if (!file) {
        reply(404);
        return;
    }
    StaticAnswer a =
        answerStatic(r.staticRequest(), facts, env_.mimeTypes.contentType(r.mapping.scriptPath),
                     env_.options.staticMaxAge);
    if (channel_.replyHead(a.status, a.headers, r.sound && !r.bodyFollows(), a.length)) {
        file->offset = a.offset;
        file->remaining = a.length;
        files_.assign(std::move(*file));
    }
    phase_ = Phase::Finishing;
    maybeFinish();
}

// Runs once the queued head is written.
void Connection::sendFile() {
    if (phase_ == Phase::Closed) {
        files_.cancel();
        return;
    }
    // The owner is this connection, kept alive with it.
    FileSender::Owner* owner = this;
    files_.send(std::shared_ptr<FileSender::Owner>(shared_from_this(), owner));
}

void Connection::fileWaiting(bool waiting) {
    // Judged as the channel's bytes are (see writeSome).
    pace_.took(files_.takeSent());
    writeDeadline_ = waiting ? pace_.waiting(Clock::now()) : Clock::time_point::max();
    if (waiting) armTimer();
}

void Connection::fileTurn() { sendFile(); }

void Connection::fileEnded(bool whole) {
    pace_.caughtUp();
    if (!whole) closeNow();
    maybeFinish();
}

}  // namespace quoril::server
