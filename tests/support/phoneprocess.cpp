#include "phoneprocess.h"

#include <cstdio>

namespace NevraTest {

Launch PhoneProcess::Command(const std::vector<std::string>& args)
{
    Launch launch;
    launch.argv = {"/usr/bin/python3", std::string(NEVRA_SOURCE_DIR) + "/tests/phone/simphone.py"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

bool PhoneProcess::Start(const std::vector<std::string>& args)
{
    mPort = 0;
    if (!mChild.Start(Command(args))) {
        return false;
    }
    // The phone needs no input: it sees the end of it at once.
    mChild.CloseInput();
    std::string line;
    while (mChild.ReadLine(line, 20000)) {
        int port = 0;
        if (std::sscanf(line.c_str(), "PORT %d", &port) == 1 && port > 0) {
            mPort = port;
            // Nothing more is read: the phone is not held up by a full pipe.
            mChild.CloseOutput();
            return true;
        }
    }
    return false;
}

int PhoneProcess::Wait(int timeoutMs)
{
    return mChild.Wait(timeoutMs);
}

} // namespace NevraTest
