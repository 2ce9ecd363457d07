#define LOG_TAG "TAVLIO"
#include "daemonwatch.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QSocketNotifier>

#include "logger.h"

DaemonWatch::DaemonWatch(pid_t pid) : mPid(pid)
{
    if (mPid <= 0 || Reap()) {
        return;
    }
    // A process file descriptor turns readable when the process ends: no signal handler that
    // could take the exit of a child that QProcess waits for.
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    if (mPidFd < 0) {
        LOG_WARN("cannot watch tavliod (pid %d): %s", mPid, std::strerror(errno));
        return;
    }
    mNotifier = std::make_unique<QSocketNotifier>(mPidFd, QSocketNotifier::Read);
    connect(mNotifier.get(), &QSocketNotifier::activated, this, [this] {
        if (Reap()) {
            Stop();
        }
    });
}

DaemonWatch::~DaemonWatch()
{
    Stop();
}

bool DaemonWatch::Reap()
{
    int status = 0;
    pid_t done = ::waitpid(mPid, &status, WNOHANG);
    if (done == 0) {
        return false;
    }
    if (done < 0) {
        if (errno == EINTR) {
            return false;
        }
        // ECHILD: not ours to wait for.
        return true;
    }
    if (WIFEXITED(status)) {
        LOG_ERROR("tavliod (pid %d) ended with status %d: casting needs it; see its log ~/Tavlio/log/tavliod.log",
                  mPid, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        LOG_ERROR("tavliod (pid %d) ended by signal %d (%s)", mPid, WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    }
    return true;
}

void DaemonWatch::Stop()
{
    mNotifier.reset();
    if (mPidFd >= 0) {
        ::close(mPidFd);
        mPidFd = -1;
    }
}
