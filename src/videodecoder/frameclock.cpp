/*
 * Supplies the steady clock's time through one shared object without state, created on first use.
 */
#include "videodecoder/frameclock.h"

namespace Nevra {

namespace {

class SteadyFrameClock : public FrameClock {
public:
    Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace

const FrameClock& FrameClock::Steady()
{
    static const SteadyFrameClock clock;
    return clock;
}

}  // namespace Nevra
