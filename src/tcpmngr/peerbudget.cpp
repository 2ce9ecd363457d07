/*
 * Counts descriptors in three process-wide atomics and weighs their sum against a share of the
 * soft limit; only taking a held place can be refused.
 */
#include "peerbudget.h"

#include <sys/resource.h>

#include <limits>

namespace Nevra {

size_t PeerBudget::Bound()
{
    // A limit that cannot be read is taken for the common desktop default.
    constexpr rlim_t USUAL_SOFT_LIMIT = 1024;
    struct rlimit limit {};
    const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : USUAL_SOFT_LIMIT;
    if (soft == RLIM_INFINITY || soft / SHARE_DIVISOR > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    // A soft limit of 1024 gives 1024 / 4 = 256 places.
    return static_cast<size_t>(soft / SHARE_DIVISOR);
}

void PeerBudget::Reserve(size_t places)
{
    sReserved += places;
}

void PeerBudget::Unreserve(size_t places)
{
    sReserved -= places;
}

bool PeerBudget::TakeHeld()
{
    const size_t bound = Bound();
    size_t held = sHeld.load();
    // A failed exchange reloads held, so the bound is checked again before each try: with 256 as
    // the bound and 250 reserved or leaving, a sixth stranger gets in and a seventh does not.
    do {
        if (sReserved.load() + sLeaving.load() + held + 1 > bound) {
            return false;
        }
    } while (!sHeld.compare_exchange_weak(held, held + 1));
    return true;
}

void PeerBudget::GiveHeld()
{
    --sHeld;
}

void PeerBudget::TakeLeaving()
{
    ++sLeaving;
}

void PeerBudget::GiveLeaving()
{
    --sLeaving;
}

size_t PeerBudget::Counted()
{
    return sReserved.load() + sHeld.load() + sLeaving.load();
}

}  // namespace Nevra
