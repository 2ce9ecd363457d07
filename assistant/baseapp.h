#ifndef TAVLIO_ASSISTANT_BASEAPP_H
#define TAVLIO_ASSISTANT_BASEAPP_H

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "connserver.h"

// One kind of child program: its processes and the status link it reports on. A subclass per
// kind fills in the program, its arguments and the status socket name.
class BaseApp : public QObject {
    Q_OBJECT
public:
    explicit BaseApp(const std::string& name);
    ~BaseApp() override;

    // Starts one more process of this kind.
    virtual void Start();
    // Asks every process to end (SIGTERM). With wait (the assistant's exit), returns only when
    // all have ended, killing (SIGKILL) one still running after the stop wait. Without (the stop
    // button), returns at once and lets each end by itself, however long its own stop takes;
    // only one still running after the much longer last-resort wait is killed.
    virtual void Stop(bool wait);

    int RunningCount() const { return mRunningCount; }
    // How long a process gets between SIGTERM and SIGKILL when the assistant exits.
    void SetStopWaitMs(int ms) { mStopWaitMs = ms; }
    // How long it gets when the stop button stopped it.
    void SetLastResortMs(int ms) { mLastResortMs = ms; }
    static constexpr int LAST_RESORT_MS = 60000;

signals:
    void AppError(QProcess::ProcessError err);
    void AppStarted();
    void AppFinished(int exitCode);
    void AppEventInited();
    void AppEventRunning();
    void AppEventStopped();

public slots:
    virtual void Error(QProcess::ProcessError err);
    virtual void Started();
    virtual void Finished(int exitCode);
    virtual void EventInited();
    virtual void EventRunning();
    virtual void EventStopped();

protected:
    virtual void RegisterCallback(QProcess& process);
    virtual void UnregisterCallback(QProcess& process);
    void ClearVector();
    // The last process of this kind has ended, however it ended: with status 0 its own stop
    // may still have failed or run out of time, and ended by a signal it never finished it, so
    // what it set up outside itself may still be there.
    virtual void LastEnded() {}

    QString mProgram;
    QStringList mArguments;
    std::string mName;
    std::vector<std::shared_ptr<QProcess>> mProcesses;
    int mRunningCount = 0;
    ConnServer mServer;

private:
    void KillIfRunning(const std::shared_ptr<QProcess>& process);

    int mStopWaitMs;
    int mLastResortMs = LAST_RESORT_MS;
};

#endif
