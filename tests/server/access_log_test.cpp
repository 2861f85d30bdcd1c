#include "access_log.h"

#include <gtest/gtest.h>

namespace quoril::server {
namespace {

TEST(AccessLog, CommonLogFormat) {
    EXPECT_EQ(formatAccessLine("127.0.0.1", 784111777, "GET /hello.py HTTP/1.1", 200, 12),
              "127.0.0.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /hello.py HTTP/1.1\" 200 12\n");
    EXPECT_EQ(formatAccessLine("::1", 0, "-", 404, 0),
              "::1 - - [01/Jan/1970:00:00:00 +0000] \"-\" 404 -\n");
}

TEST(AccessLog, ClientBytesCannotForgeLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET /a\"b HTTP/1.1", "GET /a\\x22b HTTP/1.1"},
        {"x\ny", "x\\x0ay"},
        {"back\\slash", "back\\x5cslash"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"plain", "plain"},
    };
    for (auto& [raw, escaped] : cases) EXPECT_EQ(escapeLogText(raw), escaped);
}

}  // namespace
}  // namespace quoril::server
