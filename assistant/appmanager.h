#ifndef TAVLIO_ASSISTANT_APPMANAGER_H
#define TAVLIO_ASSISTANT_APPMANAGER_H

#include <map>

#include <QObject>
#include <QProcess>

#include "singleton.h"

class BaseApp;

// Starts, watches and stops the child programs, and relays their process events and status
// reports as signals for the user interface. Reached through Singleton<AppManager>::GetInstance().
class AppManager : public QObject {
    Q_OBJECT
public:
    enum AppType { CAST_APP = 0, NO_APP = 1 };
    Q_ENUM(AppType)
    enum AppEventType { EVENT_INITED = 0, EVENT_RUNNING = 1, EVENT_STOPPED = 2 };
    Q_ENUM(AppEventType)

    AppManager();
    ~AppManager() override;

    void StartApp(AppType type);
    void StopApp(AppType type, bool wait);
    // Stops every child and waits until each has ended or has been killed.
    void StopAll();

signals:
    void AppStarted(AppManager::AppType type);
    void AppFinished(AppManager::AppType type, int exitCode);
    void AppError(AppManager::AppType type, QProcess::ProcessError err);
    void AppEvent(AppManager::AppType type, AppManager::AppEventType event);

private slots:
    void Started();
    void Finished(int exitCode);
    void Error(QProcess::ProcessError err);
    void EventInited();
    void EventRunning();
    void EventStopped();

private:
    AppType GetTypeFromApp(const BaseApp& app) const;
    AppType SenderType() const;
    BaseApp* Entry(AppType type);
    void InitAppMap();
    void RegisterCallback();
    void UnregisterCallback();
    void ReAllocResource();
    void DeleteAll();

    std::map<AppType, BaseApp*> mApps;
};

#endif
