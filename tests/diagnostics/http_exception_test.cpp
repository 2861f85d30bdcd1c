/*
 * Builds an HttpException for each case and checks that its status code, status text and message
 * survive both copying and throwing. The original and its copy are compared with the case's
 * inputs, then the original is thrown and read back through a reference to its std::runtime_error
 * base.
 */
#include "diagnostics/http_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quoril {
namespace {

struct ExceptionCase {
    int32_t statusCode;
    const char* statusText;
    const char* message;
};

TEST(HttpException, CarriesItsThreeValuesThroughCopiesAndThrows) {
    const std::vector<ExceptionCase> cases = {
        {401, "UNAUTHORIZED", "Access to the script was refused"},
        {404, "NOT FOUND", "No script at /missing.py"},
        {500, "INTERNAL SERVER ERROR", "ValueError: bad\r\n  File \"/app.py\", line 1\n"},
        {404, "NOT FOUND", ""},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.statusText);
        const HttpException original(c.statusCode, c.statusText, c.message);
        const HttpException copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
        for (const HttpException* e : {&original, &copy}) {
            EXPECT_EQ(e->statusCode, c.statusCode);
            EXPECT_EQ(e->statusText(), c.statusText);
            EXPECT_STREQ(e->what(), c.message);
        }
        try {
            // A throw copies the object once more. Catching by reference keeps its dynamic type,
            // which the dynamic_cast below needs; catching by value would slice off the status
            // code and text.
            throw original;
        } catch (const std::runtime_error& caught) {
            const auto* http = dynamic_cast<const HttpException*>(&caught);
            ASSERT_NE(http, nullptr);
            EXPECT_EQ(http->statusCode, c.statusCode);
            EXPECT_EQ(http->statusText(), c.statusText);
            EXPECT_STREQ(caught.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace quoril
