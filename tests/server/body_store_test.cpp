/*
 * Checks that a BodyStore gives back the bytes it took, in order, whether they lie in its memory
 * part or in the file behind it. Bytes come in by append, or straight into the buffer that room
 * offers, followed by commit. They come out by takeMemory for the first part and then readNext
 * until it returns 0. The small memory limits given to the constructor let short bodies cross the
 * boundary between the two.
 */
#include "http/body_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace quoril::server {
namespace {

// Makes a text whose bytes depend on their position. The i / 13 term shifts the letters after
// every 13 bytes, so the text repeats after 169 bytes and not after 26, and a lost or misplaced
// piece is likelier to show. The first letters are a, h, o; byte 13 is (91 + 1) % 26 = 14, an o.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return text;
}

// Everything read back: the memory part, then the file part in pieces of the size given.
std::string readBack(BodyStore& store, std::size_t piece) {
    BodyStore::Memory memory = store.takeMemory();
    std::string out(memory.begin(), memory.end());
    std::string buffer(piece, '\0');
    for (;;) {
        long n = store.readNext(buffer.data(), buffer.size());
        EXPECT_GE(n, 0);
        // The expectation above records a negative result but does not leave the function, so the
        // loop has to end on a failure as well as at the end of the body.
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

TEST(BodyStore, KeepsTheFirstBytesInMemoryAndTheRestInAFile) {
    struct Case {
        std::size_t total;
        std::size_t appendPiece;
        std::size_t readPiece;
        std::size_t inMemory;
    } cases[] = {
        {0, 1, 16, 0},
        {1000, 100, 16, 1000},
        {4096, 4096, 16, 4096},    // exactly the memory part
        {4097, 4096, 16, 4096},    // one byte in the file
        {50000, 333, 4096, 4096},  // appends straddling the boundary
        {50000, 50000, 7, 4096},   // one append, read in odd pieces
    };
    for (const Case& c : cases) {
        BodyStore store({}, 4096);
        const std::string body = pattern(c.total);
        // With pieces of 333, twelve appends bring 3996 bytes; the thirteenth puts 100 in memory
        // and its other 233 in the file.
        for (std::size_t pos = 0; pos < body.size(); pos += c.appendPiece)
            ASSERT_TRUE(store.append(std::string_view(body).substr(pos, c.appendPiece)))
                << store.error();
        EXPECT_EQ(store.size(), c.total);
        BodyStore::Memory memory = store.takeMemory();
        EXPECT_EQ(memory.size(), c.inMemory) << c.total;
        std::string all(memory.begin(), memory.end());
        std::string buffer(c.readPiece, '\0');
        long n = 0;
        while ((n = store.readNext(buffer.data(), buffer.size())) > 0)
            all.append(buffer.data(), static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0);
        // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not two bodies of up
        // to 50000 bytes.
        EXPECT_TRUE(all == body) << c.total << " bytes in pieces of " << c.appendPiece;
    }
}

TEST(BodyStore, BytesReceivedInPlaceComeBeforeTheAppendedOnes) {
    struct Case {
        std::uint64_t declared;
        std::size_t room;  // the memory part's room once expected
    } cases[] = {{0, 0}, {10, 10}, {4096, 4096}, {5000, 4096}};
    for (const Case& c : cases) {
        BodyStore store({}, 4096);
        store.expect(c.declared);
        // Three bytes more than declared, so that something is left to append in each case. For
        // 5000 declared the room is 4096 and 907 bytes are appended.
        const std::string body = pattern(static_cast<std::size_t>(c.declared) + 3);
        BodyStore::Room room = store.room();
        ASSERT_EQ(room.size, c.room) << c.declared;
        // Received in two reads, then what did not fit appended.
        const std::size_t first = room.size / 3;
        std::copy_n(body.data(), first, room.data);
        store.commit(first);
        // The room has to be asked for again after a commit, as it then starts behind the
        // committed bytes. Of 10 bytes, 3 are taken first and 7 remain.
        room = store.room();
        ASSERT_EQ(room.size, c.room - first);
        std::copy_n(body.data() + first, room.size, room.data);
        store.commit(room.size);
        EXPECT_EQ(store.room().size, 0u);
        ASSERT_TRUE(store.append(std::string_view(body).substr(c.room))) << store.error();
        EXPECT_EQ(store.size(), body.size());
        EXPECT_TRUE(readBack(store, 1000) == body) << c.declared;
    }
}

TEST(BodyStore, DefaultMemoryPartIsTheIisPreload) {
    // What the extension gets in lpbData and no more: a stalled upload holds little memory.
    EXPECT_EQ(BodyStore::kMemoryBytes, 48u * 1024);
    BodyStore store;
    const std::string body = pattern(BodyStore::kMemoryBytes * 3 + 12345);
    store.expect(body.size());
    EXPECT_EQ(store.room().size, BodyStore::kMemoryBytes) << "made no larger than the part";
    ASSERT_TRUE(store.append(body));
    EXPECT_EQ(store.takeMemory().size(), BodyStore::kMemoryBytes);
    // The same body without expect: announcing the size is optional and does not change what is
    // read back.
    BodyStore again;
    ASSERT_TRUE(again.append(body));
    EXPECT_EQ(readBack(again, 65536), body);
}

TEST(BodyStore, AnUnusableDirectoryIsReportedNotLost) {
    BodyStore store("/nonexistent/quoril", 4);
    EXPECT_TRUE(store.append("abcd")) << "the memory part needs no file";
    EXPECT_FALSE(store.append("e"));
    EXPECT_NE(store.error().find("/nonexistent/quoril"), std::string::npos) << store.error();
    EXPECT_FALSE(store.append("f")) << "stays failed";
}

TEST(BodyStore, LeavesNoNamedFileBehind) {
    namespace fs = std::filesystem;
    const test::TempDir temp;
    const fs::path& dir = temp.path();
    {
        // Only 2 of the 11 bytes fit in memory, so the file is in use while the directory is
        // looked at, and still has no name there.
        BodyStore store(dir.string(), 2);
        ASSERT_TRUE(store.append("hello world"));
        EXPECT_TRUE(fs::is_empty(dir));
        EXPECT_EQ(readBack(store, 3), "hello world");
    }
}

}  // namespace
}  // namespace quoril::server
