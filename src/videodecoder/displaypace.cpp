#include "videodecoder/displaypace.h"

#include <algorithm>
#include <vector>

namespace Nevra {

void DisplayPace::FrameCame(Clock::time_point at)
{
    if (mCame) {
        mIntervals.push_back(at - mLastCame);
        if (mIntervals.size() > kIntervalsKept) {
            mIntervals.pop_front();
        }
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
    if (mLeftWaiting) {
        mShown.push_back(at - mLastTaken);
        if (mShown.size() > kShownKept) {
            mShown.pop_front();
        }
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
    const std::vector<Clock::duration> recent(mShown.begin(), mShown.end());
    std::vector<Clock::duration> sorted = recent;
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const Clock::duration stall = *middle * kStallTimes;
    Clock::duration sum{};
    long counted = 0;
    for (Clock::duration took : recent) {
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
    std::vector<Clock::duration> sorted(mIntervals.begin(), mIntervals.end());
    auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return std::max(*middle, kShortestInterval);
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
    mCame = false;
    mLeftWaiting = false;
    mLastBehind = {};
}

}  // namespace Nevra
