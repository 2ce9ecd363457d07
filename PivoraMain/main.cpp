#define LOG_TAG "PIVORA_UI"

#include <signal.h>

#include <cstring>
#include <string>

#include <QIcon>

#include "PivoraMain.h"
#include "PivoraScan.h"
#include "diroperator.h"
#include "logger.h"
#include "shadow.h"
#include "singleapplication.h"
#include "singleton.h"

namespace {

const char* const PROGRAM_NAME = "PivoraCore";

// The daemon's process id the way std::stoi reads it; false for anything else or a negative id.
bool ReadPid(const char* word, int& pid)
{
    try {
        pid = std::stoi(word);
    } catch (...) {
        return false;
    }
    return pid >= 0;
}

void SigTermHandler(int)
{
    Singleton<PivoraMain>::GetInstance()->RequestExit();
}

}  // namespace

int main(int argc, char* argv[])
{
    int pid = 0;
    if (argc != 2 || std::strcmp(argv[0], PROGRAM_NAME) != 0 || !ReadPid(argv[1], pid)) {
        return 1;
    }
    const std::string folder = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    if (folder.empty()) {
        return 1;
    }
    // The log folder must exist before the logger opens its file.
    SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioLogDir();
    Singleton<Nevra::Logger>::GetInstance()->Init(folder + "log/nevra.log");
    LOG_INFO("Application start");

    SingleApplication app(argc, argv);
    Shadow::Init();
    LOG_INFO(Shadow::useShadow ? "Use Shadow" : "Don't Use Shadow");
    app.SetServerName("pivora");
    app.setWindowIcon(QIcon(":/res/icon"));
    if (app.InitLocalConnect() != 0) {
        return 1;
    }
    if (app.IsRunning()) {
        return 0;
    }

    PivoraMain* controller = Singleton<PivoraMain>::GetInstance();
    if (controller == nullptr) {
        return 1;
    }
    LOG_DEBUG("Application tavlid pid %d", pid);
    // The controller exists before the handler: the handler never creates it.
    struct sigaction action {};
    action.sa_handler = SigTermHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    controller->SetPid(pid);
    if (!controller->Init()) {
        return 1;
    }
    if (!controller->Start()) {
        controller->Fini();
        return 1;
    }
    app.SetMainWindow(*controller->GetMainWindow());
    int result = app.exec();
    controller->Fini();
    return result;
}
