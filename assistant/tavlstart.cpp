#define LOG_TAG "TAVLIO"
#include "tavlstart.h"

#include <cstring>
#include <string>

#include "configure.h"
#include "logger.h"
#include "startcheck.h"
#include "utils.h"

bool CheckArgs(int argc, char** argv)
{
    if (argc != 2) {
        LOG_ERROR("param number error!");
        StartCheck::Tell("Tavlio", "expected one argument, the daemon's process id (tavlio-launcher starts "
                                   "the program)");
        return false;
    }
    if (std::strcmp(argv[0], "Tavlio") != 0) {
        LOG_ERROR("command analyze error!");
        StartCheck::Tell("Tavlio", std::string("must be started by the name \"Tavlio\", not \"") + argv[0] +
                                       "\" (tavlio-launcher starts it so)");
        return false;
    }
    int pid = 0;
    if (!StartCheck::ReadPid(argv[1], pid)) {
        LOG_ERROR("param analyze error!");
        StartCheck::Tell("Tavlio", std::string("\"") + argv[1] + "\" is not a process id (a whole number from 1 to " +
                                       std::to_string(StartCheck::MaxPid()) + ")");
        return false;
    }
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->SetDaemonPid(pid);
    }
    Nevra::Utils::SetDbusServerPid(pid);
    return true;
}

void StopTavlid()
{
    std::string result;
    std::string errorMessage;
    Nevra::Utils::ExecutePopenAndReturnByDbus("tavliod --exit", result, errorMessage);
}
