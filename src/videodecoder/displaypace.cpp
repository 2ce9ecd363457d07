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

void DisplayPace::FrameShown(Clock::duration took)
{
    mShown.push_back(took);
    if (mShown.size() > kShownKept) {
        mShown.pop_front();
    }
}

DisplayPace::Clock::duration DisplayPace::Pace() const
{
    if (mShown.size() < kShownNeeded) {
        return {};
    }
    return *std::min_element(mShown.begin(), mShown.end());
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

FrameBacklog DisplayPace::Backlog(size_t waiting, size_t most) const
{
    FrameBacklog backlog;
    backlog.waiting = waiting;
    backlog.most = most;
    backlog.pace = Pace();
    backlog.interval = Interval();
    return backlog;
}

void DisplayPace::Reset()
{
    mShown.clear();
    mIntervals.clear();
    mCame = false;
}

}  // namespace Nevra
