/*
 * Drives SendPace with made-up time points, so that spans of many seconds pass without any
 * sleeping. The first waiting() opens a span and gives its end, took() adds bytes to it, and
 * keepsUp() at that end judges them and, when they suffice, opens the next one. caughtUp() drops
 * the span, after which deadline() is the clock's maximum until waiting() is called again.
 */
#include "http/send_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace quoril::server {
namespace {

using Clock = SendPace::Clock;
using std::chrono::milliseconds;

// At 100 bytes a second a span of 10 seconds needs 1000 bytes, so 999 in the second span cuts
// there, whatever the first one took.
TEST(SendPace, CutsAClientThatTakesLessThanTheRateOverASpan) {
    struct Case {
        const char* name;
        std::uint64_t rate;
        std::vector<std::uint64_t> tookPerSpan;  // judged at the end of each
        std::size_t cutInSpan;                   // 0: never cut
    } cases[] = {
        {"nothing taken is the send time-out", 0, {0}, 1},
        {"any progress will do without a rate", 0, {1, 1, 1}, 0},
        {"at the rate", 100, {1000, 1000}, 0},
        {"a trickle below it", 100, {1000, 999}, 2},
        {"far above it", 100, {1 << 20}, 0},
    };
    for (const Case& c : cases) {
        SendPace pace(milliseconds(10000), c.rate);
        Clock::time_point now{};
        EXPECT_EQ(pace.deadline(), Clock::time_point::max()) << c.name;
        EXPECT_EQ(pace.waiting(now), now + milliseconds(10000)) << c.name;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < c.tookPerSpan.size() && cut == 0; ++i) {
            pace.took(c.tookPerSpan[i]);
            now += milliseconds(10000);
            // Asking again must not move the end, or repeated waits would stretch a span for ever.
            EXPECT_EQ(pace.waiting(now - milliseconds(1)), now) << "a span runs on: " << c.name;
            if (!pace.keepsUp(now))
                cut = i + 1;
            else
                EXPECT_EQ(pace.deadline(), now + milliseconds(10000)) << c.name;
        }
        EXPECT_EQ(cut, c.cutInSpan) << c.name;
    }
}

TEST(SendPace, AClientThatCaughtUpStartsAFreshSpan) {
    SendPace pace(milliseconds(1000), 1000);
    Clock::time_point now{};
    pace.waiting(now);
    pace.took(10);
    pace.caughtUp();
    EXPECT_EQ(pace.deadline(), Clock::time_point::max());
    now += milliseconds(5000);
    EXPECT_EQ(pace.waiting(now), now + milliseconds(1000)) << "the old span's bytes do not count";
    pace.took(1000);
    EXPECT_TRUE(pace.keepsUp(now + milliseconds(1000)));
}

}  // namespace
}  // namespace quoril::server
