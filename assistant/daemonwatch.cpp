#define LOG_TAG "TAVLIO"
#include "daemonwatch.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>

#include "logger.h"
#include "startcheck.h"
#include "utils.h"

namespace {

const char* const PROGRAM = "Tavlio";
const char* const CONSEQUENCE = "casting cannot start";
const char* const NO_OWNER = "nothing owns com.velmora.tavlio on the system bus";
const char* const HELD_ELSEWHERE = "com.velmora.tavlio on the system bus belongs to another process";

// Why the daemon we were told of cannot take commands over the system bus, in words; empty when
// it can. The same steps as before every command: the bus, then the owner of the daemon's name,
// which must be that daemon. The call is built but never sent.
std::string WhyUnreachable()
{
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    std::string noOwner;
    const int ret = Nevra::Utils::DBusProcessInit(&bus, &message, "", &noOwner);
    sd_bus_message_unref(message);
    const bool busOpened = bus != nullptr;
    if (busOpened) {
        sd_bus_flush_close_unref(bus);
    }
    if (ret >= 0) {
        return "";
    }
    if (!busOpened) {
        return std::string("no system bus (") + std::strerror(-ret) + ")";
    }
    if (!noOwner.empty()) {
        return NO_OWNER;
    }
    if (ret == -EACCES) {
        return HELD_ELSEWHERE;
    }
    return std::strerror(-ret);
}

} // namespace

DaemonWatch::DaemonWatch(pid_t pid) : mPid(pid)
{
    if (mPid <= 0) {
        return;
    }
    const State state = Reap();
    if (state == State::NOT_OURS) {
        // Started by hand: the process may still be a daemon that serves us, if the bus says so.
        const std::string why = WhyUnreachable();
        if (!why.empty()) {
            LOG_ERROR("tavliod (pid %d) cannot be reached: %s", mPid, why.c_str());
            StartCheck::Tell(PROGRAM, "tavliod (pid " + std::to_string(mPid) + ") cannot be reached: " + why + "; " +
                                          CONSEQUENCE + " (tavlio-launcher starts the assistant with its daemon)");
        }
        return;
    }
    if (state == State::ENDED) {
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
        if (Reap() != State::RUNNING) {
            Stop();
            emit CastReadyChanged();
        }
    });
    // Every change of the name's owner is looked at; one before the watch began shows in the
    // first look, which comes after it.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        LOG_WARN("the system bus cannot be watched for tavliod's name: casting is offered at once");
        mNameOurs = true;
        return;
    }
    mNameWatcher = std::make_unique<QDBusServiceWatcher>("com.velmora.tavlio", bus,
                                                         QDBusServiceWatcher::WatchForOwnerChange);
    connect(mNameWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { CheckName(); });
    CheckName();
}

void DaemonWatch::CheckName()
{
    if (!Watching() || mNameOurs) {
        return;
    }
    const std::string why = WhyUnreachable();
    const bool ours = why.empty();
    const bool elsewhere = why == HELD_ELSEWHERE;
    if (ours == mNameOurs && elsewhere == mHeldElsewhere) {
        return;
    }
    mNameOurs = ours;
    mHeldElsewhere = elsewhere;
    if (ours) {
        // It never changes back: a later owner is none of ours to wait for.
        LOG_INFO("tavliod (pid %d) owns com.velmora.tavlio: casting is offered", mPid);
    } else if (elsewhere) {
        LOG_INFO("com.velmora.tavlio is still held by the suite that ended: casting waits for tavliod (pid %d)", mPid);
    }
    emit CastReadyChanged();
}

DaemonWatch::~DaemonWatch()
{
    Stop();
}

DaemonWatch::State DaemonWatch::Reap()
{
    int status = 0;
    pid_t done = ::waitpid(mPid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
        return State::RUNNING;
    }
    if (done < 0) {
        return State::NOT_OURS;
    }
    const std::string who = "tavliod (pid " + std::to_string(mPid) + ")";
    std::string how;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Only the exit command ends it so, and only the suite's own programs may send it.
        LOG_INFO("%s ended as asked", who.c_str());
        return State::ENDED;
    }
    if (WIFEXITED(status)) {
        LOG_ERROR("%s ended with status %d: casting needs it; see its log ~/Tavlio/log/tavliod.log", who.c_str(),
                  WEXITSTATUS(status));
        how = "ended with status " + std::to_string(WEXITSTATUS(status));
    } else {
        LOG_ERROR("%s ended by signal %d (%s)", who.c_str(), WTERMSIG(status), ::strsignal(WTERMSIG(status)));
        how = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    // The daemon ends at once when it finds no bus or its name taken: what the bus says now is
    // the likely reason. A name without owner adds nothing to "ended".
    std::string why = WhyUnreachable();
    if (why == NO_OWNER) {
        why.clear();
    }
    StartCheck::Tell(PROGRAM, who + " " + how + (why.empty() ? "" : ": " + why) + "; " + CONSEQUENCE +
                                  ", see ~/Tavlio/log/tavliod.log");
    return State::ENDED;
}

void DaemonWatch::Stop()
{
    mNameWatcher.reset();
    mNotifier.reset();
    if (mPidFd >= 0) {
        ::close(mPidFd);
        mPidFd = -1;
    }
}
