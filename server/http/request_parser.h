// Boost.Beast's HTTP/1.1 request parser, kept to its parsing: the request line, the fields as
// received (repeats included), and the decoded body bytes, collected for the connection to take.
#pragma once

// GCC 12 sees boost::optional in Beast's parser as maybe-uninitialized when built with the
// sanitizers; the warning is about the library's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "http/body_store.h"
#include "http/header_field.h"

namespace quoril::server {

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Beast 1.74 takes chunk-size lines and trailers of any length: longer ones are refused.
    explicit RequestParser(std::size_t maxChunkLine) : maxChunkLine_(maxChunkLine) {}

    // Beast bounds a head that arrives in one piece by its fields alone, leaving out the request
    // line; the whole head is bounded here, however it arrives.
    void header_limit(std::uint32_t limit) {
        headerLimit_ = limit;
        basic_parser::header_limit(limit);
    }

    // put(), also bounding each whole chunk-size line, and the last chunk's line with the
    // trailers, within the bytes given: a line begins where the previous chunk's data ended, or
    // where the input begins. Each is measured as the connection measures one still arriving (all
    // its bytes but the last), so that the verdict does not depend on how the bytes arrive.
    std::size_t feed(const char* data, std::size_t size, error_code& ec) {
        inputBegin_ = lineBegin_ = data;
        inputEnd_ = data + size;
        const bool inHead = !is_header_done();
        const std::size_t n = put(boost::asio::const_buffer(data, size), ec);
        if (inHead) {
            headBytes_ += n;
            if (!ec && is_header_done() && headBytes_ > headerLimit_)
                ec = boost::beast::http::error::header_limit;
        } else if (!ec && chunked() && is_done() &&
                   address(data + n) - address(lineBegin_) > maxChunkLine_ + 1) {
            ec = boost::beast::http::error::bad_chunk;
        }
        return n;
    }

    // feed() for bytes that lie where the body's bytes belong (received in place, or only to be
    // dropped): the body bytes that begin at data stay there instead of being copied into body;
    // kept says how many.
    std::size_t feedInPlace(const char* data, std::size_t size, std::size_t& kept, error_code& ec) {
        inPlace_ = data;
        inPlaceBytes_ = 0;
        const std::size_t n = feed(data, size, ec);
        inPlace_ = nullptr;
        kept = inPlaceBytes_;
        return n;
    }

    // Decoded body bytes go straight into store rather than into body; null: into body. When
    // the store fails, the parse stops with an error and store->error() says why.
    void storeInto(BodyStore* store) { store_ = store; }

    std::string method;
    std::string target;
    unsigned version = 11;
    std::vector<HeaderField> fields;
    // Room made for a head's fields at its first: most heads need no more.
    static constexpr std::size_t kFieldsAtOnce = 16;
    std::string body;  // decoded body bytes not yet taken

  private:
    void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                         int versionNumber, error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = static_cast<unsigned>(versionNumber);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code& ec) override {
        if (!is_header_done()) {
            if (fields.empty()) fields.reserve(kFieldsAtOnce);
            fields.push_back(
                {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
            return;
        }
        // Trailer fields are not request headers; they are only bounded, here early by their
        // least size on the wire ("name:value" CRLF), the whole block once it is read.
        trailerBytes_ += name.size() + value.size() + 3;
        if (trailerBytes_ > maxChunkLine_) ec = boost::beast::http::error::bad_chunk;
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code& ec) override {
        if (data.data() == inPlace_ && body.empty()) {
            inPlace_ += data.size();
            inPlaceBytes_ += data.size();
            return data.size();
        }
        take(data, ec);
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
        // The extensions view points into the input, just before the line's CRLF: the line
        // counts up to and including its CR.
        const auto end = address(extensions.data() + extensions.size());
        const bool measurable = end >= address(lineBegin_) && end <= address(inputEnd_);
        if (extensions.size() > maxChunkLine_ ||
            (measurable && end + 1 - address(lineBegin_) > maxChunkLine_))
            ec = boost::beast::http::error::bad_chunk;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
        take(data, ec);
        if (address(data.data()) >= address(inputBegin_) &&
            address(data.data() + data.size()) <= address(inputEnd_))
            lineBegin_ = data.data() + data.size();
        return data.size();
    }
    void on_finish_impl(error_code&) override {}

    void take(string_view data, error_code& ec) {
        if (store_ == nullptr) {
            body.append(data.data(), data.size());
        } else if (!store_->append(std::string_view(data.data(), data.size()))) {
            ec = boost::beast::http::error::body_limit;
        }
    }

    static std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

    std::size_t maxChunkLine_;
    std::size_t headerLimit_ = 8192;  // Beast's own default
    std::size_t headBytes_ = 0;
    std::size_t trailerBytes_ = 0;
    const char* inputBegin_ = nullptr;
    const char* inputEnd_ = nullptr;
    const char* lineBegin_ = nullptr;
    const char* inPlace_ = nullptr;
    std::size_t inPlaceBytes_ = 0;
    BodyStore* store_ = nullptr;
};

}  // namespace quoril::server
