#include "namedprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "childprocess.h"

namespace NevraTest {

NamedProcess::NamedProcess(const char* name)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    mPid = ::fork();
    if (mPid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        // It goes with the test that made it, and holds none of its output: a test that died
        // must not leave it behind, nor keep ctest waiting for the test's output to end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
            ::dup2(null, fd);
        }
        char ready = 1;
        (void)!::write(fds[1], &ready, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(fds[1]);
    char ready = 0;
    mReady = mPid > 0 && ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
}

NamedProcess::~NamedProcess()
{
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        WaitForExit(mPid);
    }
}

} // namespace NevraTest
