#ifndef NEVRA_TESTS_SUPPORT_PHONEPROCESS_H
#define NEVRA_TESTS_SUPPORT_PHONEPROCESS_H

#include <string>
#include <vector>

#include "childprocess.h"

namespace NevraTest {

// The simulated phone (tests/phone/simphone.py, run by Debian's Python) as a child process,
// and the port it announces on its standard output.
class PhoneProcess {
public:
    // How "simphone.py <args>" is run, for suites that drive the phone's output themselves.
    static Launch Command(const std::vector<std::string>& args);
    // Starts "simphone.py <args>"; true once the phone has printed "PORT <n>".
    bool Start(const std::vector<std::string>& args);
    int Port() const { return mPort; }
    // Waits for the phone to end, killing it after the limit; its exit status or -1.
    int Wait(int timeoutMs = 60000);

private:
    Child mChild;
    int mPort = 0;
};

} // namespace NevraTest

#endif
