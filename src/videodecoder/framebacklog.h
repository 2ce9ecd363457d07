#ifndef NEVRA_FRAMEBACKLOG_H
#define NEVRA_FRAMEBACKLOG_H

#include <chrono>
#include <cstddef>

namespace Nevra {

// Frames that wait for the display, as seen from the oldest of them. A display that keeps up
// shows every frame, also a burst of them (a phone or a link that stalls, then sends what it
// held back at once); a display that is behind gets the newest, the oldest giving way.
struct FrameBacklog {
    size_t waiting = 0;                                 // frames waiting, the oldest included
    std::chrono::steady_clock::duration oldestWait{};  // how long the oldest has waited
    // The most that may wait at once, whatever their age: the memory they hold.
    size_t most = 0;
    // Waited longer than this, a frame is late because the display is behind.
    std::chrono::steady_clock::duration behindAfter{};
};

// When the oldest waiting frame gives way.
class FrameBacklogRule {
public:
    // A display behind keeps this many of the newest frames waiting: the next it shows is new.
    static constexpr size_t kKeptNewest = 2;
    // A display that keeps up, on a busy machine too, comes to a frame well within this; one that
    // has waited longer is late because the display is behind, not because its burst came at once
    // (the usual behindAfter).
    static constexpr std::chrono::milliseconds kBehindAfter{200};
    // The most decoded frames waiting at once (a decoded phone picture is a few megabytes): a
    // burst after a quarter of a second's stall at 60 fps fits.
    static constexpr size_t kMostDecoded = 16;

    // The display has not come to the oldest frame in the time it would take one that keeps up.
    static bool DisplayBehind(const FrameBacklog& backlog);
    // More wait than their memory allows.
    static bool TooMany(const FrameBacklog& backlog);
    // The oldest frame is dropped: newer ones wait behind it, and the display is behind or too
    // many wait.
    static bool OldestGivesWay(const FrameBacklog& backlog);
};

}  // namespace Nevra

#endif  // NEVRA_FRAMEBACKLOG_H
