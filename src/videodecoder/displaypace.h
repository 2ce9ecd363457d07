#ifndef NEVRA_DISPLAYPACE_H
#define NEVRA_DISPLAYPACE_H

#include <chrono>
#include <cstddef>
#include <deque>

#include "videodecoder/framebacklog.h"

namespace Nevra {

// What a display's queue of frames knows of the two paces: how long the display takes for a
// frame while frames wait for it, and how often the stream brings one. Both are read from the
// times the queue's owner hands in (its FrameClock), never from a clock of its own. Not
// thread-safe: its owner's queue lock guards it.
class DisplayPace {
public:
    using Clock = std::chrono::steady_clock;
    // The phone casts at 60 frames a second at most: frames closer together are a burst.
    static constexpr Clock::duration kShortestInterval = std::chrono::microseconds(16667);
    // Recent frames looked at for each pace.
    static constexpr size_t kShownKept = 8;
    static constexpr size_t kIntervalsKept = 15;
    // Frames timed, stalls set aside, before the display's pace counts.
    static constexpr size_t kShownNeeded = 3;
    // The display's frames timed are forgotten once it has been this long without being behind
    // (no frame taken while others waited, none given way): a display that keeps up is timed no
    // more, and a slow spell that has passed must not make it look slow for good. A display that
    // stays behind keeps its pace, however few of its frames are timed.
    static constexpr std::chrono::seconds kShownForgottenAfter{1};
    // A frame that took this many times the middle of the recent ones is a stall (a window moved,
    // a machine busy for a moment, a display stuck on the cast's first picture), which says
    // nothing of the display's pace.
    static constexpr int kStallTimes = 4;

    // A frame joined those waiting.
    void FrameCame(Clock::time_point at);
    // The display took the oldest waiting frame; leftWaiting: others still wait. The time from
    // one take to the next, when others waited all the while, is what the display took for a frame.
    void FrameTaken(Clock::time_point at, bool leftWaiting);
    // The rule, for the frames waiting now; a frame that gives way counts the display as behind.
    // Both queues let their oldest frame give way while it holds, as a frame comes and as the
    // display takes one.
    bool OldestGivesWay(Clock::time_point now, size_t waiting, size_t most);
    // The mean of the display's recent frames timed, stalls set aside: a display whose time per
    // frame wavers counts as slow as it is on the whole. Zero while fewer than kShownNeeded are
    // left, or once the display has not been behind for kShownForgottenAfter.
    Clock::duration Pace(Clock::time_point now) const;
    // The middle of the stream's recent intervals, bursts and gaps alike set aside, never below
    // kShortestInterval.
    Clock::duration Interval() const;
    // The record for FrameBacklogRule.
    FrameBacklog Backlog(Clock::time_point now, size_t waiting, size_t most) const;
    void Reset();

private:
    std::deque<Clock::duration> mShown;
    std::deque<Clock::duration> mIntervals;
    Clock::time_point mLastCame;
    bool mCame = false;
    Clock::time_point mLastTaken;
    bool mLeftWaiting = false;
    Clock::time_point mLastBehind;
};

}  // namespace Nevra

#endif  // NEVRA_DISPLAYPACE_H
