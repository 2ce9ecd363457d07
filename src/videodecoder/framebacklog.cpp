#include "videodecoder/framebacklog.h"

namespace Nevra {

bool FrameBacklogRule::TooMany(const FrameBacklog& backlog)
{
    return backlog.waiting > backlog.most;
}

bool FrameBacklogRule::SlowerThanTheStream(const FrameBacklog& backlog)
{
    return backlog.pace > backlog.interval;
}

std::chrono::steady_clock::duration FrameBacklogRule::NewestWait(const FrameBacklog& backlog)
{
    if (backlog.waiting < 2) {
        return {};
    }
    return backlog.pace * static_cast<long>(backlog.waiting - 1);
}

bool FrameBacklogRule::NewestTooLate(const FrameBacklog& backlog)
{
    return SlowerThanTheStream(backlog) &&
           NewestWait(backlog) > backlog.interval * static_cast<long>(kIntervalsBehind);
}

bool FrameBacklogRule::OldestGivesWay(const FrameBacklog& backlog)
{
    return TooMany(backlog) || NewestTooLate(backlog);
}

}  // namespace Nevra
