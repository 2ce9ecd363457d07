#ifndef TAVLIO_ASSISTANT_DAEMONWATCH_H
#define TAVLIO_ASSISTANT_DAEMONWATCH_H

#include <sys/types.h>

#include <memory>

#include <QObject>

class QSocketNotifier;

// The launcher forks the daemon and then becomes this program, so the daemon is our child:
// when it ends, it is reaped here (no zombie is left) and the log says how it ended. A process
// id that is not our child (the program started by hand) is not watched.
class DaemonWatch : public QObject {
    Q_OBJECT
public:
    explicit DaemonWatch(pid_t pid);
    ~DaemonWatch() override;
    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

    bool Watching() const { return mPidFd >= 0; }

private:
    // True when the daemon has ended and was reaped (or cannot be waited for at all).
    bool Reap();
    void Stop();

    pid_t mPid;
    int mPidFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
};

#endif
