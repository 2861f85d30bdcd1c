/*
 * Sends a static file's remaining range to the client, straight from the descriptor with sendfile
 * on a plain socket, or through a buffer and the stream's writes over TLS. Both paths advance the
 * range in file_ by what was sent and report to the Owner: fileWaiting around each wait for the
 * client, fileEnded once at the end. A plain send stops after a bounded turn and goes on when the
 * owner, called through fileTurn, calls send again. The handlers hold the owner's shared_ptr,
 * which keeps it alive while they are pending.
 */
#include "net/file_sender.h"

#include <boost/asio/post.hpp>

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quoril::server {

namespace net = boost::asio;
using boost::system::error_code;

FileSender::FileSender(ClientStream& stream, net::any_io_executor executor)
    : stream_(stream), executor_(std::move(executor)) {}

void FileSender::send(std::shared_ptr<Owner> owner) {
    if (stream_.secure()) {
        sendOverTls(std::move(owner));
    } else {
        sendPlain(std::move(owner));
    }
}

void FileSender::end(Owner& owner, bool whole) {
    // The file is let go first: what the owner starts from fileEnded then finds the sender without
    // the old one.
    file_.reset();
    owner.fileEnded(whole);
}

void FileSender::sendPlain(std::shared_ptr<Owner> owner) {
    ClientStream::Socket& socket = stream_.socket();
    error_code ec;
    // sendfile gets the raw descriptor, so a full socket must answer EAGAIN here rather than block
    // the network thread.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    std::size_t turn = 0;
    while (file_->remaining > 0 && turn < kTurn) {
        // A copy, since sendfile advances the offset it is given; file_->offset moves by the
        // returned count below.
        off_t offset = static_cast<off_t>(file_->offset);
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_->remaining, kPiece));
        const ssize_t n = ::sendfile(socket.native_handle(), file_->file.get(), &offset, piece);
        if (n > 0) {
            stream_.countSent(static_cast<std::size_t>(n));
            sent_ += static_cast<std::uint64_t>(n);
            file_->offset += static_cast<std::uint64_t>(n);
            file_->remaining -= static_cast<std::uint64_t>(n);
            turn += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Must come before the move into the handler below, which empties owner.
            owner->fileWaiting(true);
            socket.async_wait(ClientStream::Socket::wait_write,
                              [this, owner = std::move(owner)](error_code e) {
                                  owner->fileWaiting(false);
                                  if (e) {
                                      end(*owner, false);
                                      return;
                                  }
                                  owner->fileTurn();
                              });
            return;
        }
        // The peer is gone, or the file shrank below its declared length: no clean end.
        end(*owner, false);
        return;
    }
    // Tested before posting, so a file that ends exactly with the turn is finished now and not a
    // turn later.
    if (file_->remaining == 0) {
        end(*owner, true);
        return;
    }
    net::post(executor_, [owner = std::move(owner)] { owner->fileTurn(); });
}

// TLS encrypts in user space: the file passes through one piece-sized buffer, read as the
// previous piece is taken.
void FileSender::sendOverTls(std::shared_ptr<Owner> owner) {
    constexpr std::size_t kTlsPiece = 64 * 1024;
    piece_.resize(kTlsPiece);
    // A range of 150000 bytes goes out as pieces of 65536, 65536 and 18928.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_->remaining, kTlsPiece));
    const ssize_t n =
        ::pread(file_->file.get(), piece_.data(), want, static_cast<off_t>(file_->offset));
    if (n <= 0) {
        // The file shrank below its declared length: no clean end.
        end(*owner, false);
        return;
    }
    owner->fileWaiting(true);
    // piece_ must stay untouched until the handler runs; the next pread into it happens only from
    // there.
    stream_.asyncWrite(net::buffer(piece_.data(), static_cast<std::size_t>(n)),
                       [this, owner = std::move(owner)](error_code ec, std::size_t written) {
                           owner->fileWaiting(false);
                           if (ec || !file_) {
                               end(*owner, false);
                               return;
                           }
                           sent_ += written;
                           file_->offset += written;
                           file_->remaining -= written;
                           if (file_->remaining == 0) {
                               end(*owner, true);
                               return;
                           }
                           sendOverTls(owner);
                       });
}

}  // namespace quoril::server
