#ifndef NEVRA_FRAMEBACKLOG_H
#define NEVRA_FRAMEBACKLOG_H

#include <chrono>
#include <cstddef>

namespace Nevra {

// Frames that wait for a display (the decoder's scale thread, or the mirror window), as seen from
// the newest of them.
struct FrameBacklog {
    size_t waiting = 0;  // frames waiting, the newest included
    // The most that may wait at once, whatever the display's pace: the memory they hold.
    size_t most = 0;
    // How long the display takes for a frame; zero while it is not known.
    std::chrono::steady_clock::duration pace{};
    // Between two frames of the stream.
    std::chrono::steady_clock::duration interval{};
};

// When the oldest waiting frame gives way. A display that keeps up (it takes less than a frame
// interval for a frame) shows every frame, a burst of them too (a phone or a link that stalls,
// then sends what it held back at once): it works through them and catches up by itself, on a
// busy machine too. A display slower than the stream for good would let the picture fall further
// behind with every frame: the newest frame never waits behind more older ones than it shows in
// two frame intervals.
class FrameBacklogRule {
public:
    static constexpr size_t kIntervalsBehind = 2;

    // More wait than their memory allows.
    static bool TooMany(const FrameBacklog& backlog);
    // The display takes longer for a frame than the stream takes to bring the next (not while its
    // pace is unknown).
    static bool SlowerThanTheStream(const FrameBacklog& backlog);
    // How long the newest frame waits for the display to show those before it.
    static std::chrono::steady_clock::duration NewestWait(const FrameBacklog& backlog);
    // The display is slower than the stream, and the newest frame would wait longer than
    // kIntervalsBehind frame intervals.
    static bool NewestTooLate(const FrameBacklog& backlog);
    static bool OldestGivesWay(const FrameBacklog& backlog);
};

}  // namespace Nevra

#endif  // NEVRA_FRAMEBACKLOG_H
