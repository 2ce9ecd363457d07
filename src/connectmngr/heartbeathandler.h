/*
 * Declares the heartbeat counterpart of the control handler, with its own table from operation
 * name to function.
 */
#ifndef NEVRA_HEARTBEATHANDLER_H
#define NEVRA_HEARTBEATHANDLER_H

#include <memory>
#include <string>
#include <unordered_map>

#include "tcpmngr/tcpmsghandle.h"

namespace Nevra {

// Handler of the heartbeat server: answers "HeartbeatReq".
class HeartBeartHandler : public TcpMsgHandler {
public:
    HeartBeartHandler();
    ~HeartBeartHandler() override = default;

    // The result is empty for an unregistered type, so test it before calling.
    TcpMsgHandleFunc GetMessageHandler(const std::string& operType) override;
    std::string GetName() const override { return mName; }
    void InitHandlers() override;
    void RegisterHandler(const std::string& operType, TcpMsgHandleFunc func) override;
    // Needs no prior state here: the cast status and watchdog live in HeartbeatService.
    void HeartBeatDeal(std::shared_ptr<TcpSession>& session, const TcpMessage& msg, unsigned int id);

private:
    std::string mName;
    std::unordered_map<std::string, TcpMsgHandleFunc> mHandlers;
};

}  // namespace Nevra

#endif  // NEVRA_HEARTBEATHANDLER_H
