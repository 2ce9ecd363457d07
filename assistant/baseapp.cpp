#define LOG_TAG ""
#include "baseapp.h"

#include <QDeadlineTimer>
#include <QTimer>

#include "constant.h"
#include "logger.h"

namespace {
// After SIGKILL the process is gone at once; this only bounds the wait for the kernel to say so.
constexpr int REAP_WAIT_MS = 1000;
}

BaseApp::BaseApp(const std::string& name)
    : mName(name), mServer(name, this), mStopWaitMs(IntConstant::GetConstant(Tavlio::CHILD_STOP_WAIT_MS))
{
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    mServer.ServerStart();
    connect(&mServer, &ConnServer::AppInited, this, &BaseApp::EventInited);
    connect(&mServer, &ConnServer::AppRunning, this, &BaseApp::EventRunning);
    connect(&mServer, &ConnServer::AppStoped, this, &BaseApp::EventStopped);
}

BaseApp::~BaseApp()
{
    disconnect(&mServer, nullptr, this, nullptr);
    for (const auto& process : mProcesses) {
        UnregisterCallback(*process);
    }
    // A QProcess that still runs when it goes kills its program and waits for it.
    mProcesses.clear();
}

void BaseApp::RegisterCallback(QProcess& process)
{
    connect(&process, &QProcess::errorOccurred, this, &BaseApp::Error);
    connect(&process, &QProcess::started, this, &BaseApp::Started);
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                Finished(exitCode);
                if (mRunningCount != 0) {
                    return;
                }
                if (status == QProcess::CrashExit) {
                    LOG_INFO("app[%s] ended without its own stop", mName.c_str());
                }
                LastEnded();
            });
}

void BaseApp::UnregisterCallback(QProcess& process)
{
    disconnect(&process, nullptr, this, nullptr);
}

void BaseApp::ClearVector()
{
    LOG_INFO("processVector size is %d", static_cast<int>(mProcesses.size()));
    int removed = 0;
    for (auto it = mProcesses.begin(); it != mProcesses.end();) {
        // One still starting is kept: dropping it would kill a program the user just started.
        if ((*it)->state() != QProcess::NotRunning) {
            ++it;
            continue;
        }
        UnregisterCallback(**it);
        it = mProcesses.erase(it);
        ++removed;
    }
    LOG_INFO("delete %d invalid process", removed);
}

void BaseApp::Start()
{
    ClearVector();
    auto process = std::make_shared<QProcess>();
    RegisterCallback(*process);
    // Nobody reads the child's output: let it go nowhere instead of piling up in our memory.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    mProcesses.push_back(process);
    process->start(mProgram, mArguments, QIODevice::ReadWrite);
}

void BaseApp::KillIfRunning(const std::shared_ptr<QProcess>& process)
{
    if (process->state() != QProcess::NotRunning) {
        LOG_INFO("kill process[%s]", mName.c_str());
        process->kill();
    }
}

void BaseApp::Stop(bool wait)
{
    ClearVector();
    if (mProcesses.empty()) {
        return;
    }
    for (const auto& process : mProcesses) {
        process->terminate();
        LOG_INFO("terminate process[%s]", mName.c_str());
    }
    if (!wait) {
        // The program takes down what it set up (on a busy machine that can take many seconds):
        // it is killed only if it has not ended by itself long after, as one that hangs.
        for (const auto& process : mProcesses) {
            std::weak_ptr<QProcess> weak = process;
            // Precise: a coarse timer may fire a twentieth early.
            QTimer::singleShot(mLastResortMs, Qt::PreciseTimer, this, [this, weak] {
                if (auto alive = weak.lock()) {
                    KillIfRunning(alive);
                }
            });
        }
        return;
    }
    QDeadlineTimer deadline(mStopWaitMs);
    for (const auto& process : mProcesses) {
        if (!process->waitForFinished(static_cast<int>(deadline.remainingTime()))) {
            KillIfRunning(process);
            process->waitForFinished(REAP_WAIT_MS);
        }
    }
}

void BaseApp::Error(QProcess::ProcessError err)
{
    LOG_INFO("app[%s]error: %d", mName.c_str(), static_cast<int>(err));
    emit AppError(err);
}

void BaseApp::Started()
{
    LOG_INFO("app[%s] started", mName.c_str());
    ++mRunningCount;
    LOG_INFO("count is %d", mRunningCount);
    if (mRunningCount == 1) {
        emit AppStarted();
    }
}

void BaseApp::Finished(int exitCode)
{
    LOG_INFO("app[%s] finished: %d", mName.c_str(), exitCode);
    if (mRunningCount > 0) {
        --mRunningCount;
    }
    LOG_INFO("count is %d", mRunningCount);
    if (mRunningCount == 0) {
        emit AppFinished(exitCode);
    }
}

void BaseApp::EventInited()
{
    LOG_INFO("app[%s] event inited", mName.c_str());
    emit AppEventInited();
}

void BaseApp::EventRunning()
{
    LOG_INFO("app[%s] event running", mName.c_str());
    emit AppEventRunning();
}

void BaseApp::EventStopped()
{
    LOG_INFO("app[%s] event stopped", mName.c_str());
    emit AppEventStopped();
}
