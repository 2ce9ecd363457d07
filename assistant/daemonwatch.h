#ifndef TAVLIO_ASSISTANT_DAEMONWATCH_H
#define TAVLIO_ASSISTANT_DAEMONWATCH_H

#include <sys/types.h>

#include <memory>

#include <QObject>

class QDBusServiceWatcher;
class QSocketNotifier;

// The launcher forks the daemon and then becomes this program, so the daemon is our child:
// when it ends, it is reaped here (no zombie is left), and the log and standard error say how
// it ended. A process id that is not our child (the program started by hand) is not watched;
// standard error says at once when the daemon's bus name does not lead to that process.
// Without the daemon the windows open as always and only casting cannot start: the line on
// standard error is what tells a user who started the suite from a terminal.
// At a quick restart the daemon of the suite that just quit keeps the bus name through its end
// teardown, and ours waits for it: casting is offered only once the name leads to our daemon.
class DaemonWatch : public QObject {
    Q_OBJECT
public:
    explicit DaemonWatch(pid_t pid);
    ~DaemonWatch() override;
    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

    bool Watching() const { return mPidFd >= 0; }
    // False while our running daemon does not own its bus name yet; true otherwise (its name is
    // ours, or the daemon is not ours to watch, or it has ended: casting then fails as it says).
    bool CastReady() const { return !Watching() || mNameOurs; }
    // While not ready: whether another process still holds the name, such as the daemon of a
    // suite that has not ended yet.
    bool NameHeldElsewhere() const { return !CastReady() && mHeldElsewhere; }

signals:
    // CastReady or NameHeldElsewhere changed.
    void CastReadyChanged();

private:
    enum class State { RUNNING, ENDED, NOT_OURS };
    // Looks again at who owns the daemon's name, and tells when that changed readiness.
    void CheckName();
    // Reaps the daemon when it has ended, and says so.
    State Reap();
    void Stop();

    pid_t mPid;
    int mPidFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
    std::unique_ptr<QDBusServiceWatcher> mNameWatcher;
    bool mNameOurs = false;
    bool mHeldElsewhere = false;
};

#endif
