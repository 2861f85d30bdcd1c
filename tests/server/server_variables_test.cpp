/*
 * Checks how the facts of one request become the server variables an ISAPI extension asks for by
 * name, and how a value reaches the caller's buffer. The tests build ServerVariables from
 * sampleFacts(), some after changing a few fields, and look names up with find(), which gives a
 * pointer to the value or null for an unknown name. copyVariable() is tested apart from that, with
 * its size argument both telling the room and returning the size needed.
 */
#include "isapi/server_variables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "http/response_framing.h"

namespace quoril::server {
namespace {

// A dash turns into an underscore, so X-Spoof and X_Spoof would both end up as HTTP_X_SPOOF; the
// sample request below carries both for that reason.
TEST(CgiHeaderName, UpperCaseWithUnderscores) {
    const std::pair<const char*, const char*> cases[] = {
        {"User-Agent", "HTTP_USER_AGENT"},
        {"host", "HTTP_HOST"},
        {"X-Forwarded-For", "HTTP_X_FORWARDED_FOR"},
        {"ACCEPT", "HTTP_ACCEPT"},
    };
    for (auto& [name, cgi] : cases) EXPECT_EQ(cgiHeaderName(name), cgi);
}

// The colons inside the brackets of an IPv6 address are not the port's: "[::1]" stays whole and
// "[::1]:8080" loses just its last five characters.
TEST(HostWithoutPort, StripsOnlyThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.org", "example.org"}, {"example.org:8080", "example.org"},
        {"[::1]:8080", "[::1]"},        {"[::1]", "[::1]"},
        {"127.0.0.1:80", "127.0.0.1"},
    };
    for (auto& [host, name] : cases) EXPECT_EQ(hostWithoutPort(host), name);
}

RequestFacts sampleFacts() {
    RequestFacts f;
    f.method = "POST";
    f.target = "/app.py/x%20y?a=1";
    f.version = "HTTP/1.1";
    f.urlPath = "/app.py/x y";
    f.scriptName = "/app.py";
    f.scriptPath = "/srv/app.py";
    f.query = "a=1";
    f.contentLength = 3;
    // Host must stay first, as a later test erases the first entry to get a request without it.
    // Accept and Cookie come twice because they are joined differently, with a comma and with a
    // semicolon. X_Spoof stands before X-Spoof so that a lookup which took the first match, or
    // joined both, would show "evil".
    f.headers = {{"Host", "example.org:8080"},
                 {"User-Agent", "t/1"},
                 {"Content-Type", "text/plain"},
                 {"Content-Length", "3"},
                 {"Accept", "a"},
                 {"accept", "b"},
                 {"Cookie", "x=1"},
                 {"Cookie", "y=2"},
                 {"X_Spoof", "evil"},
                 {"X-Spoof", "real"}};
    f.rawHeaders = "Host: example.org:8080\r\n";
    f.remoteAddress = "127.0.0.2";
    f.remotePort = 5555;
    f.localAddress = "127.0.0.1";
    f.localPort = 8080;
    return f;
}

// PATH_INFO holds the whole decoded path, script name included, and not just the "/x y" after the
// script. UNENCODED_URL keeps the target as it was sent, with its %20 and its query.
TEST(ServerVariables, ValuesInIisForm) {
    ServerVariables v(sampleFacts());
    const std::pair<const char*, const char*> expected[] = {
        {"PATH_INFO", "/app.py/x y"},
        {"URL", "/app.py/x y"},
        {"SCRIPT_NAME", "/app.py"},
        {"UNENCODED_URL", "/app.py/x%20y?a=1"},
        {"PATH_TRANSLATED", "/srv/app.py"},
        {"SCRIPT_TRANSLATED", "/srv/app.py"},
        {"QUERY_STRING", "a=1"},
        {"REQUEST_METHOD", "POST"},
        {"CONTENT_LENGTH", "3"},
        {"CONTENT_TYPE", "text/plain"},
        {"SERVER_NAME", "example.org"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SOFTWARE", kServerSoftware},
        {"REMOTE_ADDR", "127.0.0.2"},
        {"REMOTE_HOST", "127.0.0.2"},
        {"REMOTE_PORT", "5555"},
        {"LOCAL_ADDR", "127.0.0.1"},
        {"HTTPS", "off"},
        {"SERVER_PORT_SECURE", "0"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"ALL_RAW", "Host: example.org:8080\r\n"},
        {"HTTP_HOST", "example.org:8080"},
        {"HTTP_USER_AGENT", "t/1"},
        {"http_user_agent", "t/1"},
        {"HTTP_ACCEPT", "a, b"},
        {"HTTP_COOKIE", "x=1; y=2"},
        {"HTTP_X_SPOOF", "real"},
    };
    for (auto& [name, value] : expected) {
        const std::string* found = v.find(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(*found, value) << name;
    }
    // Content-Type and Content-Length are in the request but have no HTTP_ form. The dash in
    // HTTP_USER-AGENT must not match, since a name has to be in its CGI spelling. HTTPS_KEYSIZE
    // and CERT_FLAGS are unknown here because this request has no tlsVariables.
    for (const char* unknown :
         {"HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH", "HTTP_NOPE", "HTTP_USER-AGENT", "APP_POOL_ID",
          "INSTANCE_ID", "UNICODE_URL", "HTTPS_KEYSIZE", "CERT_FLAGS"})
        EXPECT_EQ(v.find(unknown), nullptr) << unknown;
}

// Each name is found in any letter case, and a name one letter off, one short or one long (an
// ALL_HTTP line's name cut at the wrong place, say) finds nothing.
TEST(ServerVariables, NamesMatchWholeAndInAnyCase) {
    ServerVariables v(sampleFacts());
    const char* known[] = {
        "URL",
        "HTTPS",
        "ALL_RAW",
        "ALL_HTTP",
        "PATH_INFO",
        "LOCAL_ADDR",
        "REMOTE_ADDR",
        "REMOTE_HOST",
        "REMOTE_PORT",
        "SCRIPT_NAME",
        "SERVER_NAME",
        "SERVER_PORT",
        "CONTENT_TYPE",
        "QUERY_STRING",
        "UNENCODED_URL",
        "CONTENT_LENGTH",
        "REQUEST_METHOD",
        "PATH_TRANSLATED",
        "SERVER_PROTOCOL",
        "SERVER_SOFTWARE",
        "GATEWAY_INTERFACE",
        "SCRIPT_TRANSLATED",
        "SERVER_PORT_SECURE",
    };
    // A changed name could happen to spell another known one; such a name is left out of the check
    // that nothing is found.
    auto isKnown = [&known](const std::string& name) {
        for (const char* k : known)
            if (name == k) return true;
        return false;
    };
    for (const char* name : known) {
        const std::string upper = name;
        const std::string* value = v.find(upper);
        ASSERT_NE(value, nullptr) << upper;
        std::string lower = upper, mixed = upper;
        for (std::size_t i = 0; i < upper.size(); ++i) {
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(upper[i])));
            // Lowers every second letter, so that URL becomes UrL.
            if (i % 2 == 1) mixed[i] = lower[i];
        }
        // Pointers are compared here, not texts: each spelling has to lead to the very same stored
        // value.
        EXPECT_EQ(v.find(lower), value) << lower;
        EXPECT_EQ(v.find(mixed), value) << mixed;
        // For URL these are RL, UR, URLS, XURL and URL_.
        std::vector<std::string> nearMisses = {upper.substr(1), upper.substr(0, upper.size() - 1),
                                               upper + "S", "X" + upper, upper + "_"};
        for (std::size_t i = 0; i < upper.size(); ++i) {
            std::string off = upper;
            // An X already in that place becomes Y, so that the result always differs from the
            // name by one letter.
            off[i] = off[i] == 'X' ? 'Y' : 'X';
            nearMisses.push_back(off);
        }
        for (const std::string& miss : nearMisses) {
            if (!isKnown(miss)) {
                EXPECT_EQ(v.find(miss), nullptr) << miss;
            }
        }
    }
}

// HTTPS follows the https flag and SERVER_PORT_SECURE follows tls. They differ when TLS ends at a
// proxy: the client's side is secure, this server's own port is not.
TEST(ServerVariables, SecureForms) {
    RequestFacts tls = sampleFacts();
    tls.tls = tls.https = true;
    tls.tlsVariables = {{"HTTPS_KEYSIZE", "256"}, {"CERT_FLAGS", "0"}};
    ServerVariables v(tls);
    EXPECT_EQ(*v.find("HTTPS"), "on");
    EXPECT_EQ(*v.find("SERVER_PORT_SECURE"), "1");
    EXPECT_EQ(*v.find("HTTPS_KEYSIZE"), "256");
    EXPECT_EQ(*v.find("CERT_FLAGS"), "0");

    RequestFacts proxied = sampleFacts();
    proxied.https = true;  // a trusted proxy's X-Forwarded-Proto
    ServerVariables p(proxied);
    EXPECT_EQ(*p.find("HTTPS"), "on");
    EXPECT_EQ(*p.find("SERVER_PORT_SECURE"), "0");
}

// A repeated header takes the place of its first appearance, with its values joined as in a single
// lookup. Each line is the name, a colon without a space, the value and a bare newline.
TEST(ServerVariables, AllHttpListsEachHeaderOnceWithoutBodyFieldsOrUnderscoreNames) {
    ServerVariables v(sampleFacts());
    EXPECT_EQ(*v.find("ALL_HTTP"),
              "HTTP_HOST:example.org:8080\nHTTP_USER_AGENT:t/1\nHTTP_ACCEPT:a, b\n"
              "HTTP_COOKIE:x=1; y=2\nHTTP_X_SPOOF:real\n");
}

TEST(ServerVariables, WithoutHostTheServerNameIsTheLocalAddress) {
    RequestFacts f = sampleFacts();
    f.headers.erase(f.headers.begin());
    // The Content-Length header still says 3, so the 0 expected below shows that CONTENT_LENGTH
    // comes from this field and not from the header.
    f.contentLength = 0;
    ServerVariables v(f);
    EXPECT_EQ(*v.find("SERVER_NAME"), "127.0.0.1");
    EXPECT_EQ(*v.find("CONTENT_LENGTH"), "0");
}

TEST(CopyVariable, BufferContract) {
    const std::string value = "abcdef";  // needs 7 bytes with its NUL
    struct Case {
        const std::string* value;
        bool nullBuffer;
        DWORD size;
        BOOL result;
        DWORD sizeAfter;
        bool written;
    } cases[] = {
        {&value, false, 7, TRUE, 7, true},    // exact fit
        {&value, false, 100, TRUE, 7, true},  // room to spare: size is what was written
        {&value, false, 6, FALSE, 7, false},  // one short: needed size, nothing written
        {&value, false, 0, FALSE, 7, false},
        {&value, true, 50, FALSE, 7, false},     // no buffer: needed size
        {nullptr, false, 50, FALSE, 50, false},  // unknown: size unchanged, nothing written
    };
    for (const Case& c : cases) {
        char buffer[128];
        // The filler makes untouched bytes visible, both when nothing may be written and beyond
        // the end of a written value.
        std::memset(buffer, 'Z', sizeof buffer);
        DWORD size = c.size;
        EXPECT_EQ(copyVariable(c.value, c.nullBuffer ? nullptr : buffer, &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        if (c.written) {
            EXPECT_STREQ(buffer, "abcdef");
        } else {
            EXPECT_EQ(buffer[0], 'Z');
        }
        // Index 7 is the first byte after the six letters and their NUL. When nothing was written,
        // index 0 was checked just above, so index 1 is looked at.
        EXPECT_EQ(buffer[c.written ? 7 : 1], 'Z') << "nothing past the NUL";
    }
    std::string empty;
    char one[1] = {'Z'};
    DWORD size = 1;
    // An empty value still needs one byte, for its NUL, and is a success, unlike an unknown
    // variable.
    EXPECT_TRUE(copyVariable(&empty, one, &size));
    EXPECT_EQ(one[0], '\0');
    // Without a size there is no telling how much room the buffer has, so the call fails.
    EXPECT_FALSE(copyVariable(&value, one, nullptr));
}

}  // namespace
}  // namespace quoril::server
