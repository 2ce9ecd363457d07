#define LOG_TAG "TAVLIO"
#include "pivoraapp.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "configure.h"
#include "constant.h"
#include "diroperator.h"
#include "logger.h"
#include "utils.h"

namespace {

// The network script's teardown: the hostapd of its pid file, the tagged rules, the virtual
// interface and the run-time files, whichever are left; nothing when nothing is. A call that got
// no answer in time may have been lost on its way: it is sent again until the daemon answers or
// cannot be reached any more (it has ended, and its own end takes the hotspot down), or until
// the tries are called off.
void TearDownHotspot(const std::atomic<bool>& callOff)
{
    const std::string command = SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript + " --teardown";
    for (int attempt = 1;; ++attempt) {
        std::string reply;
        std::string error;
        const int ret = Nevra::Utils::ExecutePopenAndReturnByDbus(command, reply, error);
        if (ret >= 0) {
            if (reply.empty()) {
                LOG_INFO("hotspot teardown done");
            } else {
                LOG_ERROR("hotspot teardown failed: %s", reply.c_str());
            }
            return;
        }
        if (ret != -ETIMEDOUT) {
            LOG_WARN("hotspot teardown cannot reach the daemon (%d %s); its end takes the hotspot down", ret,
                     error.c_str());
            return;
        }
        if (callOff.load()) {
            LOG_WARN("hotspot teardown not answered in time; left to the daemon's end");
            return;
        }
        LOG_WARN("hotspot teardown not answered in time (try %d), trying again", attempt);
    }
}

}  // namespace

PivoraApp::PivoraApp() : BaseApp(StrConstant::GetConstant(Tavlio::STATUS_SOCKET))
{
    mProgram = QString::fromStdString(StrConstant::GetConstant(Tavlio::CAST_LAUNCHER));
    Configure* config = Singleton<Configure>::GetInstance();
    mArguments = QStringList{QString("%1").arg(config != nullptr ? config->GetDaemonPid() : 0)};
}

PivoraApp::~PivoraApp()
{
    mCallOff.store(true);
    JoinTeardown();
}

void PivoraApp::Start()
{
    if (mTearingDown.load()) {
        // The try in flight is in the daemon's queue ahead of the new cast's calls, which would
        // come before another try: that try is not sent, and the daemon's end is the last net.
        LOG_INFO("cast start waits for the teardown of the last cast's hotspot");
        mCallOff.store(true);
        mStartWaits = true;
        return;
    }
    JoinTeardown();
    BaseApp::Start();
}

void PivoraApp::Stop(bool wait)
{
    mStartWaits = false;
    BaseApp::Stop(wait);
    if (wait) {
        mCallOff.store(true);
        JoinTeardown();
    }
}

void PivoraApp::LastEnded()
{
    JoinTeardown();
    mCallOff.store(false);
    mTearingDown.store(true);
    try {
        mTeardown = std::thread([this] {
            TearDownHotspot(mCallOff);
            mTearingDown.store(false);
            // Posted to this object: dropped with it, which joins this thread before it goes.
            QMetaObject::invokeMethod(this, [this] { TeardownEnded(); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        TearDownHotspot(mCallOff);
        mTearingDown.store(false);
        TeardownEnded();
    }
}

void PivoraApp::TeardownEnded()
{
    if (mTearingDown.load()) {
        // A later teardown runs: the start waits for its end instead.
        return;
    }
    JoinTeardown();
    if (mStartWaits) {
        mStartWaits = false;
        BaseApp::Start();
    }
}

void PivoraApp::JoinTeardown()
{
    if (mTeardown.joinable()) {
        mTeardown.join();
    }
}

void PivoraApp::EventRunning()
{
    LOG_INFO("count is %d", mRunningCount);
    // A cast window program that this assistant did not start does not change what it shows.
    if (mRunningCount > 0) {
        emit AppEventRunning();
    }
}
