// A client's bytes reaching a request reader as they reach a connection: `piece` at a time (0:
// all at once) into the reader's buffer, and body bytes straight into the room the reader offers
// whenever the connection would read them there.
#pragma once

#include "http/request_reader.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace quoril::test {

class ArrivingBytes {
  public:
    using Reader = server::RequestReader;

    ArrivingBytes(std::string_view bytes, std::size_t piece, bool inPlace = true)
        : bytes_(bytes), piece_(piece), inPlace_(inPlace) {}

    // The next piece into the buffer; false when every byte has arrived.
    bool deliver() {
        const std::size_t n = next(bytes_.size());
        if (n == 0) return false;
        std::memcpy(buffer_.prepare(n).data(), bytes_.data() + given_, n);
        buffer_.commit(n);
        given_ += n;
        return true;
    }

    // A head: NeedMore only once the bytes have run out.
    Reader::Step readHead(Reader& reader) {
        Reader::Step step = reader.readHead(buffer_);
        while (step.event == Reader::Event::NeedMore && deliver()) step = reader.readHead(buffer_);
        return step;
    }

    // The body after the head, into the reader's store: BodyDone, Error, or NeedMore once the
    // bytes have run out.
    Reader::Step readBody(Reader& reader) {
        reader.beginBody();
        Reader::Step step;
        for (;;) {
            step = reader.feedBody(buffer_, Reader::Sink::Store);
            if (step.event != Reader::Event::NeedMore) break;
            const boost::asio::mutable_buffer room = reader.roomInPlace(buffer_);
            if (!inPlace_ || room.size() == 0) {
                if (!deliver()) break;
                continue;
            }
            const std::size_t n = next(room.size());
            if (n == 0) break;
            std::memcpy(room.data(), bytes_.data() + given_, n);
            given_ += n;
            step = reader.receivedInPlace(n);
            if (step.event == Reader::Event::Error) break;
        }
        return step;
    }

    // Bytes the reader has not taken: those in its buffer, then those yet to arrive.
    std::size_t buffered() const { return buffer_.size(); }
    std::string_view bufferedBytes() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }
    std::string_view notArrived() const { return bytes_.substr(given_); }

  private:
    std::size_t next(std::size_t room) const {
        const std::size_t left = bytes_.size() - given_;
        return std::min(piece_ == 0 ? left : std::min(piece_, left), room);
    }

    std::string_view bytes_;
    std::size_t piece_;
    bool inPlace_;
    std::size_t given_ = 0;
    boost::beast::flat_buffer buffer_;
};

}  // namespace quoril::test
