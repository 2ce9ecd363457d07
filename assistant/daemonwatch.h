#ifndef TAVLIO_ASSISTANT_DAEMONWATCH_H
#define TAVLIO_ASSISTANT_DAEMONWATCH_H

#include <sys/types.h>

#include <memory>
#include <string>

#include <QObject>

class QDBusServiceWatcher;
class QSocketNotifier;

// The launcher forks the daemon and then becomes this program, so the daemon is our child:
// when it ends, it is reaped here (no zombie is left), and the log and standard error say how
// it ended. A process id that is not our child (the program started by hand) is not watched;
// standard error says at once when the daemon's bus name does not lead to that process.
// Without the daemon the windows open as always and only casting cannot start: the line on
// standard error is what tells a user who started the suite from a terminal, and casting is no
// longer offered.
// At a quick restart the daemon of the suite that just quit keeps the bus name through its end
// teardown, and ours waits for it: casting is offered only once the name leads to our daemon.
// When ours gives up first (the old one kept the name past its wait), whoever holds the name is
// looked up, and again at every change of its owner, so that the user can be told what holds
// it.
class DaemonWatch : public QObject {
    Q_OBJECT
public:
    explicit DaemonWatch(pid_t pid);
    ~DaemonWatch() override;
    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

    bool Watching() const { return mPidFd >= 0; }
    // False while our running daemon does not own its bus name yet, and once it has ended; true
    // otherwise (its name is ours, or the daemon is not ours to watch).
    bool CastReady() const { return !mEnded && (!Watching() || mNameOurs); }
    // While our daemon waits for its name: whether another process still holds it, such as the
    // daemon of a suite that has not ended yet.
    bool NameHeldElsewhere() const { return !mEnded && !CastReady() && mHeldElsewhere; }
    // Our daemon has ended: casting cannot start before the suite starts again.
    bool Ended() const { return mEnded; }
    // Once ended: the program that holds the daemon's name now ("" when nobody does, or when it
    // cannot be told), and its process id (0 then).
    const std::string& NameHolder() const { return mHolder; }
    pid_t NameHolderPid() const { return mHolderPid; }

signals:
    // CastReady or NameHeldElsewhere changed.
    void CastReadyChanged();

private:
    enum class State { RUNNING, ENDED, NOT_OURS };
    // Looks again at who owns the daemon's name, and tells when that changed readiness.
    void CheckName();
    // Reaps the daemon when it has ended, and says so.
    State Reap();
    // Our daemon has ended: who holds its name from now on is followed.
    void OnEnded();
    void LookUpHolder();
    // Every change of the owner of the daemon's name is looked at; false without a system bus.
    bool WatchName();
    void Stop();

    pid_t mPid;
    int mPidFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
    std::unique_ptr<QDBusServiceWatcher> mNameWatcher;
    bool mNameOurs = false;
    bool mHeldElsewhere = false;
    bool mEnded = false;
    // It ended on the exit command, which only the suite's own programs send as they quit.
    bool mEndAsked = false;
    std::string mHolder;
    pid_t mHolderPid = 0;
};

#endif
