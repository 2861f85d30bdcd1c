#include "net/early_read.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quoril::server {
namespace {

// Each step of the hand-over table, as the network thread (n) and the extension's thread (x)
// take them.
TEST(EarlyRead, TheHandOverGoesAsItsTableSays) {
    enum Step { Arm, Disarm, Hand, Take, TakeHanded };
    const struct {
        const char* what;
        std::vector<std::pair<Step, bool>> steps;  // each step and what it returns
    } cases[] = {
        {"handed, then taken once", {{Arm, true}, {Hand, true}, {Take, true}, {Take, false}}},
        {"never armed", {{Hand, false}, {Take, false}}},
        {"ended the usual way first", {{Arm, true}, {Disarm, true}, {Hand, false}}},
        {"a stop before the hand-over", {{Arm, true}, {Take, false}, {Hand, false}}},
        {"the idle check leaves an armed read",
         {{Arm, true}, {TakeHanded, false}, {Hand, true}, {TakeHanded, true}, {Take, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EarlyRead e;
        for (const auto& [step, expected] : c.steps) {
            bool got = true;
            switch (step) {
                case Arm:
                    e.arm();
                    break;
                case Disarm:
                    e.disarm();
                    break;
                case Hand:
                    got = e.hand(EarlyRead::Clock::now());
                    break;
                case Take:
                    got = e.take();
                    break;
                case TakeHanded:
                    got = e.takeHanded();
                    break;
            }
            EXPECT_EQ(got, expected) << static_cast<int>(step);
        }
    }
}

// The extension's thread hands over while the network thread takes (a stop): exactly one of
// them ends the request, never both, never neither.
TEST(EarlyRead, ARacingHandOverAndTakeEndTheRequestOnce) {
    for (int i = 0; i < 2000; ++i) {
        EarlyRead e;
        e.arm();
        bool handed = false;
        bool taken = false;
        std::thread extension([&] { handed = e.hand(EarlyRead::Clock::now()); });
        taken = e.take();
        extension.join();
        if (!taken) taken = e.take();  // the network thread's next look (the read's end)
        ASSERT_EQ(static_cast<int>(!handed) + static_cast<int>(taken), 1) << i;
    }
}

}  // namespace
}  // namespace quoril::server
