/*
 * Checks that a response buffer returns what was appended in the order written, wherever the bytes
 * are kept, and that the budget it shares with other buffers counts them correctly. Known text
 * goes in through append, as strings or views, and take() alternates peek and consume to get it
 * out again, wholly or in part. Along the way size(), held() and memory() are compared with sizes
 * the tests work out themselves.
 */
#include "http/response_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quoril::server {
namespace {

constexpr std::uint64_t kNoBound = ~std::uint64_t{0};

// Letters that make a lost, doubled or swapped stretch show up. Steps of 7 alone would repeat
// after 26 bytes; the extra one per 13 bytes stretches that to 169, so byte 0 is 'a' and byte 26
// is 'c'. A seed starts the same sequence further on.
std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + ((i + seed) * 7 + (i + seed) / 13) % 26);
    return text;
}

// Takes up to step bytes (all: 0) as a writer would, the pieces peek shows at most max at a time.
std::string take(ResponseBuffer& buffer, std::size_t step = 0, std::size_t max = 64) {
    std::string out;
    std::string_view pieces[64];
    for (;;) {
        const std::size_t count = buffer.peek(pieces, max);
        if (count == 0) break;
        std::size_t now = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // With step 5 and pieces of 3 and 4 bytes this takes 3, then min(4, 5 - 3) = 2. The
            // subtraction cannot wrap, because both loops end as soon as now reaches step.
            const std::size_t part =
                step == 0 ? pieces[i].size() : std::min(pieces[i].size(), step - now);
            out.append(pieces[i].substr(0, part));
            now += part;
            if (step != 0 && now == step) break;
        }
        // Comes after the copying, as the views refer to bytes the buffer holds; a partly taken
        // piece must lead the next peek.
        buffer.consume(now);
        if (step != 0 && now == step) break;
    }
    return out;
}

TEST(ResponseBuffer, GivesTheBytesBackInOrderFromMemoryThenTheFile) {
    struct Case {
        const char* name;
        std::size_t memoryBytes;
        std::size_t budgetMemory;
        std::vector<std::size_t> appends;
        bool moved;  // appended as strings handed over, else as views
        bool inMemory;
    } cases[] = {
        {"small writes stay in memory", 1024, 1 << 20, {100, 200, 300}, true, true},
        {"views stay in memory too", 1024, 1 << 20, {100, 200, 300}, false, true},
        {"past the memory part to the file", 1000, 1 << 20, {600, 600, 5000}, true, false},
        {"one write larger than the memory part is split", 1000, 1 << 20, {3000}, false, false},
        {"a taken budget sends all to the file", 1000, 0, {10, 20}, true, false},
        {"a file larger than a piece read back",
         1000,
         1 << 20,
         {ResponseBuffer::kFilePiece * 2 + 17, 5},
         true,
         false},
    };
    for (const Case& c : cases) {
        BufferBudget budget(c.budgetMemory, kNoBound);
        ResponseBuffer buffer({kNoBound, c.memoryBytes}, budget);
        std::string expected;
        std::size_t seed = 0;
        for (std::size_t size : c.appends) {
            std::string piece = pattern(size, seed++);
            expected += piece;
            ASSERT_TRUE(c.moved ? buffer.append(std::move(piece))
                                : buffer.append(std::string_view(piece)))
                << c.name << ": " << buffer.error();
        }
        EXPECT_EQ(buffer.size(), expected.size()) << c.name;
        EXPECT_EQ(buffer.allInMemory(64), c.inMemory) << c.name;
        // The smaller limit rules: with a budget of 0 not one byte may stay in memory.
        EXPECT_LE(budget.memory(), std::min(c.memoryBytes, c.budgetMemory)) << c.name;
        EXPECT_EQ(budget.held(), expected.size()) << c.name;
        EXPECT_TRUE(take(buffer, 0, 3) == expected) << c.name;
        EXPECT_TRUE(buffer.empty()) << c.name;
        EXPECT_EQ(budget.held(), 0u) << c.name;
        EXPECT_EQ(budget.memory(), 0u) << c.name;
    }
}

