/*
 * Turns the times at which frames join a queue and are taken from it into two durations, the
 * display's time per frame and the stream's interval. Arrivals and takes each fill a short
 * history, and the backlog record is worked out from both on demand for FrameBacklogRule to judge.
 * That verdict feeds back: a frame giving way renews the time that keeps the display's history
 * valid.
 */
#include "videodecoder/displaypace.h"

#include <algorithm>
#include <vector>

namespace Nevra {
namespace {

// Each pace looks at its most recent durations only.
void KeepLast(std::deque<DisplayPace::Clock::duration>& kept, DisplayPace::Clock::duration took, size_t most)
{
    kept.push_back(took);
    if (kept.size() > most) {
        kept.pop_front();
    }
}

DisplayPace::Clock::duration Median(const std::deque<DisplayPace::Clock::duration>& durations)
{
    std::vector<DisplayPace::Clock::duration> sorted(durations.begin(), durations.end());
    // Needs at least one duration, which both callers check first. An even count gives the upper
    // of the two middle ones.
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

}  // namespace

void DisplayPace::FrameCame(Clock::time_point at)
{
    if (mCame) {
        KeepLast(mIntervals, at - mLastCame, kIntervalsKept);
    }
    mLastCame = at;
    mCame = true;
}

void DisplayPace::FrameTaken(Clock::time_point at, bool leftWaiting)
{
    if (at - mLastBehind > kShownForgottenAfter) {
        // Not behind for a while: its timing starts afresh.
        mShown.clear();
    }
    // Timed only if the take before left frames waiting; otherwise the gap would include time the
    // display sat idle.
    if (mLeftWaiting) {
        KeepLast(mShown, at - mLastTaken, kShownKept);
    }
    mLastTaken = at;
    mLeftWaiting = leftWaiting;
    if (leftWaiting) {
        mLastBehind = at;
    }
}

bool DisplayPace::OldestGivesWay(Clock::time_point now, size_t waiting, size_t most)
{
    if (!FrameBacklogRule::OldestGivesWay(Backlog(now, waiting, most))) {
        return false;
    }
    mLastBehind = now;
    return true;
}

DisplayPace::Clock::duration DisplayPace::Pace(Clock::time_point now) const
{
    if (mShown.size() < kShownNeeded || now - mLastBehind > kShownForgottenAfter) {
        return {};
    }
    // Takes of 10, 12, 14 and 90 ms have the median 14 and the limit 56, so 90 is left out and the
    // mean is 12 ms.
    const Clock::duration stall = Median(mShown) * kStallTimes;
    Clock::duration sum{};
    long counted = 0;
    for (Clock::duration took : mShown) {
        if (took <= stall) {
            sum += took;
            ++counted;
        }
    }
    if (counted < static_cast<long>(kShownNeeded)) {
        return {};
    }
    return sum / counted;
}

DisplayPace::Clock::duration DisplayPace::Interval() const
{
    if (mIntervals.empty()) {
        return kShortestInterval;
    }
    return std::max(Median(mIntervals), kShortestInterval);
}

FrameBacklog DisplayPace::Backlog(Clock::time_point now, size_t waiting, size_t most) const
{
    FrameBacklog backlog;
    backlog.waiting = waiting;
    backlog.most = most;
    backlog.pace = Pace(now);
    backlog.interval = Interval();
    return backlog;
}

void DisplayPace::Reset()
{
    mShown.clear();
    mIntervals.clear();
    // The last arrival and take times may stay: they are not read until these flags are set again,
    // which rewrites them.
    mCame = false;
    mLeftWaiting = false;
    mLastBehind = {};
}

}  // namespace Nevra
