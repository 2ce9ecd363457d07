#ifndef NEVRA_UTILS_STARTCHECK_H
#define NEVRA_UTILS_STARTCHECK_H

#include <string>

// What both programs check before they start, and how they say why they will not: the daemon's
// process id of the command line, and the home folder that holds the per-user folder. The log
// is not open yet when these fail, so the reason goes to standard error as one line.
class StartCheck {
public:
    // The largest process id of this system (kernel.pid_max).
    static int MaxPid();
    // True only for a whole decimal number from 1 to MaxPid(), nothing before or after it:
    // a zero or negative id given to kill would signal a process group.
    static bool ReadPid(const char* word, int& pid);
    // Why the per-user folder "~/Tavlio/log/" cannot be used, in words; empty when it can.
    static std::string HomeProblem();
    // The search path with the system folders (/usr/local/sbin, /usr/sbin, /sbin) added at its
    // end where missing: the network and radio tools live there, and a user's search path on
    // Debian leaves them out.
    static std::string WithSystemFolders(const std::string& path);
    // Writes "program: why" and a newline to standard error.
    static void Tell(const char* program, const std::string& why);
};

#endif
