#ifndef NEVRA_PEERBUDGET_H
#define NEVRA_PEERBUDGET_H

#include <atomic>
#include <cstddef>

namespace Nevra {

// Descriptors the phone channels hold of their peers, every server of the process together, under
// one bound: a share of the process's soft limit, so that a flood of peers leaves the rest of the
// program (a received file, the log, the bus, the display) its own descriptors. The limit is the
// one the program was started with (1024 on a desktop): the program never raises it, since every
// program it starts, however it is made, would inherit the raised one. A running server
// reserves what it may hold whatever peers do (its sessions, its hand-off, one connection per
// accept thread, the named phone's own held places); strangers held in the waiting rooms share
// what is left, and are closed when nothing is.
class PeerBudget {
public:
    // The channels' share of the soft limit on descriptors.
    static constexpr size_t SHARE_DIVISOR = 4;

    // The bound: the share of the soft limit as it is now.
    static size_t Bound();
    // A server's fixed share, taken at its start and given back at its stop.
    static void Reserve(size_t places);
    static void Unreserve(size_t places);
    // A place for one stranger held in a waiting room; false when the bound leaves none.
    static bool TakeHeld();
    static void GiveHeld();
    // A session that has left its server's places (it gave way, or another took the phone's slot)
    // keeps its descriptor until its reader lets go of it: counted until then, whatever the bound,
    // since it must leave; strangers are held only in what is left.
    static void TakeLeaving();
    static void GiveLeaving();
    // Places counted now: reserved, strangers held, sessions leaving.
    static size_t Counted();

private:
    // Plain statics without a destructor: a server destroyed at the process's exit still finds them.
    static inline std::atomic<size_t> sReserved{0};
    static inline std::atomic<size_t> sHeld{0};
    static inline std::atomic<size_t> sLeaving{0};
};

}  // namespace Nevra

#endif  // NEVRA_PEERBUDGET_H
