#include "videodecoder/framebacklog.h"

namespace Nevra {

bool FrameBacklogRule::DisplayBehind(const FrameBacklog& backlog)
{
    return backlog.waiting > 0 && backlog.oldestWait > backlog.behindAfter;
}

bool FrameBacklogRule::TooMany(const FrameBacklog& backlog)
{
    return backlog.waiting > backlog.most;
}

bool FrameBacklogRule::OldestGivesWay(const FrameBacklog& backlog)
{
    return backlog.waiting > kKeptNewest && (DisplayBehind(backlog) || TooMany(backlog));
}

}  // namespace Nevra
