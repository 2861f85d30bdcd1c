// CryptoAPI MD5 hashing, random bytes and the failure hook.
#include "support/crypto_test_hook.h"
#include "platform_test_support.h"
#include "support/rfc1321_vectors.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform_test::startThread;
using platform_test::UniqueHandle;

// A provider and an MD5 hash made in it, released when it goes.
class Md5 {
  public:
    // The hash is created only if the provider was acquired. After a failure the handles stay 0,
    // and callers find out by testing hash().
    Md5() {
        if (CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
            CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash_);
    }
    // The hash goes before the provider it was made in, and a handle that was never obtained is
    // skipped.
    ~Md5() {
        if (hash_) CryptDestroyHash(hash_);
        if (provider_) CryptReleaseContext(provider_, 0);
    }
    // A copy would hold the same handles and release them a second time.
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    HCRYPTHASH hash() const { return hash_; }
    bool add(const std::string& data) {
        return CryptHashData(hash_, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()), 0);
    }
    // Reading the value finishes the hash: later calls to add fail, while further calls to hex
    // return the same text. "?" cannot equal a digest, so a failed read shows up as a mismatch in
    // the comparing test.
    std::string hex() {
        BYTE value[16];
        // Passes in the room available and comes back as the number of bytes written.
        DWORD length = sizeof value;
        if (!CryptGetHashParam(hash_, HP_HASHVAL, value, &length, 0) || length != 16) return "?";
        std::string text;
        // Two hex digits and the terminating NUL.
        char digits[3];
        for (BYTE byte : value) {
            std::snprintf(digits, sizeof digits, "%02x", byte);
            text += digits;
        }
        return text;
    }

  private:
    HCRYPTPROV provider_ = 0;
    HCRYPTHASH hash_ = 0;
};

// Uses a fresh provider and hash for each call, so calls share no handles and may run on several
// threads. A failure at any step gives "?".
std::string md5(const std::string& data) {
    Md5 digest;
    return digest.hash() && digest.add(data) ? digest.hex() : "?";
}

const auto& kRfc1321 = quoril::test::kRfc1321Vectors;

TEST(Md5, MatchesTheRfc1321TestSuite) {
    for (const auto& vector : kRfc1321) EXPECT_EQ(md5(vector.input), vector.digest) << vector.input;
}

