#ifndef NEVRA_DISPLAYPACE_H
#define NEVRA_DISPLAYPACE_H

#include <chrono>
#include <cstddef>
#include <deque>

#include "videodecoder/framebacklog.h"

namespace Nevra {

// What a display's queue of frames knows of the two paces: how long the display takes for a
// frame, and how often the stream brings one. Not thread-safe: its owner's queue lock guards it.
class DisplayPace {
public:
    using Clock = std::chrono::steady_clock;
    // The phone casts at 60 frames a second at most: frames closer together are a burst.
    static constexpr Clock::duration kShortestInterval = std::chrono::microseconds(16667);
    // Recent frames looked at for each pace.
    static constexpr size_t kShownKept = 8;
    static constexpr size_t kIntervalsKept = 15;
    // Frames shown before the display's pace counts: the first may be a stall (a display stuck
    // on the cast's first picture), which says nothing of its pace.
    static constexpr size_t kShownNeeded = 3;

    // A frame joined those waiting.
    void FrameCame(Clock::time_point at);
    // The display took this long for a frame.
    void FrameShown(Clock::duration took);
    // The quickest of the display's recent frames: a busy machine or a single stall of the
    // display only lengthens some, and must not make a display that keeps up look slow. Zero
    // while fewer than kShownNeeded were shown.
    Clock::duration Pace() const;
    // The middle of the stream's recent intervals, bursts and gaps alike set aside, never below
    // kShortestInterval.
    Clock::duration Interval() const;
    // The record for FrameBacklogRule.
    FrameBacklog Backlog(size_t waiting, size_t most) const;
    void Reset();

private:
    std::deque<Clock::duration> mShown;
    std::deque<Clock::duration> mIntervals;
    Clock::time_point mLastCame;
    bool mCame = false;
};

}  // namespace Nevra

#endif  // NEVRA_DISPLAYPACE_H
