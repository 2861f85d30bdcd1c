/*
 * Checks Md5Digest against known digests, then makes each of four CryptoAPI calls fail in turn and
 * expects the system's text for that error in the exception. The md5 helper runs construction,
 * update and hexDigest in one go, so a failure in whichever step makes the armed call comes out
 * through it. The last test covers the error texts themselves.
 */
#include "diagnostics/md5_digest.h"

#include "diagnostics/system_error_text.h"
#include "support/crypto_test_hook.h"
#include "support/rfc1321_vectors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quoril {
namespace {

std::string md5(const std::string& text) {
    Md5Digest digest;
    digest.update(text);
    return digest.hexDigest();
}

TEST(Md5Digest, GivesTheRfc1321DigestsAsLowercaseHex) {
    struct Vector {
        std::string input;
        const char* digest;
    };
    std::vector<Vector> vectors;
    for (const auto& v : test::kRfc1321Vectors) vectors.push_back({v.input, v.digest});
    // The length 3 keeps the NUL and the b after it in the input; code that stopped at the NUL
    // would give the digest of "a".
    vectors.push_back({std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"});
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.input);
        EXPECT_EQ(md5(v.input), v.digest);
    }
}

#ifndef _WIN32
// Failures come from the Linux layer's hook; Windows' CryptoAPI cannot be made to fail on demand.
TEST(Md5Digest, ACryptoApiFailureThrowsTheSystemTextOfItsError) {
    struct Failure {
        const char* function;
        DWORD error;
    };
    const std::vector<Failure> failures = {
        {"CryptAcquireContextW", NTE_BAD_PROV_TYPE},
        {"CryptCreateHash", NTE_BAD_ALGID},
        {"CryptHashData", NTE_BAD_HASH_STATE},
        {"CryptGetHashParam", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.function);
        // Must not be empty, or an exception without a text would pass the comparison below.
        const std::string expected = systemErrorText(f.error);
        ASSERT_FALSE(expected.empty());
        platform::failNextCryptoCall(f.function, f.error);
        try {
            md5("/srv/app.py");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // Nothing is left broken behind the failure.
        EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    }
}
#endif  // !_WIN32

TEST(SystemErrorText, GivesTheSystemTextUnchangedOrNothing) {
    const std::string known = systemErrorText(ERROR_FILE_NOT_FOUND);
    // Stops the test on a text too short for the next line, where size() - 2 could wrap around.
    ASSERT_GT(known.size(), 2u);
    EXPECT_EQ(known.substr(known.size() - 2), "\r\n");  // the closing line break stays
    EXPECT_EQ(known.find('\0'), std::string::npos);
    EXPECT_EQ(systemErrorText(0xDEADu), "");

    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND}) {
        // The last error is per-thread state that other calls may overwrite, so it is set
        // immediately before it is read.
        SetLastError(code);
        EXPECT_EQ(lastErrorText(), systemErrorText(code));
    }
}

}  // namespace
}  // namespace quoril
