/*
 * Judges one backlog record, keeping no state between calls. Too many frames waiting is enough by
 * itself; otherwise comparing pace with interval picks the test, either how long the newest frame
 * waits or how long the backlog takes to shrink. While the pace is zero, the count alone decides.
 */
#include "videodecoder/framebacklog.h"

namespace Nevra {

bool FrameBacklogRule::TooMany(const FrameBacklog& backlog)
{
    return backlog.waiting > backlog.most;
}

bool FrameBacklogRule::PaceKnown(const FrameBacklog& backlog)
{
    return backlog.pace > Duration::zero();
}

bool FrameBacklogRule::WorksItOff(const FrameBacklog& backlog)
{
    return PaceKnown(backlog) && backlog.pace < backlog.interval;
}

FrameBacklogRule::Duration FrameBacklogRule::NewestWait(const FrameBacklog& backlog)
{
    // Also keeps the unsigned subtraction below from wrapping when nothing waits.
    if (backlog.waiting < 2) {
        return {};
    }
    return backlog.pace * static_cast<long>(backlog.waiting - 1);
}

FrameBacklogRule::Duration FrameBacklogRule::CurrentAgainAfter(const FrameBacklog& backlog)
{
    // Past this check the interval exceeds the pace, so the divisor below is above zero.
    if (!WorksItOff(backlog) || backlog.waiting <= kIntervalsBehind) {
        return {};
    }
    // The display takes one frame per pace while one comes per interval: each frame too many
    // goes after pace * interval / (interval - pace).
    const auto excess = static_cast<long>(backlog.waiting - kIntervalsBehind);
    // A pace of 10 ms against 16.667 ms gives about 25 ms per excess frame: six waiting, four too
    // many, take about 100 ms.
    const double perFrame = std::chrono::duration<double>(backlog.pace).count() *
                            std::chrono::duration<double>(backlog.interval).count() /
                            std::chrono::duration<double>(backlog.interval - backlog.pace).count();
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(perFrame * excess));
}

bool FrameBacklogRule::FallsBehind(const FrameBacklog& backlog)
{
    return PaceKnown(backlog) && !WorksItOff(backlog) &&
           NewestWait(backlog) > backlog.interval * static_cast<long>(kIntervalsBehind);
}

bool FrameBacklogRule::CatchesUpTooSlowly(const FrameBacklog& backlog)
{
    return WorksItOff(backlog) && CurrentAgainAfter(backlog) > kCurrentWithin;
}

bool FrameBacklogRule::OldestGivesWay(const FrameBacklog& backlog)
{
    return TooMany(backlog) || FallsBehind(backlog) || CatchesUpTooSlowly(backlog);
}

}  // namespace Nevra
