#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "videodecoder/displaypace.h"
#include "videodecoder/framebacklog.h"

namespace {

using Nevra::DisplayPace;
using Nevra::FrameBacklog;
using Nevra::FrameBacklogRule;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = DisplayPace::Clock;

// When the oldest frame waiting for a display gives way: more wait than their memory allows; a
// display that does not work the backlog off has the newest wait longer than two frame intervals;
// a display that works it off is current again only after kCurrentWithin.
TEST(FrameBacklogRule, WhenTheOldestGivesWay)
{
    const size_t most = 16;
    const microseconds at60(16667);
    const milliseconds at30(33);
    struct Case {
        const char* what;
        size_t waiting;
        microseconds pace;
        microseconds interval;
        bool tooMany;
        bool worksItOff;
        bool fallsBehind;
        bool tooSlowly;
    };
    const Case cases[] = {
        {"nothing waits", 0, milliseconds(500), at60, false, false, false, false},
        {"one frame, however slow the display", 1, milliseconds(10000), at60, false, false, false,
         false},
        {"the display's pace not known yet", most, milliseconds(0), at60, false, false, false, false},
        {"a burst of 16, a display with room to spare", most, milliseconds(10), at60, false, true,
         false, false},
        {"a burst of 16, a 12-ms display", most, milliseconds(12), at60, false, true, false, true},
        {"12 waiting, a 12-ms display", 11, milliseconds(12), at60, false, true, false, false},
        {"4 waiting, a 16-ms display", 4, milliseconds(16), at60, false, true, false, true},
        {"3 waiting, a 16-ms display", 3, milliseconds(16), at60, false, true, false, false},
        {"a burst larger than memory allows", most + 1, milliseconds(1), at60, true, true, false,
         false},
        {"20-ms display at 60 fps, one before the newest", 2, milliseconds(20), at60, false, false,
         false, false},
        {"20-ms display at 60 fps, two before the newest", 3, milliseconds(20), at60, false, false,
         true, false},
        {"a wavering display, 17 ms on the whole, two before the newest", 3, milliseconds(17), at60,
         false, false, true, false},
        {"20-ms display at 30 fps works a backlog of 8 off", 8, milliseconds(20), at30, false, true,
         false, false},
        {"40-ms display at 30 fps, two before the newest", 3, milliseconds(40), at30, false, false,
         true, false},
        {"a display exactly as quick as the stream, two before the newest", 3, at60, at60, false, false,
         false, false},
        {"a display exactly as quick as the stream, three before the newest", 4, at60, at60, false,
         false, true, false},
        {"a display slower than two intervals, one before the newest", 2, milliseconds(40), at60,
         false, false, true, false},
    };
    for (const Case& c : cases) {
        FrameBacklog backlog;
        backlog.waiting = c.waiting;
        backlog.most = most;
        backlog.pace = c.pace;
        backlog.interval = c.interval;
        EXPECT_EQ(FrameBacklogRule::TooMany(backlog), c.tooMany) << c.what;
        EXPECT_EQ(FrameBacklogRule::WorksItOff(backlog), c.worksItOff) << c.what;
        EXPECT_EQ(FrameBacklogRule::FallsBehind(backlog), c.fallsBehind) << c.what;
        EXPECT_EQ(FrameBacklogRule::CatchesUpTooSlowly(backlog), c.tooSlowly) << c.what;
        EXPECT_EQ(FrameBacklogRule::OldestGivesWay(backlog), c.tooMany || c.fallsBehind || c.tooSlowly)
            << c.what;
    }
}

// The two paces the rule is fed: a display's single stall does not make it look slow, a display
// whose time per frame wavers counts as slow as it is on the whole, a display is timed only while
// frames wait for it and what it did more than a second ago is forgotten, and a burst does not make
// the stream look faster than a phone casts.
TEST(DisplayPace, PacesOfTheDisplayAndTheStream)
{
    struct Case {
        const char* what;
        std::vector<int> takenMs;     // when the display took a frame, others still waiting
        int lastTakenMs;              // when it took the last, nothing left waiting (-1: not yet)
        int nowMs;
        std::vector<int> cameMs;      // when each frame came
        microseconds pace;
        microseconds interval;
    };
    const microseconds at60 = std::chrono::duration_cast<microseconds>(DisplayPace::kShortestInterval);
    const Case cases[] = {
        {"nothing known", {}, -1, 0, {}, microseconds(0), at60},
        {"a steady 20-ms display at 30 fps", {0, 20, 40, 60}, 80, 80, {0, 33, 66, 99, 132},
         milliseconds(20), milliseconds(33)},
        {"two frames timed are not enough", {0, 20}, 40, 40, {}, microseconds(0), at60},
        {"a display that stalled once for 250 ms", {0, 2, 4, 254}, 256, 256, {0, 17, 34},
         milliseconds(2), milliseconds(17)},
        {"a display stuck on its first picture, then going on", {0, 1000, 1003, 1006}, 1009, 1009,
         {}, milliseconds(3), at60},
        {"a display alternating 10 and 24 ms", {0, 10, 34, 44, 68, 78, 102, 112, 136}, -1, 136, {},
         milliseconds(17), at60},
        {"a display that slowed for good", {0, 2, 4, 24, 44, 64, 84, 104, 124, 144, 164}, -1, 164,
         {}, milliseconds(20), at60},
        {"a slow spell more than a second ago", {0, 20, 40, 60, 80}, -1, 1200, {}, microseconds(0),
         at60},
        {"a slow spell, then a quick display behind again", {0, 20, 40, 60, 2000, 2008, 2016, 2024},
         -1, 2024, {}, milliseconds(8), at60},
        {"a burst after a stall of the stream", {}, -1, 0,
         {0, 33, 66, 99, 132, 165, 198, 231, 431, 432, 433, 434, 435, 436, 468, 501},
         microseconds(0), milliseconds(33)},
        {"a burst longer than the stream's usual frames", {}, -1, 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, microseconds(0), at60},
    };
    for (const Case& c : cases) {
        DisplayPace pace;
        const Clock::time_point start;
        for (int ms : c.takenMs) {
            pace.FrameTaken(start + milliseconds(ms), true);
        }
        if (c.lastTakenMs >= 0) {
            pace.FrameTaken(start + milliseconds(c.lastTakenMs), false);
        }
        for (int ms : c.cameMs) {
            pace.FrameCame(start + milliseconds(ms));
        }
        const Clock::time_point now = start + milliseconds(c.nowMs);
        EXPECT_EQ(pace.Pace(now), c.pace) << c.what;
        EXPECT_EQ(pace.Interval(), c.interval) << c.what;
        const FrameBacklog backlog = pace.Backlog(now, 3, 16);
        EXPECT_EQ(backlog.pace, pace.Pace(now)) << c.what;
        EXPECT_EQ(backlog.interval, pace.Interval()) << c.what;
        pace.Reset();
        EXPECT_EQ(pace.Pace(now), microseconds(0)) << c.what;
        EXPECT_EQ(pace.Interval(), DisplayPace::kShortestInterval) << c.what;
    }
}

// A queue of frames for a display, fed to the rule as both of the product's queues feed it, on a
// clock this row drives: frame k comes at came[k]; the display is busy with frame k for takes(k)
// once it took it. Nothing here reads a clock of the machine, so each row's verdict is the same on
// any machine at any load.
struct RoadFrame {
    int number;
    Clock::time_point came;
    Clock::time_point taken;
    int behind;  // frames that had come after it when the display took it
};

struct Road {
    std::vector<microseconds> came;
    std::function<microseconds(int number)> takes;
    size_t most = 16;
};

std::vector<RoadFrame> Drive(const Road& road)
{
    const Clock::time_point start;
    DisplayPace pace;
    std::deque<RoadFrame> waiting;
    std::vector<RoadFrame> shown;
    size_t next = 0;
    Clock::time_point now = start;
    Clock::time_point free = start;
    const auto giveWay = [&] {
        while (!waiting.empty() && pace.OldestGivesWay(now, waiting.size(), road.most)) {
            waiting.pop_front();
        }
    };
    while (next < road.came.size() || !waiting.empty()) {
        const bool comes = next < road.came.size() &&
                           (waiting.empty() || start + road.came[next] <= std::max(free, now));
        if (comes) {
            now = std::max(now, start + road.came[next]);
            waiting.push_back(RoadFrame{static_cast<int>(next), now, {}, 0});
            ++next;
            pace.FrameCame(now);
            giveWay();
            continue;
        }
        now = std::max(now, free);
        giveWay();
        RoadFrame frame = waiting.front();
        waiting.pop_front();
        pace.FrameTaken(now, !waiting.empty());
        frame.taken = now;
        // Those that came by now, itself included, are next of them.
        frame.behind = static_cast<int>(next) - 1 - frame.number;
        shown.push_back(frame);
        free = now + road.takes(frame.number);
    }
    return shown;
}

// A phone at 60 fps; frames from..to-1 held back by a phone or link that stalls, sent at once
// with frame to.
std::vector<microseconds> AtSixty(int frames, int heldFrom = -1, int heldTo = -1)
{
    std::vector<microseconds> came;
    for (int k = 0; k < frames; ++k) {
        const int at = (k >= heldFrom && k < heldTo) ? heldTo : k;
        came.push_back(microseconds(16667LL * at));
    }
    return came;
}

std::string Shown(const std::vector<RoadFrame>& shown)
{
    std::string text = " shown (number@frames behind):";
    for (const RoadFrame& f : shown) {
        text += " " + std::to_string(f.number) + "@" + std::to_string(f.behind);
    }
    return text;
}

std::vector<int> Lost(const std::vector<RoadFrame>& shown, int frames)
{
    std::vector<int> lost;
    size_t i = 0;
    for (int n = 0; n < frames; ++n) {
        if (i < shown.size() && shown[i].number == n) {
            ++i;
        } else {
            lost.push_back(n);
        }
    }
    return lost;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void ExpectInOrder(const std::vector<RoadFrame>& shown)
{
    for (size_t i = 1; i < shown.size(); ++i) {
        ASSERT_GT(shown[i].number, shown[i - 1].number) << Shown(shown);
    }
}

// Displays whose time per frame wavers about the stream's interval, or is longer: after the first
// second, the frames wait within 35 ms at the median and 60 ms at the 90th percentile, and the
// newest waits behind no more than kIntervalsBehind frames and the one being shown.
TEST(FrameRoad, AWaveringOrSlowDisplayStaysCurrent)
{
    const int frames = 600;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> sixToThirty(6000, 30000);
    std::vector<microseconds> randomTakes;
    for (int k = 0; k < frames; ++k) {
        randomTakes.push_back(microseconds(sixToThirty(random)));
    }
    struct Row {
        const char* what;
        std::function<microseconds(int)> takes;
    };
    const Row rows[] = {
        {"alternating 10 and 24 ms", [](int k) { return milliseconds(k % 2 == 0 ? 10 : 24); }},
        {"alternating 24 and 10 ms", [](int k) { return milliseconds(k % 2 == 0 ? 24 : 10); }},
        {"6 to 30 ms at random", [&](int k) { return randomTakes[static_cast<size_t>(k)]; }},
        {"20 ms", [](int) { return milliseconds(20); }},
        {"40 ms", [](int) { return milliseconds(40); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<RoadFrame> shown = Drive(Road{AtSixty(frames), row.takes});
        ExpectInOrder(shown);
        ASSERT_EQ(shown.back().number, frames - 1) << Shown(shown);
        std::vector<double> waits;
        int behind = 0;
        for (const RoadFrame& f : shown) {
            if (f.number >= 60) {
                waits.push_back(std::chrono::duration<double, std::milli>(f.taken - f.came).count());
                behind = std::max(behind, f.behind);
            }
        }
        EXPECT_LE(Percentile(waits, 0.5), 35.0) << Shown(shown);
        EXPECT_LE(Percentile(waits, 0.9), 60.0) << Shown(shown);
        EXPECT_LE(behind, static_cast<int>(FrameBacklogRule::kIntervalsBehind) + 1) << Shown(shown);
    }
}

// A display that stalls once for a second, then goes on at a pace that only just keeps up (and,
// for comparison, one with room to spare): within half a second of the stall's end it is
// current again (the newest frame waits behind at most kIntervalsBehind others) and stays so;
// what gave way were only the oldest frames that waited. A stall of a quarter of a second of a
// display with room to spare loses nothing, also when it took the frame it stalls on while the
// next already waited (its stall is then timed).
TEST(FrameRoad, ADisplayThatStallsIsSoonCurrentAgain)
{
    const int frames = 300;
    const int stallsOn = 60;
    struct Row {
        const char* what;
        microseconds takes;
        milliseconds stall;
        bool behindBefore;  // the frame before the stall took as long as an interval and a half
        bool losesNothing;
    };
    const Row rows[] = {
        {"12 ms, a second", milliseconds(12), milliseconds(1000), false, false},
        {"14 ms, a second", milliseconds(14), milliseconds(1000), false, false},
        {"16 ms, a second", milliseconds(16), milliseconds(1000), false, false},
        {"14 ms and 2 of scaling, a second", milliseconds(16) + microseconds(500), milliseconds(1000),
         false, false},
        {"10 ms, a second", milliseconds(10), milliseconds(1000), false, false},
        {"10 ms, a second, a frame behind", milliseconds(10), milliseconds(1000), true, false},
        {"10 ms, a quarter of a second", milliseconds(10), milliseconds(250), false, true},
        {"10 ms, a quarter of a second, a frame behind", milliseconds(10), milliseconds(250), true,
         true},
        {"5 ms, a quarter of a second", milliseconds(5), milliseconds(250), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto takes = [&](int k) -> microseconds {
            if (k == stallsOn) {
                return row.stall;
            }
            return row.behindBefore && k == stallsOn - 1 ? microseconds(25000) : row.takes;
        };
        const std::vector<RoadFrame> shown = Drive(Road{AtSixty(frames), takes});
        ExpectInOrder(shown);
        const auto stalled = std::find_if(shown.begin(), shown.end(),
                                          [&](const RoadFrame& f) { return f.number == stallsOn; });
        ASSERT_NE(stalled, shown.end()) << Shown(shown);
        const Clock::time_point stallEnds = stalled->taken + row.stall;
        const std::vector<int> lost = Lost(shown, frames);
        if (row.losesNothing) {
            EXPECT_TRUE(lost.empty()) << Shown(shown);
        }
        const int current = static_cast<int>(FrameBacklogRule::kIntervalsBehind);
        const auto again = std::find_if(shown.begin(), shown.end(), [&](const RoadFrame& f) {
            return f.taken >= stallEnds && f.behind <= current;
        });
        ASSERT_NE(again, shown.end()) << "never current again" << Shown(shown);
        if (!row.losesNothing) {
            EXPECT_LE((std::chrono::duration<double, std::milli>(again->taken - stallEnds).count()), 500.0)
                << "ms until current again" << Shown(shown);
        }
        for (auto f = again; f != shown.end(); ++f) {
            EXPECT_LE(f->behind, current + 1) << "frame " << f->number << Shown(shown);
        }
        // What gave way were frames that waited through the stall or came while the display worked
        // them off, never one once it was current again.
        for (int n : lost) {
            EXPECT_GT(n, stallsOn) << Shown(shown);
            EXPECT_LT(n, again->number) << Shown(shown);
        }
    }
}

// A phone or link that stalls, then sends what it held back at once, to a display with room to
// spare (10 ms a frame or less): every frame shows, in order, also when the display was slower
// than the stream for a spell that has passed.
TEST(FrameRoad, ABurstReachesADisplayWithRoomToSpare)
{
    const int frames = 400;
    const int burstEnds = 300;
    struct Row {
        const char* what;
        int burst;
        milliseconds takes;
        bool slowSpell;  // 20 ms a frame for frames 60 to 179
    };
    const Row rows[] = {
        {"4, 10 ms", 4, milliseconds(10), false},
        {"16, 10 ms", 16, milliseconds(10), false},
        {"16, 2 ms", 16, milliseconds(2), false},
        {"4, 10 ms, after a slow spell", 4, milliseconds(10), true},
        {"16, 10 ms, after a slow spell", 16, milliseconds(10), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto takes = [&](int k) -> microseconds {
            return row.slowSpell && k >= 60 && k < 180 ? milliseconds(20) : row.takes;
        };
        const std::vector<RoadFrame> shown =
            Drive(Road{AtSixty(frames, burstEnds - row.burst + 1, burstEnds), takes});
        ExpectInOrder(shown);
        std::vector<int> lost = Lost(shown, frames);
        if (row.slowSpell) {
            lost.erase(std::remove_if(lost.begin(), lost.end(), [](int n) { return n < 180; }), lost.end());
        }
        EXPECT_TRUE(lost.empty()) << "lost: " << ::testing::PrintToString(lost) << Shown(shown);
    }
}

}  // namespace
