#define LOG_TAG "TAVLIO"
#include "daemonwatch.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>

#include "logger.h"
#include "startcheck.h"
#include "utils.h"

namespace {

const char* const PROGRAM = "Tavlio";
const char* const DAEMON_NAME = "com.velmora.tavlio";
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
        OnEnded();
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
        const State now = Reap();
        if (now != State::RUNNING) {
            Stop();
            if (now == State::ENDED) {
                OnEnded();
            }
            emit CastReadyChanged();
        }
    });
    // A change of the owner before the watch began shows in the first look, which comes after it.
    if (!WatchName()) {
        LOG_WARN("the system bus cannot be watched for tavliod's name: casting is offered at once");
        mNameOurs = true;
        return;
    }
    CheckName();
}

bool DaemonWatch::WatchName()
{
    if (mNameWatcher) {
        return true;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return false;
    }
    mNameWatcher = std::make_unique<QDBusServiceWatcher>(DAEMON_NAME, bus, QDBusServiceWatcher::WatchForOwnerChange);
    connect(mNameWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        if (mEnded) {
            LookUpHolder();
            emit CastReadyChanged();
        } else {
            CheckName();
        }
    });
    return true;
}

void DaemonWatch::OnEnded()
{
    mEnded = true;
    if (mEndAsked) {
        return;
    }
    // Casting stays lost; what the user is told follows whoever holds the name.
    (void)WatchName();
    LookUpHolder();
}

void DaemonWatch::LookUpHolder()
{
    mHolder.clear();
    mHolderPid = 0;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return;
    }
    const QDBusReply<uint> owner = bus.interface()->servicePid(DAEMON_NAME);
    if (!owner.isValid() || owner.value() == 0) {
        LOG_INFO("nothing holds com.velmora.tavlio: casting needs the suite started again");
        return;
    }
    mHolderPid = static_cast<pid_t>(owner.value());
    std::ifstream comm("/proc/" + std::to_string(mHolderPid) + "/comm");
    std::getline(comm, mHolder);
    if (mHolder.empty()) {
        mHolder = "pid " + std::to_string(mHolderPid);
    }
    LOG_ERROR("com.velmora.tavlio is held by %s (pid %d): casting needs the suite started again once it has "
              "ended", mHolder.c_str(), mHolderPid);
}

void DaemonWatch::CheckName()
{
    if (!Watching() || mNameOurs || mEnded) {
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
        mEndAsked = true;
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
