#ifndef NEVRA_ADMISSION_H
#define NEVRA_ADMISSION_H

#include <chrono>
#include <cstddef>
#include <vector>

namespace Nevra {

// Which waiting session gives way when a newcomer finds the places full: a choice over what the
// server knows of each session and of the newcomer, free of sockets and clocks, so that each rule
// reads alone with its reason beside it (admission.cpp) and a table of cases can test the whole.
class Admission {
public:
    using Clock = std::chrono::steady_clock;

    // How far a waiting session has shown that it is the phone, best first.
    enum class Heard {
        ANSWERED,       // spoke the channel's language and owes no answer
        WITHIN_CHANCE,  // said nothing yet, and its chance to answer the PC's request is not over
        SILENT,         // said nothing within its chance, or left a request unanswered for as long
    };

    // One waiting session.
    struct Waiting {
        size_t addressCount;  // sessions of its address, the newcomer's own counted
        Heard heard;
        bool gaveWayLately;  // its address had to give way lately
        bool tookItsTurn;    // it came in the place of one behind it in line, or on its address's spared give-way
        bool named;          // from the address the discovery pairing named as the phone's
        bool cameFirst;      // it was already waiting when the newcomer's connection came
        Clock::time_point chanceEnds;  // when its chance to answer is over
    };

    struct Newcomer {
        bool named;      // from the named phone's address
        bool returning;  // its address gave way lately
        // The phone is named but has no session yet, and more connections wait in the kernel's
        // line than there are places: the phone's may be among them.
        bool phoneInLine = false;
    };

    struct Choice {
        static constexpr size_t NOBODY = static_cast<size_t>(-1);
        size_t givesWay = NOBODY;  // the index of the session that gives way
        bool itsTurn = false;      // that session was behind the newcomer in line
        // With nobody: when the first chance of those the newcomer waits for is over.
        Clock::time_point chanceEnds = Clock::time_point::max();
    };

    // sessions: in the order they came. The newcomer may take nobody's place (NOBODY) only while
    // it waits out chances to answer, where every session is the named phone's, or while a
    // stranger's place would delay the named phone in line behind it.
    static Choice WhoGivesWay(const std::vector<Waiting>& sessions, const Newcomer& newcomer);
};

}  // namespace Nevra

#endif  // NEVRA_ADMISSION_H
