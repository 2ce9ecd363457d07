#ifndef TAVLIO_ASSISTANT_DAEMONWATCH_H
#define TAVLIO_ASSISTANT_DAEMONWATCH_H

#include <sys/types.h>

#include <memory>

#include <QObject>

class QSocketNotifier;

// The launcher forks the daemon and then becomes this program, so the daemon is our child:
// when it ends, it is reaped here (no zombie is left), and the log and standard error say how
// it ended. A process id that is not our child (the program started by hand) is not watched;
// standard error says at once when the daemon's bus name does not lead to that process.
// Without the daemon the windows open as always and only casting cannot start: the line on
// standard error is what tells a user who started the suite from a terminal.
class DaemonWatch : public QObject {
    Q_OBJECT
public:
    explicit DaemonWatch(pid_t pid);
    ~DaemonWatch() override;
    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

    bool Watching() const { return mPidFd >= 0; }

private:
    enum class State { RUNNING, ENDED, NOT_OURS };
    // Reaps the daemon when it has ended, and says so.
    State Reap();
    void Stop();

    pid_t mPid;
    int mPidFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
};

#endif
