// Boost.Beast's HTTP/1.1 request parser, kept to its parsing: the request line, the fields as
// received (repeats included), and the decoded body bytes, collected for the connection to take.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <string>
#include <vector>

#include "server_variables.h"

namespace quoril::server {

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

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
                       error_code&) override {
        // Trailer fields are not request headers.
        if (!is_header_done())
            fields.push_back(
                {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace quoril::server
