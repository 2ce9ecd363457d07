#define LOG_TAG "PIVORA_UI"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
#include "startcheck.h"

namespace {

const char* const PROGRAM_NAME = "PivoraCore";

void SigTermHandler(int)
{
    Singleton<PivoraMain>::GetInstance()->RequestExit();
}

}  // namespace

int main(int argc, char* argv[])
{
    // Asked first: the process that started us, for the parent-death signal set below.
    const pid_t parent = ::getppid();
    // The launcher's raised right serves this program alone: the tools it runs (found on the
    // user's search path) must not inherit it. The program's own sets keep it.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        StartCheck::Tell(PROGRAM_NAME, std::string("cannot keep its right from the tools it runs: ") +
                                           std::strerror(errno));
        return 1;
    }
    int pid = 0;
    if (argc != 2) {
        StartCheck::Tell(PROGRAM_NAME, "expected one argument, the daemon's process id (the Pivora launcher "
                                       "starts the program)");
        return 1;
    }
    if (std::strcmp(argv[0], PROGRAM_NAME) != 0) {
        StartCheck::Tell(PROGRAM_NAME, std::string("must be started by the name \"PivoraCore\", not \"") + argv[0] +
                                           "\" (the Pivora launcher starts it so)");
        return 1;
    }
    if (!StartCheck::ReadPid(argv[1], pid)) {
        StartCheck::Tell(PROGRAM_NAME, std::string("\"") + argv[1] + "\" is not a process id (a whole number from 1 " +
                                           "to " + std::to_string(StartCheck::MaxPid()) + ")");
        return 1;
    }
    const std::string folder = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    if (folder.empty()) {
        std::string why = StartCheck::HomeProblem();
        StartCheck::Tell(PROGRAM_NAME, why.empty() ? "the per-user folder ~/Tavlio/ cannot be made" : why);
        return 1;
    }
    // Without the system folders the environment check would take installed tools for missing.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", StartCheck::WithSystemFolders(path != nullptr ? path : "").c_str(), 1);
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
    // The program ends with the assistant that started it, through the same stop as on its stop
    // button (transfers ended, hotspot taken down), instead of staying on as an orphan whose
    // windows report the daemon gone. A parent that went before this was set shows in its id.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        LOG_WARN("cannot end with the assistant: %s", std::strerror(errno));
    }
    if (::getppid() != parent) {
        LOG_INFO("Application started by a process that has gone, not started");
        return 0;
    }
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
