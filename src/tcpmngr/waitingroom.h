#ifndef NEVRA_WAITINGROOM_H
#define NEVRA_WAITINGROOM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Nevra {

// Connections a server turns away for now, held open without a session or a thread until they
// may be looked at again: a peer that reconnects the moment it is closed waits here instead of
// churning through accepts, and a phone whose turn comes is served on the connection it made.
// Only the admission thread holds and takes guests; any thread may ask it to look at them all
// again at once (LookAgain). Whoever is still held when the admission thread ends is closed.
class WaitingRoom {
public:
    using Clock = std::chrono::steady_clock;
    // Strangers fill at most MAX_HELD places, and only while the process's budget of peers'
    // descriptors (PeerBudget) has one; the named phone has places of its own beyond them, which
    // its server reserves.
    static constexpr size_t MAX_HELD = 128;
    static constexpr size_t MAX_HELD_PER_SOURCE = 16;

    struct Guest {
        int fd;
        std::string peer;
        Clock::time_point arrived;  // when its connection was first judged: its place in line
        Clock::time_point until;
        uint64_t judgedIn;  // the round of LookAgain calls in which it was turned away
        bool phone;         // held in the named phone's own places
    };

    WaitingRoom();
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    bool Empty() const { return mGuests.empty(); }
    size_t Size() const { return mGuests.size(); }
    // The round of LookAgain calls so far: read before a connection is judged, and given to
    // Hold with it, so that a change that came meanwhile has it looked at again, and one that
    // came before does not.
    uint64_t Round() const { return mRound.load(); }
    // Holds fd until the given time; false when the room, or the peer's share of it, or the
    // process's budget is full. The named phone (phone) has its own share, which strangers cannot fill.
    bool Hold(int fd, const std::string& peer, Clock::time_point arrived, Clock::time_point until, uint64_t judgedIn,
              bool phone = false);
    // Waits until newcomers can be taken from the descriptor they come by (true), or a held
    // connection's time has come or someone asked to look again (false). A held connection
    // whose peer leaves meanwhile is closed at once.
    bool WaitForNewcomer(int newcomerFd);
    // The held connections whose time has come, or that were judged before someone asked to look
    // again, taken out of the room.
    std::vector<Guest> TakeDue();
    // From any thread: what the guests wait for has changed; the admission looks at them all.
    void LookAgain();
    // Closes every guest (the admission thread, as it ends).
    void CloseAll();

private:
    std::vector<Guest> mGuests;
    int mWake = -1;  // an event descriptor that LookAgain makes readable
    bool Stale() const;
    // A guest leaves the room: a stranger's place in the budget is free again.
    static void Leave(const Guest& guest);
    std::atomic<uint64_t> mRound{0};
};

}  // namespace Nevra

#endif  // NEVRA_WAITINGROOM_H