// The pieces join to "message digest". The empty one must succeed and change nothing.
TEST(Md5, DataAddedInPiecesHashesAsAWhole) {
    Md5 digest;
    ASSERT_TRUE(digest.hash());
    for (const char* piece : {"mess", "", "age dig", "est"}) ASSERT_TRUE(digest.add(piece));
    EXPECT_EQ(digest.hex(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5, DataAddedAcrossTheBlockBoundaryHashesAsAWhole) {
    const auto& longest = kRfc1321[6];  // 80 bytes: one whole block and part of another
    const std::string data = longest.input;
    ASSERT_EQ(data.size(), 80u);
    // Both ends are included, so one part is empty at split 0 and at split 80. At split 64 the
    // first part fills an MD5 block exactly and leaves 16 bytes for the second.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        Md5 digest;
        ASSERT_TRUE(digest.hash());
        ASSERT_TRUE(digest.add(data.substr(0, split)));
        ASSERT_TRUE(digest.add(data.substr(split)));
        EXPECT_EQ(digest.hex(), longest.digest) << "split at " << split;
    }
}

// Each thread hashes one vector 200 times and returns its number of mismatches as the exit code,
// so the checks themselves run on the main thread.
TEST(Md5, DigestsOnManyThreadsAtOnceStayApart) {
    std::vector<UniqueHandle> threads;
    for (const auto& vector : kRfc1321) {
        // The captured reference names an element of the shared table, not a loop copy, so it
        // stays valid after the loop moves on.
        threads.emplace_back(startThread([&vector] {
            DWORD wrong = 0;
            for (int i = 0; i < 200; ++i) wrong += md5(vector.input) != vector.digest;
            return wrong;
        }));
    }
    for (auto& thread : threads) {
        ASSERT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
        // Starts at 1 so that a failed GetExitCodeThread cannot look like a thread without
        // mismatches.
        DWORD wrong = 1;
        GetExitCodeThread(thread.get(), &wrong);
        EXPECT_EQ(wrong, 0u);
    }
}

// Entries come and go through the handle table's spare nodes: many at once, each its own state,
// and a handle destroyed before stays invalid once its entry's room serves another.
TEST(Md5, ManyHashesAliveAtOnceStayApartAndDestroyedOnesStayInvalid) {
    // The inputs cycle through the vectors, so neighbouring hashes hold different data and a
    // mix-up between them changes a digest.
    std::vector<std::unique_ptr<Md5>> digests;
    for (int i = 0; i < 100; ++i) {
        digests.push_back(std::make_unique<Md5>());
        ASSERT_NE(digests.back()->hash(), 0u);
        ASSERT_TRUE(digests.back()->add(kRfc1321[i % std::size(kRfc1321)].input));
    }
    // The raw handle values are noted before their owners are reset, as they can no longer be
    // asked for afterwards.
    std::vector<HCRYPTHASH> destroyed;
    // Destroying the even entries leaves gaps between 50 live hashes, whose unfinished state must
    // survive the removals and the new hashes made below.
    for (int i = 0; i < 100; i += 2) {
        destroyed.push_back(digests[i]->hash());
        digests[i].reset();
    }
    for (int i = 0; i < 100; i += 2) {
        digests[i] = std::make_unique<Md5>();
        ASSERT_TRUE(digests[i]->add(kRfc1321[i % std::size(kRfc1321)].input));
    }
    // Covers the untouched odd entries and the replaced even ones alike.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(digests[i]->hex(), kRfc1321[i % std::size(kRfc1321)].digest) << i;
    }
    BYTE value[16];
    DWORD length = sizeof value;
    // The replacements are still alive here. If one had been given an old handle value, these
    // calls would succeed on it instead of failing.
    for (HCRYPTHASH hash : destroyed) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CryptHashData(hash, value, 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
        EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
        EXPECT_FALSE(CryptDestroyHash(hash));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    }
}