// Writes and sends interleaved as a script and a slow client make them: whatever the mix of
// memory and file at each moment, the client gets the bytes in the order written.
TEST(ResponseBuffer, InterleavedWritesAndSendsKeepTheOrder) {
    BufferBudget budget(1 << 20, kNoBound);
    std::string written, sent;
    {
        ResponseBuffer buffer({kNoBound, 4096}, budget);
        // Appends average roughly 1500 bytes and takes at most about 1250, so a backlog builds up
        // past the 4096 memory bytes. Round 0 appends an empty piece, which must be accepted too.
        for (std::size_t i = 0; i < 400; ++i) {
            std::string piece = pattern((i * 7919) % 3000, i);
            written += piece;
            ASSERT_TRUE(i % 2 ? buffer.append(std::move(piece))
                              : buffer.append(std::string_view(piece)));
            // The + 1 keeps the step from being 0, which would mean take everything.
            sent += take(buffer, (i * 104729) % 2500 + 1, 1 + i % 5);
            ASSERT_EQ(buffer.size(), written.size() - sent.size()) << i;
            ASSERT_EQ(budget.held(), buffer.size()) << i;
            ASSERT_LE(budget.memory(), 4096 + ResponseBuffer::kFilePiece) << i;
        }
        sent += take(buffer);
        ASSERT_EQ(budget.held(), 0u);
        // A buffer the client left with bytes in it gives its share back.
        ASSERT_TRUE(buffer.append(pattern(20000)));
        EXPECT_GT(budget.held(), 0u);
    }
    EXPECT_TRUE(sent == written);
    // The buffer was destroyed at the brace above, so the 20000 bytes left in it must be gone from
    // the shared counts.
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.memory(), 0u);
}

TEST(ResponseBuffer, IsFullPastItsOwnBoundOrTheBudgets) {
    BufferBudget budget(1 << 20, 5000);
    ResponseBuffer one({3000}, budget);
    ResponseBuffer other({3000}, budget);
    ASSERT_TRUE(one.append(pattern(2999)));
    EXPECT_FALSE(one.full());
    ASSERT_TRUE(one.append(pattern(1)));
    EXPECT_TRUE(one.full()) << "its own bound";
    EXPECT_FALSE(other.full());
    // 2000 bytes are under this buffer's own 3000, but 3000 + 2000 meets the budget's 5000.
    ASSERT_TRUE(other.append(pattern(2000)));
    EXPECT_TRUE(other.full()) << "the budget's";
    // Leaves 1500 bytes here and 3500 in all, so both limits have room again and the other buffer
    // is released without being touched.
    take(one, 1500);
    EXPECT_FALSE(one.full());
    EXPECT_FALSE(other.full());
}

TEST(ResponseBuffer, SharesTheBudgetsMemory) {
    BufferBudget budget(1000, kNoBound);
    ResponseBuffer one({kNoBound, 800}, budget);
    ResponseBuffer other({kNoBound, 800}, budget);
    ASSERT_TRUE(one.append(pattern(800)));
    ASSERT_TRUE(other.append(pattern(800, 3)));
    EXPECT_EQ(budget.memory(), 1000u) << "the second got what was left, the rest went to a file";
    EXPECT_FALSE(other.allInMemory(64));
    EXPECT_TRUE(take(other) == pattern(800, 3));
    EXPECT_EQ(budget.memory(), 800u);
}

TEST(ResponseBuffer, AnUnusableDirectoryIsReported) {
    BufferBudget budget(1 << 20, kNoBound);
    // Four bytes of memory: "abcd" fits exactly, and the next byte is the first to need the
    // directory.
    ResponseBuffer buffer({kNoBound, 4}, budget, "/nonexistent/quoril");
    EXPECT_TRUE(buffer.append(std::string("abcd"))) << "the memory part needs no file";
    EXPECT_FALSE(buffer.append(std::string("e")));
    EXPECT_NE(buffer.error().find("/nonexistent/quoril"), std::string::npos) << buffer.error();
    EXPECT_FALSE(buffer.append(std::string_view("f"))) << "stays failed";
    // A failed append does not cost the bytes accepted before it.
    EXPECT_EQ(take(buffer), "abcd");
}

}  // namespace
}  // namespace quoril::server
