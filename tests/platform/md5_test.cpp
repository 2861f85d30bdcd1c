// MD5 itself: the RFC 1321 suite, the lengths where padding spills into another block, and data
// fed in pieces that straddle the 64-byte blocks.
#include "platform/md5.h"
#include "support/rfc1321_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string hex(platform::Md5& md5) {
    unsigned char value[platform::Md5::kSize];
    md5.finish(value);
    std::string text;
    char digits[3];
    for (unsigned char byte : value) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string md5(const std::string& data) {
    platform::Md5 md5;
    md5.update(data.data(), data.size());
    return hex(md5);
}

// Bytes 1, 8, 15, ... (mod 256): no two neighbouring words alike, every byte value in use.
std::string pattern(std::size_t length) {
    std::string data(length, '\0');
    for (std::size_t k = 0; k < length; ++k) data[k] = static_cast<char>((k * 7 + 1) & 0xff);
    return data;
}

TEST(Md5, MatchesTheRfc1321TestSuite) {
    for (const auto& vector : quoril::test::kRfc1321Vectors)
        EXPECT_EQ(md5(vector.input), vector.digest) << vector.input;
}

TEST(Md5, PadsEveryLengthAroundTheBlockEnds) {
    // From 56 bytes on (mod 64) the length no longer fits the last block and needs one more.
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {55, "8c3eb046bcdb1f0ffe75fdbaf890cf13"},  {56, "d5e0fa3122448ddd3d843a9c5ed9e839"},
        {57, "839d97df06aa4f2d02f931151a66111d"},  {63, "1dd0d6ddeb881b118518c2881555f34b"},
        {64, "7b412e00d38c31b0845a4f502d39d5e3"},  {65, "ba03b626aceb7b09c86c2d544afe1dce"},
        {119, "dac58560b386c3d5b29ebbdec5197e10"}, {120, "6818845a0494b5fade3155f6a8e47b15"},
        {127, "84c7b17567b70836d3b39cd28d4631b8"}, {128, "912f49566518d1b4c883f811d86ddecc"},
        {129, "523874fe6549e794ae5195fc606bf474"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5(pattern(c.length)), c.digest) << c.length;
}

TEST(Md5, PiecesAcrossBlockBoundariesHashAsAWhole) {
    const std::string data = pattern(300);
    const char* const whole = "713e123e325cc98790004c7ef2dc0560";
    ASSERT_EQ(md5(data), whole);
    // Two pieces split anywhere, with an empty piece between them.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        platform::Md5 digest;
        digest.update(data.data(), split);
        digest.update(data.data() + split, 0);
        digest.update(data.data() + split, data.size() - split);
        EXPECT_EQ(hex(digest), whole) << "split at " << split;
    }
    // Pieces of one size throughout, from single bytes to more than two blocks.
    for (std::size_t size = 1; size <= 140; ++size) {
        platform::Md5 digest;
        for (std::size_t at = 0; at < data.size(); at += size)
            digest.update(data.data() + at, std::min(size, data.size() - at));
        EXPECT_EQ(hex(digest), whole) << "pieces of " << size;
    }
}

TEST(Md5, AMillionBytes) {
    platform::Md5 digest;
    const std::string thousand(1000, 'a');
    for (int k = 0; k < 1000; ++k) digest.update(thousand.data(), thousand.size());
    EXPECT_EQ(hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
