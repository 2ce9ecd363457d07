#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "videodecoder/displaypace.h"
#include "videodecoder/framebacklog.h"

namespace {

using Nevra::DisplayPace;
using Nevra::FrameBacklog;
using Nevra::FrameBacklogRule;
using std::chrono::milliseconds;

// When the oldest frame waiting for a display gives way: more wait than their memory allows, or
// the display is slower than the stream and the newest would wait behind older ones longer than
// two frame intervals. A burst that a display keeping up works through loses nothing, however
// long the newest of it waits; a display slower than the stream for good keeps the newest and
// what it shows in two intervals before it.
TEST(FrameBacklogRule, WhenTheOldestGivesWay)
{
    const size_t most = 16;
    const milliseconds at60(17);
    const milliseconds at30(33);
    struct Case {
        const char* what;
        size_t waiting;
        milliseconds pace;
        milliseconds interval;
        bool tooMany;
        bool slower;
        bool tooLate;
    };
    const Case cases[] = {
        {"nothing waits", 0, milliseconds(500), at60, false, true, false},
        {"one frame, however slow the display", 1, milliseconds(10000), at60, false, true, false},
        {"the display's pace not known yet", most, milliseconds(0), at60, false, false, false},
        {"a burst of 16, the display keeps up", most, milliseconds(1), at60, false, false, false},
        {"a burst of 16, a display that keeps up on a busy machine", most, milliseconds(12), at60,
         false, false, false},
        {"a burst of 4, a display as quick as the stream", 4, at60, at60, false, false, false},
        {"a burst larger than memory allows", most + 1, milliseconds(1), at60, true, false, false},
        {"20-ms display at 60 fps, one before the newest", 2, milliseconds(20), at60, false, true,
         false},
        {"20-ms display at 60 fps, two before the newest", 3, milliseconds(20), at60, false, true,
         true},
        {"20-ms display at 30 fps keeps up", 8, milliseconds(20), at30, false, false, false},
        {"40-ms display at 30 fps, one before the newest", 2, milliseconds(40), at30, false, true,
         false},
        {"40-ms display at 30 fps, two before the newest", 3, milliseconds(40), at30, false, true,
         true},
        {"a display exactly as quick as the stream", 3, milliseconds(18), milliseconds(18), false, false,
         false},
        {"a display slower than two intervals, one before the newest", 2, milliseconds(40), at60,
         false, true, true},
    };
    for (const Case& c : cases) {
        FrameBacklog backlog;
        backlog.waiting = c.waiting;
        backlog.most = most;
        backlog.pace = c.pace;
        backlog.interval = c.interval;
        EXPECT_EQ(FrameBacklogRule::TooMany(backlog), c.tooMany) << c.what;
        EXPECT_EQ(FrameBacklogRule::SlowerThanTheStream(backlog), c.slower) << c.what;
        EXPECT_EQ(FrameBacklogRule::NewestTooLate(backlog), c.tooLate) << c.what;
        EXPECT_EQ(FrameBacklogRule::OldestGivesWay(backlog), c.tooMany || c.tooLate) << c.what;
    }
}

// The two paces the rule is fed: a display's single stall or a busy machine's slow frame does not
// make a display that keeps up look slow, and a burst does not make the stream look faster than
// a phone casts.
TEST(DisplayPace, PacesOfTheDisplayAndTheStream)
{
    using Clock = DisplayPace::Clock;
    struct Case {
        const char* what;
        std::vector<int> shownMs;  // how long the display took for each frame, in turn
        std::vector<int> cameMs;   // when each frame came
        milliseconds pace;
        Clock::duration interval;
    };
    const Case cases[] = {
        {"nothing known", {}, {}, milliseconds(0), DisplayPace::kShortestInterval},
        {"a steady 20-ms display at 30 fps", {20, 20, 20, 20}, {0, 33, 66, 99, 132}, milliseconds(20),
         milliseconds(33)},
        {"a display that stalled once for 250 ms", {2, 2, 250, 2}, {0, 17, 34}, milliseconds(2),
         milliseconds(17)},
        {"a display stuck on its first picture", {1000, 3}, {}, milliseconds(0),
         DisplayPace::kShortestInterval},
        {"a display stuck on its first picture, then going on", {1000, 3, 4}, {}, milliseconds(3),
         DisplayPace::kShortestInterval},
        {"a display that slowed for good", {2, 2, 20, 20, 20, 20, 20, 20, 20, 20}, {},
         milliseconds(20), DisplayPace::kShortestInterval},
        {"a burst after a stall of the stream",
         {},
         {0, 33, 66, 99, 132, 165, 198, 231, 431, 432, 433, 434, 435, 436, 468, 501},
         milliseconds(0),
         milliseconds(33)},
        {"a burst longer than the stream's usual frames", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         milliseconds(0), DisplayPace::kShortestInterval},
    };
    for (const Case& c : cases) {
        DisplayPace pace;
        for (int ms : c.shownMs) {
            pace.FrameShown(milliseconds(ms));
        }
        const Clock::time_point start;
        for (int ms : c.cameMs) {
            pace.FrameCame(start + milliseconds(ms));
        }
        EXPECT_EQ(pace.Pace(), c.pace) << c.what;
        EXPECT_EQ(pace.Interval(), c.interval) << c.what;
        const FrameBacklog backlog = pace.Backlog(3, 16);
        EXPECT_EQ(backlog.pace, pace.Pace()) << c.what;
        EXPECT_EQ(backlog.interval, pace.Interval()) << c.what;
        pace.Reset();
        EXPECT_EQ(pace.Pace(), milliseconds(0)) << c.what;
        EXPECT_EQ(pace.Interval(), DisplayPace::kShortestInterval) << c.what;
    }
}

}  // namespace
