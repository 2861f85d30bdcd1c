// Who is shown an error's whole text, and the reference everyone else gets.
#include "diagnostics/error_detail.h"
#include "support/crypto_test_hook.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quoril {
namespace {

struct SettingCase {
    const char* text;  // nullptr: the variable is not set
    ErrorDetail setting;
};

TEST(ErrorDetail, SettingTextsAndWhatAnUnknownOneMeans) {
    const SettingCase cases[] = {
        {nullptr, ErrorDetail::Local},
        {"local", ErrorDetail::Local},
        {"all", ErrorDetail::All},
        {"none", ErrorDetail::None},
        // Not readable: nothing is shown rather than everything.
        {"", ErrorDetail::None},
        {"ALL", ErrorDetail::None},
        {"all ", ErrorDetail::None},
        {"yes", ErrorDetail::None},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(errorDetailFrom(c.text), c.setting);
    }
}

struct AddressCase {
    const char* address;
    bool loopback;
};

const AddressCase kAddresses[] = {
    {"127.0.0.1", true},
    {"127.255.3.4", true},
    {"::1", true},
    {"0:0:0:0:0:0:0:1", true},
    {"0000:0000::0001", true},
    {"::ffff:127.0.0.1", true},
    {"::FFFF:127.1.2.3", true},
    {"::ffff:7f00:1", true},
    {"0:0:0:0:0:ffff:127.0.0.1", true},
    // Not this machine, or not known to be.
    {"", false},
    {"203.0.113.7", false},
    {"128.0.0.1", false},
    {"10.127.0.1", false},
    {"0.0.0.0", false},
    {"::", false},
    {"::2", false},
    {"1::1", false},
    {"::ffff:203.0.113.7", false},
    {"::127.0.0.1", false},         // IPv4-compatible, not mapped
    {"64:ff9b::127.0.0.1", false},  // a translator's prefix
    {"2001:db8::1", false},
    {"fe80::1%lo", false},
    // Malformed texts that a careless reading would take for loopback.
    {"127.0.0.1.5", false},
    {"127.0.0", false},
    {"127.0.0.01", false},
    {"0127.0.0.1", false},
    {"127.0.0.256", false},
    {"127.0.0.1 ", false},
    {" 127.0.0.1", false},
    {"127.0.0.1:80", false},
    {"[::1]", false},
    {":::1", false},
    {"::1::", false},
    {"0:0:0:0:0:0:0:0:1", false},
    {"0:0:0:0:0:0:0:1:", false},
    {"00000::1", false},
    {"::ffff:127.0.0.1:0", false},
    {"127.0.0.1::1", false},
    {"localhost", false},
};

TEST(ErrorDetail, LoopbackAddressesInEveryForm) {
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isLoopbackAddress(c.address), c.loopback);
    }
    // A NUL inside the text ends nothing: the address is the whole of it.
    EXPECT_FALSE(isLoopbackAddress(std::string_view("::1\0", 4)));
    EXPECT_FALSE(isLoopbackAddress(std::string_view("127.0.0.1\0", 10)));
}

TEST(ErrorDetail, EachSettingForLoopbackAndRemoteClients) {
    for (const AddressCase& c : kAddresses) {
        SCOPED_TRACE(c.address);
        EXPECT_TRUE(showsErrorDetail(ErrorDetail::All, c.address));
        EXPECT_EQ(showsErrorDetail(ErrorDetail::Local, c.address), c.loopback);
        EXPECT_FALSE(showsErrorDetail(ErrorDetail::None, c.address));
    }
}

TEST(ErrorDetail, ReferencesAreHexAndDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        // Every other one without the system's random source.
        if (i % 2) platform::failNextCryptoCall("CryptAcquireContextW", NTE_NO_MEMORY);
        const std::string reference = newErrorReference();
        ASSERT_EQ(reference.size(), 16u);
        ASSERT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos) << reference;
        ASSERT_TRUE(seen.insert(reference).second) << reference;
    }
}

}  // namespace
}  // namespace quoril
