// The one exception that ends a request with an HTTP error response.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quoril {

class HttpException : public std::runtime_error {
  public:
    // The message is what() and becomes the response body and the event-log entry.
    HttpException(int32_t statusCode, const std::string& statusText, const std::string& message);

    std::string statusText() const { return statusText_; }

    int32_t statusCode;

  private:
    std::string statusText_;
};

// The status text of every 500 the extension answers with.
extern const char* const kServerErrorText;  // "INTERNAL SERVER ERROR"

}  // namespace quoril
