/*
 * Builds a command line for the network script, runs it over D-Bus and turns the outcome into a
 * status code. The enable and disable wrappers differ only in the flag they pass.
 */
#ifndef NEVRA_NETFORWARD_H
#define NEVRA_NETFORWARD_H

#include <string>

#include "diroperator.h"
#include "errorcode.h"
#include "logger.h"
#include "singleton.h"
#include "utils.h"

namespace Nevra {

// Opens or closes one TCP port of the PC's firewall through the daemon's network script.
inline int NetForwardCommand(int port, bool enable)
{
    // Port 0 or below is refused before a command is built, for instance when no listening port
    // has been assigned yet.
    if (port < 1) {
        return ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER;
    }
    const std::string& script = SingletonNew<DirOperator>::GetInstance().mNetworkScript;
    if (script.empty()) {
        return ErrorCode::CommonStatus::OBJECT_NOT_FOUNT;
    }
    // With port 5000, enabling appends " --randomPort 5000" to the script path and disabling
    // appends " --randomPortDel 5000".
    std::string command = script + (enable ? " --randomPort " : " --randomPortDel ") + std::to_string(port);
    std::string reply;
    std::string errorMessage;
    int ret = Utils::ExecutePopenAndReturnByDbus(command, reply, errorMessage);
    // Success needs both a non-negative result and a silent script: any text in reply counts as
    // failure, even when ret is 0.
    if (ret >= 0 && reply.empty()) {
        return ErrorCode::CommonStatus::ACTION_SUCCESS;
    }
    Logger* logger = Singleton<Logger>::GetInstance();
    if (logger != nullptr) {
        if (enable) {
            logger->WriteLog(LOG_LEVEL_ERROR, "netforward", __LINE__, "", "Failed to enable tcp port %d forward", port);
        } else {
            logger->WriteLog(LOG_LEVEL_ERROR, "netforward", __LINE__, "", "Failed to disable tcp port %d forward", port);
        }
    }
    return ErrorCode::CommonStatus::ACTION_FAILED;
}

inline int EnableNetForward(int port)
{
    return NetForwardCommand(port, true);
}

inline int DisableNetForward(int port)
{
    return NetForwardCommand(port, false);
}

}  // namespace Nevra

#endif  // NEVRA_NETFORWARD_H
