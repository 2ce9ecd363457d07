#include "admission.h"

#include <algorithm>
#include <tuple>

namespace Nevra {

namespace {

using Heard = Admission::Heard;
using Waiting = Admission::Waiting;
using Newcomer = Admission::Newcomer;

// The named phone's sessions give way to nobody but the named phone itself: strangers, however
// many, cannot push it out.
bool SparedForThePhone(const Waiting& s, const Newcomer& n)
{
    return s.named && !n.named;
}

// A stranger takes no waiting session's place while the named phone may be in the line behind it:
// a session costs a reader thread, and thousands of strangers each made one in turn before the
// kernel's line reached the phone's connection, which is first in the admission's hands once it
// is accepted. Turned away costs an accept and a hold; those waiting keep their places.
bool WaitsForThePhone(const Newcomer& n)
{
    return !n.named && n.phoneInLine;
}

// A session counts as its address's history: one that had to give way lately gives way first
// again. But a session that took its turn (an unnamed phone pushed out once by a stream of new
// stations, back in its turn or on its spared give-way) counts as a new station's before newcomers
// that never gave way, or the next of them would push it out before its first words were read.
// Not before newcomers that gave way themselves: stations that come back as fast as they are
// closed would pass their turns among themselves until a quiet phone behind them was the oldest.
bool CountsAsReturning(const Waiting& s, const Newcomer& n)
{
    return s.gaveWayLately && !(s.tookItsTurn && !n.returning);
}

// A session within its chance from an address whose last session was silent counts as silent at
// once: a station gains nothing by reconnecting and being new. One that answered is never judged
// so: a stream of new addresses that say nothing cannot push out a phone that has spoken.
Heard Judged(const Waiting& s, const Newcomer& n)
{
    return s.heard == Heard::WITHIN_CHANCE && CountsAsReturning(s, n) ? Heard::SILENT : s.heard;
}

// A returning newcomer pushes out no session still within its chance that was waiting when its
// connection came: such newcomers come back as fast as they are closed, and a quiet phone among
// them would lose its place before it could answer. The newcomer waits until that chance is over.
bool WaitsOutItsChance(const Waiting& s, const Newcomer& n)
{
    return n.returning && Judged(s, n) == Heard::WITHIN_CHANCE && s.cameFirst;
}

// Sessions within their chance that began after a returning newcomer's connection came are behind
// it in line: one of them gives way to it only where nobody else may, so that an unnamed phone
// pushed out once is not held for as long as a stream of new stations lasts, while a quiet phone
// that came after a held station keeps its place whenever another may give way.
bool BehindInLine(const Waiting& s, const Newcomer& n)
{
    return n.returning && Judged(s, n) == Heard::WITHIN_CHANCE && !s.cameFirst;
}

// Who gives way first among those that may: the busiest address (one station cannot hold every
// place), then the session that has shown least that it is the phone, then one whose address had
// to give way lately. A larger rank gives way first.
std::tuple<size_t, int, bool> Rank(const Waiting& s, const Newcomer& n)
{
    return {s.addressCount, static_cast<int>(Judged(s, n)), CountsAsReturning(s, n)};
}

}  // namespace

Admission::Choice Admission::WhoGivesWay(const std::vector<Waiting>& sessions, const Newcomer& newcomer)
{
    Choice choice;
    if (WaitsForThePhone(newcomer)) {
        return choice;
    }
    size_t behind = Choice::NOBODY;
    // Only a strictly larger rank replaces the one found: among equals the oldest gives way.
    auto worse = [&](size_t i, size_t found) {
        return found == Choice::NOBODY || Rank(sessions[i], newcomer) > Rank(sessions[found], newcomer);
    };
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Waiting& s = sessions[i];
        if (SparedForThePhone(s, newcomer)) {
            continue;
        }
        if (WaitsOutItsChance(s, newcomer)) {
            choice.chanceEnds = std::min(choice.chanceEnds, s.chanceEnds);
        } else if (BehindInLine(s, newcomer)) {
            behind = worse(i, behind) ? i : behind;
        } else {
            choice.givesWay = worse(i, choice.givesWay) ? i : choice.givesWay;
        }
    }
    if (choice.givesWay == Choice::NOBODY && behind != Choice::NOBODY) {
        choice.givesWay = behind;
        choice.itsTurn = true;
    }
    return choice;
}

}  // namespace Nevra
