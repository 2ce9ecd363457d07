#define LOG_TAG "TAVLIO"
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDesktopWidget>
#include <QIcon>
#include <QPointer>
#include <QWindow>

#include "appmanager.h"
#include "configure.h"
#include "daemonwatch.h"
#include "framelessdrag.h"
#include "constant.h"
#include "logger.h"
#include "pivoraapp.h"
#include "protocolwin.h"
#include "shadow.h"
#include "singleapplication.h"
#include "startcheck.h"
#include "tavlstart.h"
#include "tavlwin.h"
#include "utils.h"

namespace {

void CentreOnDesktop(QWidget& window)
{
    QRect desktop = QApplication::desktop()->geometry();
    window.move((desktop.width() - window.width()) / 2, (desktop.height() - window.height()) / 2);
    FramelessDrag::KeepReachable(&window);
}

bool StatementRead()
{
    Configure* config = Singleton<Configure>::GetInstance();
    return config != nullptr && config->IsStatementRead();
}

// Lets the launcher's start lock go once the window shows on the display: a second start that
// waited for the lock then knocks on a suite that answers at once, rather than on one that
// still builds its windows.
class StartLockRelease : public QObject {
public:
    explicit StartLockRelease(QWidget& window) : mWindow(window.windowHandle())
    {
        if (mWindow == nullptr || mWindow->isExposed()) {
            ReleaseStartLock();
            mWindow = nullptr;
            return;
        }
        mWindow->installEventFilter(this);
    }
    ~StartLockRelease() override
    {
        if (mWindow != nullptr) {
            mWindow->removeEventFilter(this);
        }
    }
    StartLockRelease(const StartLockRelease&) = delete;
    StartLockRelease& operator=(const StartLockRelease&) = delete;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == mWindow && event->type() == QEvent::Expose && mWindow->isExposed()) {
            ReleaseStartLock();
            mWindow->removeEventFilter(this);
            mWindow = nullptr;
        }
        return false;
    }

private:
    QPointer<QWindow> mWindow;
};

// The child programs' objects are Qt objects too: they go before the application object.
void DestroyChildManager()
{
    Singleton<AppManager>::Destroy();
    Singleton<PivoraApp>::Destroy();
}

} // namespace

int main(int argc, char** argv)
{
    // Without a per-user folder the log path would name a file at the root: no log then, and the
    // program ends below.
    Nevra::Logger* logger = Singleton<Nevra::Logger>::GetInstance();
    if (logger != nullptr && !StrConstant::GetConstant(Tavlio::USER_DIR).empty()) {
        logger->Init(StrConstant::GetConstant(Tavlio::LOG_FILE));
    }
    if (!CheckArgs(argc, argv)) {
        return 1;
    }
    // Checked before the display is opened, so that the reason is the one line the user sees.
    if (StrConstant::GetConstant(Tavlio::USER_DIR).empty()) {
        std::string why = StartCheck::HomeProblem();
        StartCheck::Tell("Tavlio", why.empty() ? "the per-user folder ~/Tavlio/ cannot be made" : why);
        return 1;
    }
    auto app = std::make_unique<SingleApplication>(argc, argv);
    app->setWindowIcon(QIcon(":/tavl/logo"));
    // Asked once the application object exists: on UOS the answer comes over the session bus.
    Shadow::Init();
    LOG_INFO("%sUse Shadow", Shadow::useShadow ? "" : "Don't ");
    if (app->InitLocalConnect() != 0) {
        LOG_ERROR("Init application connection failed.");
        return 1;
    }
    if (app->IsRunning()) {
        LOG_INFO("Application already running.");
        std::printf("Tavlio: the suite is already running; its window was brought to the front\n");
        return 0;
    }
    LOG_DEBUG("tavliod start pid (%d).", Nevra::g_tavliodPid);
    auto daemonWatch = std::make_unique<DaemonWatch>(Nevra::g_tavliodPid);

    // Held until the process ends: a launcher started while this suite exits waits for it.
    if (!HoldSuiteLock()) {
        LOG_WARN("the suite's lock cannot be held: a start during this suite's exit may be lost");
    }
    auto protocolWin = std::make_unique<ProtocolWin>(nullptr);
    // Let go once a window shows (or at the end).
    std::unique_ptr<StartLockRelease> startLock;
    SingleApplication* single = app.get();
    protocolWin->mExitCallback = [single] {
        single->Retire();
        StopTavlid();
    };
    if (!StatementRead()) {
        app->SetMainWindow(*protocolWin);
        protocolWin->show();
        CentreOnDesktop(*protocolWin);
        startLock = std::make_unique<StartLockRelease>(*protocolWin);
        QApplication::exec();
        if (!StatementRead() && !protocolWin->IsReadStatement()) {
            return 0;
        }
    }
    LOG_INFO("Mainwindow start.");
    Singleton<AppManager>::GetInstance();
    PivoraApp* cast = Singleton<PivoraApp>::GetInstance();
    DaemonWatch* watch = daemonWatch.get();
    if (cast != nullptr && watch->Watching()) {
        auto follow = std::make_shared<QMetaObject::Connection>();
        auto served = [cast, watch, follow] {
            if (watch->Watching() && watch->CastReady()) {
                QObject::disconnect(*follow);
                cast->FollowStartTeardown();
            }
        };
        *follow = QObject::connect(watch, &DaemonWatch::CastReadyChanged, cast, served);
        served();
    }

    auto tavlWin = std::make_unique<TavlWin>(nullptr);
    tavlWin->mExitCallback = StopTavlid;
    tavlWin->FollowDaemon(*daemonWatch);
    app->SetMainWindow(*tavlWin);
    tavlWin->SetAppObj(*app);
    tavlWin->show();
    CentreOnDesktop(*tavlWin);
    startLock = std::make_unique<StartLockRelease>(*tavlWin);
    QApplication::exec();

    startLock.reset();
    tavlWin.reset();
    protocolWin.reset();
    DestroyChildManager();
    daemonWatch.reset();
    app.reset();
    return 0;
}
