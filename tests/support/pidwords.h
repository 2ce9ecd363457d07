#ifndef NEVRA_TESTS_SUPPORT_PIDWORDS_H
#define NEVRA_TESTS_SUPPORT_PIDWORDS_H

#include <fstream>
#include <string>
#include <vector>

namespace NevraTest {

// The daemon's process id as both programs must read it from their command line: a whole
// decimal number from 1 to the system's largest process id, nothing around it. A zero or
// negative id given to kill would signal a process group.
struct PidWord {
    std::string word;
    bool accepted;
    int pid;  // the value when accepted
};

inline int SystemMaxPid()
{
    std::ifstream file("/proc/sys/kernel/pid_max");
    int value = 0;
    file >> value;
    return value;
}

inline std::vector<PidWord> PidWords()
{
    const int max = SystemMaxPid();
    return {
        {"1234", true, 1234},
        {"1", true, 1},
        {std::to_string(max), true, max},
        {std::to_string(max + 1), false, 0},
        {"0", false, 0},
        {"-5", false, 0},
        {"-1", false, 0},
        {"+7", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"12abc", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
    };
}

} // namespace NevraTest

#endif
