// A static file's bytes after its head: plain, from the page cache to the socket with sendfile;
// over TLS, through one piece-sized buffer that the session encrypts. Either way one connection
// sends at most a turn's worth before the others on its thread get theirs.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/client_stream.h"
#include "net/file_body.h"

namespace quoril::server {

class FileSender {
  public:
    // The connection the file goes to, kept alive by the sender while it waits.
    class Owner {
      public:
        virtual ~Owner() = default;
        // waiting: the socket is full, or a write is in flight (the send time-out runs);
        // false once that ended.
        virtual void fileWaiting(bool waiting) = 0;
        // Its other connections had their turn: send on, unless the connection has gone.
        virtual void fileTurn() = 0;
        // whole: every byte went out; false: the client is gone or the file shrank below its
        // declared length (no clean end).
        virtual void fileEnded(bool whole) = 0;
    };

    // A file goes out in pieces of this size, other connections served in between.
    static constexpr std::size_t kPiece = 1024 * 1024;
    // What one connection sends at most before the others on its thread get a turn.
    static constexpr std::size_t kTurn = 4 * kPiece;

    FileSender(ClientStream& stream, boost::asio::any_io_executor executor);

    void assign(FileBody file) { file_ = std::move(file); }
    bool pending() const { return file_.has_value(); }
    void cancel() { file_.reset(); }
    // Bytes that went out since the last call.
    std::uint64_t takeSent() { return std::exchange(sent_, 0); }
    // Sends on from where it stopped; ends in one of owner's calls.
    void send(std::shared_ptr<Owner> owner);

  private:
    void sendPlain(std::shared_ptr<Owner> owner);
    void sendOverTls(std::shared_ptr<Owner> owner);
    void end(Owner& owner, bool whole);

    ClientStream& stream_;
    boost::asio::any_io_executor executor_;
    std::optional<FileBody> file_;
    std::uint64_t sent_ = 0;
    std::vector<char> piece_;  // over TLS the file passes through here
};

}  // namespace quoril::server
