/*
 * Stores the status code and text beside the message, which std::runtime_error copies and returns
 * from what().
 */
#include "diagnostics/http_exception.h"

namespace quoril {

const char* const kServerErrorText = "INTERNAL SERVER ERROR";

HttpException::HttpException(int32_t statusCode, const std::string& statusText,
                             const std::string& message)
    : std::runtime_error(message), statusCode(statusCode), statusText_(statusText) {}

}  // namespace quoril
