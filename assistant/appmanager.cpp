// Keeps one BaseApp pointer per child kind in mApps and turns the signals of those objects into
// its own, with the kind added as an argument. StartApp and StopApp look the object up through
// Entry and pass the request on. In the other direction, one shared set of slots receives the
// signals of the registered kinds, finds the kind from the sender and emits AppStarted,
// AppFinished, AppError or AppEvent.
#define LOG_TAG "TAVLIO"
#include "appmanager.h"

#include "baseapp.h"
#include "logger.h"
#include "pivoraapp.h"

AppManager::AppManager()
{
    // Registered under the qualified names that the signals spell out, so that these enums can
    // also travel through queued connections.
    qRegisterMetaType<AppManager::AppType>("AppManager::AppType");
    qRegisterMetaType<AppManager::AppEventType>("AppManager::AppEventType");
    ReAllocResource();
}

AppManager::~AppManager()
{
    // Callbacks go first, so that ends caused by StopAll are no longer relayed from an object
    // being destroyed. It also has to precede DeleteAll, which nulls the pointers that disconnect
    // needs.
    UnregisterCallback();
    StopAll();
    DeleteAll();
}

// The old objects must be disconnected while mApps still points to them; then the map is filled
// and the signals are connected.
void AppManager::ReAllocResource()
{
    LOG_INFO("AppManager ReAllocResource");
    UnregisterCallback();
    InitAppMap();
    RegisterCallback();
}

void AppManager::InitAppMap()
{
    mApps[CAST_APP] = Singleton<PivoraApp>::GetInstance();
}

void AppManager::RegisterCallback()
{
    for (int kind = CAST_APP; kind < NO_APP; ++kind) {
        auto it = mApps.find(static_cast<AppType>(kind));
        if (it == mApps.end() || it->second == nullptr) {
            continue;
        }
        BaseApp* app = it->second;
        connect(app, &BaseApp::AppStarted, this, &AppManager::Started, Qt::UniqueConnection);
        connect(app, &BaseApp::AppFinished, this, &AppManager::Finished, Qt::UniqueConnection);
        connect(app, &BaseApp::AppError, this, &AppManager::Error, Qt::UniqueConnection);
        connect(app, &BaseApp::AppEventInited, this, &AppManager::EventInited, Qt::UniqueConnection);
        connect(app, &BaseApp::AppEventRunning, this, &AppManager::EventRunning, Qt::UniqueConnection);
        connect(app, &BaseApp::AppEventStopped, this, &AppManager::EventStopped, Qt::UniqueConnection);
    }
}

void AppManager::UnregisterCallback()
{
    for (auto& entry : mApps) {
        if (entry.second != nullptr) {
            disconnect(entry.second, nullptr, this, nullptr);
        }
    }
}

// Forgets the pointers without deleting anything: the objects come from their own Singleton.
void AppManager::DeleteAll()
{
    for (auto& entry : mApps) {
        entry.second = nullptr;
    }
}

// Fills the map again if the entry is missing or null. NO_APP has no object, so for it the result
// is still null, which StartApp and StopApp check.
BaseApp* AppManager::Entry(AppType type)
{
    auto it = mApps.find(type);
    if (it == mApps.end() || it->second == nullptr) {
        ReAllocResource();
    }
    return mApps[type];
}

void AppManager::StartApp(AppType type)
{
    BaseApp* app = Entry(type);
    if (app == nullptr) {
        return;
    }
    LOG_INFO("start app[%d]", static_cast<int>(type));
    app->Start();
}

void AppManager::StopApp(AppType type, bool wait)
{
    BaseApp* app = Entry(type);
    if (app == nullptr) {
        return;
    }
    LOG_INFO("stop app[%d]", static_cast<int>(type));
    app->Stop(wait);
}

void AppManager::StopAll()
{
    // On this thread: the process objects belong to it. Each kind terminates all its processes
    // at once and then waits for them together.
    for (int kind = CAST_APP; kind < NO_APP; ++kind) {
        auto it = mApps.find(static_cast<AppType>(kind));
        if (it != mApps.end() && it->second != nullptr) {
            StopApp(static_cast<AppType>(kind), true);
        }
    }
}

AppManager::AppType AppManager::GetTypeFromApp(const BaseApp& app) const
{
    for (const auto& entry : mApps) {
        if (entry.second == &app) {
            return entry.first;
        }
    }
    return NO_APP;
}

// sender() is set only while a slot runs because of a signal. Called directly, the slots get
// NO_APP here and emit nothing.
AppManager::AppType AppManager::SenderType() const
{
    auto* app = qobject_cast<BaseApp*>(sender());
    return app != nullptr ? GetTypeFromApp(*app) : NO_APP;
}

void AppManager::Started()
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppStarted(type);
    }
}

// BaseApp emits AppFinished when its running count falls to 0, so with two processes of a kind
// this comes once, with the exit code of the last to end.
void AppManager::Finished(int exitCode)
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppFinished(type, exitCode);
    }
}

void AppManager::Error(QProcess::ProcessError err)
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppError(type, err);
    }
}

void AppManager::EventInited()
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppEvent(type, EVENT_INITED);
    }
}

void AppManager::EventRunning()
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppEvent(type, EVENT_RUNNING);
    }
}

void AppManager::EventStopped()
{
    AppType type = SenderType();
    if (type != NO_APP) {
        emit AppEvent(type, EVENT_STOPPED);
    }
}
