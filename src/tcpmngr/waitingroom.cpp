/*
 * Keeps turned-away connections in a vector and sleeps in one poll over the newcomers' descriptor,
 * an event descriptor and each guest. Hold stamps a guest with the round it was judged in;
 * LookAgain raises the round, which makes earlier guests stale, so WaitForNewcomer returns and
 * TakeDue hands them back. The guest list has no lock and belongs to one thread; only the atomic
 * round and the event descriptor are touched from others.
 */
#include "waitingroom.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "peerbudget.h"

namespace Nevra {

WaitingRoom::WaitingRoom() : mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitingRoom::~WaitingRoom()
{
    CloseAll();
    if (mWake >= 0) {
        (void)close(mWake);
    }
}

void WaitingRoom::CloseAll()
{
    for (const Guest& g : mGuests) {
        Leave(g);
        (void)close(g.fd);
    }
    mGuests.clear();
}

void WaitingRoom::Leave(const Guest& guest)
{
    if (!guest.phone) {
        PeerBudget::GiveHeld();
    }
}

void WaitingRoom::LookAgain()
{
    // The round goes up before the wake-up: a waiter past its Stale check still finds the event
    // descriptor readable in poll.
    ++mRound;
    if (mWake >= 0) {
        uint64_t one = 1;
        (void)!write(mWake, &one, sizeof(one));
    }
}

bool WaitingRoom::Stale() const
{
    const uint64_t round = mRound.load();
    return std::any_of(mGuests.begin(), mGuests.end(), [round](const Guest& g) { return g.judgedIn != round; });
}

bool WaitingRoom::Hold(int fd, const std::string& peer, Clock::time_point arrived, Clock::time_point until,
                       uint64_t judgedIn, bool phone)
{
    size_t shared = 0;
    size_t own = 0;
    for (const Guest& g : mGuests) {
        shared += g.phone ? 0 : 1;
        own += g.phone == phone && g.peer == peer ? 1 : 0;
    }
    // TakeHeld comes last because it takes a place in the budget, which a later refusal would have
    // to give back. On false, fd is still open and stays the caller's.
    if ((!phone && shared >= MAX_HELD) || own >= MAX_HELD_PER_SOURCE || (!phone && !PeerBudget::TakeHeld())) {
        return false;
    }
    mGuests.push_back(Guest{fd, peer, arrived, until, judgedIn, phone});
    return true;
}

bool WaitingRoom::WaitForNewcomer(int newcomerFd)
{
    int timeoutMs = -1;  // nobody held: only a newcomer or a call to look again wakes the wait
    if (!mGuests.empty()) {
        Clock::time_point due = Clock::time_point::max();
        for (const Guest& g : mGuests) {
            due = std::min(due, g.until);
        }
        // The cast drops fractions: 2.4 ms left gives 2 and a wait of 3, while a time 5 ms past
        // gives -4, clamped to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        // One millisecond more, so that a wake-up never comes just before the time it waits for.
        timeoutMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, INT_MAX));
    }
    constexpr size_t FIRST_GUEST = 2;
    std::vector<struct pollfd> fds;
    fds.reserve(mGuests.size() + FIRST_GUEST);
    fds.push_back({newcomerFd, POLLIN, 0});
    fds.push_back({mWake, POLLIN, 0});
    for (const Guest& g : mGuests) {
        // Only a peer that leaves wakes the wait; what it sends waits for its turn.
        fds.push_back({g.fd, POLLRDHUP, 0});
    }
    if (Stale() || poll(fds.data(), fds.size(), timeoutMs) <= 0) {
        return false;  // asked to look again, time-out, or a signal: the caller looks again
    }
    if (fds[1].revents != 0) {
        // Reading sets the event counter back to zero; otherwise every later poll would return at
        // once.
        uint64_t count = 0;
        (void)!read(mWake, &count, sizeof(count));
    }
    size_t kept = 0;
    for (size_t i = 0; i < mGuests.size(); ++i) {
        // Guest i sits at fds[i + 2], so mGuests must not change between building fds and this
        // loop.
        if (fds[i + FIRST_GUEST].revents != 0) {
            Leave(mGuests[i]);
            (void)close(mGuests[i].fd);
        } else {
            mGuests[kept++] = mGuests[i];
        }
    }
    mGuests.resize(kept);
    return fds[0].revents != 0;
}

std::vector<WaitingRoom::Guest> WaitingRoom::TakeDue()
{
    std::vector<Guest> due;
    const Clock::time_point now = Clock::now();
    const uint64_t round = mRound.load();
    size_t kept = 0;
    for (size_t i = 0; i < mGuests.size(); ++i) {
        if (mGuests[i].judgedIn != round || mGuests[i].until <= now) {
            // Gives back the budget place but leaves the descriptor open: it now belongs to the
            // caller.
            Leave(mGuests[i]);
            due.push_back(mGuests[i]);
        } else {
            mGuests[kept++] = mGuests[i];
        }
    }
    mGuests.resize(kept);
    return due;
}

}  // namespace Nevra
