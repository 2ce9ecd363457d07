#ifndef NEVRA_FRAMEBACKLOG_H
#define NEVRA_FRAMEBACKLOG_H

#include <chrono>
#include <cstddef>

namespace Nevra {

// Frames that wait for a display (the decoder's scale thread, or the mirror window), as seen from
// the newest of them.
struct FrameBacklog {
    using Duration = std::chrono::steady_clock::duration;
    size_t waiting = 0;  // frames waiting, the newest included
    // The most that may wait at once, whatever the display's pace: the memory they hold.
    size_t most = 0;
    // How long the display takes for a frame while frames wait for it, on average over its
    // recent frames (DisplayPace); zero while that is not known.
    Duration pace{};
    // Between two frames of the stream.
    Duration interval{};
};

// When the oldest waiting frame gives way. What counts is what the display does with what waits
// for it: whether it works the backlog off, and how long the newest frame waits. A display that
// takes its frames quicker than the stream brings them works a backlog off; one that does so soon
// enough shows every frame of it, a burst from a phone or a link that stalled included, and a
// single stall of its own. One that works it off too slowly (it only just keeps up) gives up the
// oldest until it is current again soon; one slower than the stream has the newest frame wait
// behind no more than it shows in two frame intervals, as its backlog would grow without end.
// Both queues, the decoder's for its scale thread and the window model's, feed it alike, through
// DisplayPace: every frame that comes (FrameCame), every frame the display takes (FrameTaken), and
// the oldest giving way while DisplayPace::OldestGivesWay holds, when a frame comes and before the
// display takes one, all at the time of the queue's FrameClock.
class FrameBacklogRule {
public:
    using Duration = FrameBacklog::Duration;
    // How far behind a display is current: the newest frame waits behind at most as many frames
    // as come in this many intervals.
    static constexpr size_t kIntervalsBehind = 2;
    // How soon a display that works its backlog off must be current again; longer, the oldest
    // give way. A display with room to spare (10 ms a frame at 60 fps) works off all that may
    // wait within it, one that only just keeps up does not.
    static constexpr std::chrono::milliseconds kCurrentWithin{400};

    // More wait than their memory allows.
    static bool TooMany(const FrameBacklog& backlog);
    // The display's pace is known.
    static bool PaceKnown(const FrameBacklog& backlog);
    // The display takes its frames quicker than the stream brings them: what waits shrinks.
    static bool WorksItOff(const FrameBacklog& backlog);
    // How long the newest frame waits for the display to show those before it.
    static Duration NewestWait(const FrameBacklog& backlog);
    // How long a display that works the backlog off takes until the newest frame waits behind no
    // more than kIntervalsBehind intervals' frames (only where WorksItOff holds).
    static Duration CurrentAgainAfter(const FrameBacklog& backlog);
    // A display that does not work the backlog off, with the newest frame waiting longer than
    // kIntervalsBehind intervals.
    static bool FallsBehind(const FrameBacklog& backlog);
    // A display that works the backlog off, but is current again only after kCurrentWithin.
    static bool CatchesUpTooSlowly(const FrameBacklog& backlog);
    static bool OldestGivesWay(const FrameBacklog& backlog);
};

}  // namespace Nevra

#endif  // NEVRA_FRAMEBACKLOG_H
