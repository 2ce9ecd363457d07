#define LOG_TAG "TAVLIO"
#include "pivoraapp.h"

#include "configure.h"
#include "constant.h"
#include "logger.h"

PivoraApp::PivoraApp() : BaseApp(StrConstant::GetConstant(Tavlio::STATUS_SOCKET))
{
    mProgram = QString::fromStdString(StrConstant::GetConstant(Tavlio::CAST_LAUNCHER));
    Configure* config = Singleton<Configure>::GetInstance();
    mArguments = QStringList{QString("%1").arg(config != nullptr ? config->GetDaemonPid() : 0)};
}

void PivoraApp::EventRunning()
{
    LOG_INFO("count is %d", mRunningCount);
    // A cast window program that this assistant did not start does not change what it shows.
    if (mRunningCount > 0) {
        emit AppEventRunning();
    }
}
