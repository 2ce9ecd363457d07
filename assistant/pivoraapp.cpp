#define LOG_TAG "TAVLIO"
#include "pivoraapp.h"

#include <string>
#include <system_error>

#include "configure.h"
#include "constant.h"
#include "diroperator.h"
#include "logger.h"
#include "utils.h"

namespace {

// The network script's teardown: the hostapd of its pid file, the tagged rules, the virtual
// interface and the run-time files, whichever are left; nothing when nothing is.
void TearDownHotspot()
{
    std::string reply;
    std::string error;
    int ret = Nevra::Utils::ExecutePopenAndReturnByDbus(
        SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript + " --teardown", reply, error);
    if (ret < 0 || !reply.empty()) {
        LOG_ERROR("hotspot teardown failed: %d %s %s", ret, error.c_str(), reply.c_str());
    } else {
        LOG_INFO("hotspot teardown done");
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
    JoinTeardown();
}

void PivoraApp::Start()
{
    JoinTeardown();
    BaseApp::Start();
}

void PivoraApp::Stop(bool wait)
{
    BaseApp::Stop(wait);
    if (wait) {
        JoinTeardown();
    }
}

void PivoraApp::EndedCutShort()
{
    JoinTeardown();
    try {
        mTeardown = std::thread(TearDownHotspot);
    } catch (const std::system_error&) {
        TearDownHotspot();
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