TEST(Md5, HashParametersFollowTheSizeProtocol) {
    Md5 digest;
    ASSERT_TRUE(digest.hash());
    // The length goes in as the room offered and comes out as the size of the value, so it is set
    // again before each query.
    DWORD size = 0, length = sizeof size;
    ASSERT_TRUE(
        CryptGetHashParam(digest.hash(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(length, 4u);
    ALG_ID algorithm = 0;
    length = sizeof algorithm;
    ASSERT_TRUE(CryptGetHashParam(digest.hash(), HP_ALGID, reinterpret_cast<BYTE*>(&algorithm),
                                  &length, 0));
    EXPECT_EQ(algorithm, CALG_MD5);

    // Asking for the size, or offering too little room, leaves the hash open.
    length = 0;
    // A null buffer only asks for the size: the length goes in as 0 and comes out as 16.
    EXPECT_TRUE(CryptGetHashParam(digest.hash(), HP_HASHVAL, nullptr, &length, 0));
    EXPECT_EQ(length, 16u);
    BYTE value[16];
    // One byte short of the digest. The call must fail and still report the 16 bytes needed.
    length = 15;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CryptGetHashParam(digest.hash(), HP_HASHVAL, value, &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 16u);
    // The size is a 4-byte value, so the same rule applies to it with room for only 2.
    length = 2;
    EXPECT_FALSE(CryptGetHashParam(digest.hash(), HP_HASHSIZE, value, &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, 4u);

    // Being able to add data now proves that the two digest queries above did not finish the hash.
    ASSERT_TRUE(digest.add("abc"));
    EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
    // Once the value is read, no more data; the value can be read again.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(digest.add("more"));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
}

// Starts from a working provider and hash, so each refusal below is due to the one argument that
// is wrong. The valid pair is released last, where order and repeated release are tested.
TEST(Md5, RefusesWhatItDoesNotOffer) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_MD5, 0, 0, &hash));

    // In turn: a provider type that is not offered, a missing CRYPT_VERIFYCONTEXT, and an extra
    // flag beside it.
    const struct {
        DWORD type;
        DWORD flags;
        DWORD error;
    } acquisitions[] = {
        {2, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
        {PROV_RSA_AES, 0, NTE_BAD_FLAGS},
        {PROV_RSA_AES, CRYPT_VERIFYCONTEXT | 0x8, NTE_BAD_FLAGS},
    };
    for (const auto& a : acquisitions) {
        HCRYPTPROV none = 0;
        // The last error is cleared first, so a code left by an earlier round cannot satisfy the
        // check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CryptAcquireContextW(&none, nullptr, nullptr, a.type, a.flags));
        EXPECT_EQ(GetLastError(), a.error);
        EXPECT_EQ(none, 0u);
    }

    // A live hash handle passed as the provider is refused like 0, so the two kinds of handle are
    // not interchangeable.
    const struct {
        HCRYPTPROV provider;
        ALG_ID algorithm;
        DWORD error;
    } creations[] = {
        {0, CALG_MD5, NTE_BAD_UID},
        {hash, CALG_MD5, NTE_BAD_UID},
        {0x12345678, CALG_MD5, NTE_BAD_UID},
        {provider, 0x8004 /* SHA-1 */, NTE_BAD_ALGID},
    };
    for (const auto& c : creations) {
        HCRYPTHASH none = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CryptCreateHash(c.provider, c.algorithm, 0, 0, &none));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(none, 0u);
    }

    BYTE value[16];
    DWORD length = sizeof value;
    // The reverse mix-up: a live provider handle is not accepted as a hash.
    for (HCRYPTHASH bad : {HCRYPTHASH{0}, HCRYPTHASH{provider}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CryptHashData(bad, value, 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
        EXPECT_FALSE(CryptGetHashParam(bad, HP_HASHVAL, value, &length, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    }
    // The hash is valid here, so only the unknown parameter number can be at fault. The code left
    // by the loop was NTE_BAD_HASH, so NTE_BAD_TYPE must be new.
    EXPECT_FALSE(CryptGetHashParam(hash, 99, value, &length, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);

    EXPECT_TRUE(CryptDestroyHash(hash));
    // Destroying the hash a second time must be reported, not ignored.
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    // A release with non-zero flags must leave the provider open, since the plain release after it
    // is expected to succeed.
    EXPECT_FALSE(CryptReleaseContext(provider, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST(Md5, SuccessLeavesTheLastErrorAlone) {
    // A caller that releases the provider after a failure still reads that failure's code.
    SetLastError(NTE_BAD_ALGID);
    Md5 digest;
    // Acquiring, creating, adding and reading all succeed in this test, so the code set at the top
    // must still be there at the end.
    EXPECT_TRUE(digest.add("x"));
    EXPECT_NE(digest.hex(), "?");
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST(CryptGenRandom, FillsTheWholeBufferAndRefusesABadProvider) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    // More than a signal lets the kernel hand out in one read.
    std::vector<BYTE> first(4096, 0), second(4096, 0);
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(first.size()), first.data()));
    ASSERT_TRUE(CryptGenRandom(provider, static_cast<DWORD>(second.size()), second.data()));
    // Two equal runs of 4096 random bytes are practically impossible, so equality would mean that
    // the buffers were not filled with fresh data.
    EXPECT_NE(first, second);
    // The last bytes are written too: a run of 64 zero bytes would be one chance in 2^512.
    EXPECT_NE(std::vector<BYTE>(first.end() - 64, first.end()), std::vector<BYTE>(64, 0));
    // A null buffer is accepted when no bytes are asked for; with a length of 1 it is an invalid
    // parameter.
    EXPECT_TRUE(CryptGenRandom(provider, 0, nullptr));

    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CryptGenRandom(provider, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    BYTE byte = 0;
    // Tries a handle that was never valid and the one released just above.
    for (HCRYPTPROV bad : {HCRYPTPROV{0}, provider}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CryptGenRandom(bad, 1, &byte));
        EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    }
}

// For each function the hook is armed, a whole digest is made on another thread, and then the full
// sequence runs here. Calls before the named one must succeed, so the armed failure waits for its
// function. The named call fails once with the chosen code, and repeating it at once must succeed.
TEST(CryptoTestHook, FailsTheNamedCallOnceOnTheCallingThreadOnly) {
    const struct {
        const char* function;
        DWORD error;
    } cases[] = {
        {"CryptAcquireContextW", NTE_BAD_PROV_TYPE}, {"CryptCreateHash", NTE_NO_MEMORY},
        {"CryptHashData", NTE_BAD_HASH_STATE},       {"CryptGetHashParam", NTE_BAD_LEN},
        {"CryptDestroyHash", NTE_BAD_HASH},          {"CryptReleaseContext", NTE_BAD_UID},
    };
    for (const auto& c : cases) {
        platform::failNextCryptoCall(c.function, c.error);

        // Another thread is not affected.
        std::string elsewhere;
        // This thread calls all six functions while the failure is still pending. It is joined
        // before the result is read and before this thread makes its own calls.
        std::thread other([&] { elsewhere = md5("abc"); });
        other.join();
        EXPECT_EQ(elsewhere, "900150983cd24fb0d6963f7d28e17f72") << c.function;

        HCRYPTPROV provider = 0;
        HCRYPTHASH hash = 0;
        BYTE value[16];
        DWORD length = sizeof value;
        const std::string function = c.function;
        // Must run straight after the call under test, since it reads the last error.
        const auto failed = [&](BOOL ok) {
            EXPECT_FALSE(ok) << c.function;
            EXPECT_EQ(GetLastError(), c.error) << c.function;
        };
        SetLastError(ERROR_SUCCESS);
        BOOL ok =
            CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
        if (function == "CryptAcquireContextW") {
            failed(ok);
            // The injected failure must not hand out a handle either.
            EXPECT_EQ(provider, 0u);
            ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES,
                                      CRYPT_VERIFYCONTEXT);
        }
        // Fatal, because the calls that follow need a valid handle.
        ASSERT_TRUE(ok) << c.function;
        ok = CryptCreateHash(provider, CALG_MD5, 0, 0, &hash);
        if (function == "CryptCreateHash") {
            failed(ok);
            EXPECT_EQ(hash, 0u);
            ok = CryptCreateHash(provider, CALG_MD5, 0, 0, &hash);
        }
        ASSERT_TRUE(ok) << c.function;
        ok = CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0);
        if (function == "CryptHashData") {
            failed(ok);
            ok = CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0);
        }
        ASSERT_TRUE(ok) << c.function;
        ok = CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
        if (function == "CryptGetHashParam") {
            failed(ok);
            // The length is not set again, so the repeat also relies on the failed call having
            // left enough room in it.
            ok = CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
        }
        ASSERT_TRUE(ok) << c.function;
        // The digest of "abc" begins with 90; had the failed call already added its data, the
        // repeat would have hashed "abcabc".
        EXPECT_EQ(value[0], 0x90) << c.function;  // the failed call added or finished nothing
        ok = CryptDestroyHash(hash);
        if (function == "CryptDestroyHash") {
            failed(ok);
            // The repeat succeeds only if the failed call left the hash in place.
            ok = CryptDestroyHash(hash);
        }
        EXPECT_TRUE(ok) << c.function;
        ok = CryptReleaseContext(provider, 0);
        if (function == "CryptReleaseContext") {
            failed(ok);
            ok = CryptReleaseContext(provider, 0);
        }
        EXPECT_TRUE(ok) << c.function;
    }
}

}  // namespace
