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

#include "server_variables.h"

namespace quoril::server {

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Beast 1.74 takes chunk-size lines and trailers of any length: longer ones are refused.
    explicit RequestParser(std::size_t maxChunkLine) : maxChunkLine_(maxChunkLine) {}

    // put(), also bounding each whole chunk-size line within the bytes given: a line begins where
    // the previous chunk's data ended, or where the input begins.
    std::size_t feed(const char* data, std::size_t size, error_code& ec) {
        inputBegin_ = lineBegin_ = data;
        inputEnd_ = data + size;
        return put(boost::asio::const_buffer(data, size), ec);
    }

    std::string method;
    std::string target;
    unsigned version = 11;
    std::vector<HeaderField> fields;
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
            fields.push_back(
                {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
            return;
        }
        // Trailer fields are not request headers; they are only bounded.
        trailerBytes_ += name.size() + value.size() + 4;
        if (trailerBytes_ > maxChunkLine_) ec = boost::beast::http::error::bad_chunk;
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
        // The extensions view points into the input, just before the line's CRLF.
        const auto end = address(extensions.data() + extensions.size());
        const bool measurable = end >= address(lineBegin_) && end <= address(inputEnd_);
        if (extensions.size() > maxChunkLine_ ||
            (measurable && end - address(lineBegin_) > maxChunkLine_))
            ec = boost::beast::http::error::bad_chunk;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
        body.append(data.data(), data.size());
        if (address(data.data()) >= address(inputBegin_) &&
            address(data.data() + data.size()) <= address(inputEnd_))
            lineBegin_ = data.data() + data.size();
        return data.size();
    }
    void on_finish_impl(error_code&) override {}

    static std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

    std::size_t maxChunkLine_;
    std::size_t trailerBytes_ = 0;
    const char* inputBegin_ = nullptr;
    const char* inputEnd_ = nullptr;
    const char* lineBegin_ = nullptr;
};

}  // namespace quoril::server
