#ifndef NEVRA_TESTS_SUPPORT_NAMEDPROCESS_H
#define NEVRA_TESTS_SUPPORT_NAMEDPROCESS_H

#include <sys/types.h>

#include <string>

namespace NevraTest {

// A process with the given name (as /proc/PID/comm shows it), alive until destroyed.
class NamedProcess {
public:
    explicit NamedProcess(const char* name);
    ~NamedProcess();
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    // True once the process runs under its name.
    bool Ready() const { return mReady; }
    std::string Pid() const { return std::to_string(mPid); }

private:
    pid_t mPid = -1;
    bool mReady = false;
};

} // namespace NevraTest

#endif
