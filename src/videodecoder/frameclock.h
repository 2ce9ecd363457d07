#ifndef NEVRA_FRAMECLOCK_H
#define NEVRA_FRAMECLOCK_H

#include <chrono>

namespace Nevra {

// Where the queues of frames for a display take their time from: the steady clock as shipped, a
// clock the tests set, so that which frames give way is the same on any machine at any load.
class FrameClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~FrameClock() = default;
    virtual Clock::time_point Now() const = 0;
    // The steady clock (lives as long as the process).
    static const FrameClock& Steady();
};

}  // namespace Nevra

#endif  // NEVRA_FRAMECLOCK_H
