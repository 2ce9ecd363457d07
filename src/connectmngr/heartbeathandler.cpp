/*
 * Answers a heartbeat request with the current cast status and passes the beat on to the heartbeat
 * service, which runs the watchdog. The constructor registers the single operation, and the server
 * reaches it through the lookup.
 */
#include "heartbeathandler.h"

#include "connectmngr/heartbeatservice.h"
#include "tcpmngr/tcpsession.h"

namespace Nevra {

HeartBeartHandler::HeartBeartHandler() : mName("HeartBeatHandle")
{
    InitHandlers();
}

void HeartBeartHandler::InitHandlers()
{
    RegisterHandler(OPER_HEARTBEAT_REQ, [this](std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id) {
        HeartBeatDeal(session, msg, id);
    });
}

void HeartBeartHandler::RegisterHandler(const std::string& operType, TcpMsgHandleFunc func)
{
    if (func) {
        mHandlers[operType] = std::move(func);
    }
}

TcpMsgHandleFunc HeartBeartHandler::GetMessageHandler(const std::string& operType)
{
    auto it = mHandlers.find(operType);
    return it != mHandlers.end() ? it->second : TcpMsgHandleFunc();
}

void HeartBeartHandler::HeartBeatDeal(std::shared_ptr<TcpSession>& session, const TcpMessage& msg, unsigned int id)
{
    (void)msg;
    HeartbeatService& service = SingletonNew<HeartbeatService>::GetInstance();
    Json::Value reply;
    reply["OperType"] = OPER_HEARTBEAT_RESP;
    reply["ConnectionStatus"] = service.GetCastStatus();
    // The service ignores a null session or one not holding the phone's slot, yet a non-null
    // session still gets its reply. The status sent was read before this call.
    service.OnHeartBeatRecv(session);
    std::string text = WriteJson(reply);
    if (session) {
        (void)session->SendData(text.data(), text.size(), id);
    }
}

}  // namespace Nevra
