#include <gtest/gtest.h>

#include <chrono>

#include "videodecoder/framebacklog.h"

namespace {

using Nevra::FrameBacklog;
using Nevra::FrameBacklogRule;
using std::chrono::milliseconds;

// When the oldest frame waiting for the display gives way: only once the display is behind (the
// oldest waited past the bound) or more wait than their memory allows, and never below the
// newest kept. A burst that a display keeping up works through loses nothing.
TEST(FrameBacklogRule, WhenTheOldestGivesWay)
{
    const milliseconds bound(200);
    const size_t most = 16;
    const size_t kept = FrameBacklogRule::kKeptNewest;
    struct Case {
        const char* what;
        size_t waiting;
        milliseconds oldestWait;
        bool behind;
        bool tooMany;
        bool givesWay;
    };
    const Case cases[] = {
        {"nothing waits", 0, milliseconds(500), false, false, false},
        {"one frame, the display keeps up", 1, milliseconds(5), false, false, false},
        {"a burst, the display keeps up", 8, milliseconds(30), false, false, false},
        {"a burst as large as memory allows", most, bound, false, false, false},
        {"a burst larger than memory allows", most + 1, milliseconds(1), false, true, true},
        {"behind, more than the newest kept", kept + 1, bound + milliseconds(1), true, false, true},
        {"behind, only the newest kept", kept, milliseconds(10000), true, false, false},
        {"behind with one frame", 1, milliseconds(10000), true, false, false},
    };
    for (const Case& c : cases) {
        FrameBacklog backlog;
        backlog.waiting = c.waiting;
        backlog.oldestWait = c.oldestWait;
        backlog.most = most;
        backlog.behindAfter = bound;
        EXPECT_EQ(FrameBacklogRule::DisplayBehind(backlog), c.behind) << c.what;
        EXPECT_EQ(FrameBacklogRule::TooMany(backlog), c.tooMany) << c.what;
        EXPECT_EQ(FrameBacklogRule::OldestGivesWay(backlog), c.givesWay) << c.what;
    }
}

}  // namespace
