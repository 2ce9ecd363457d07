#ifndef NEVRA_TCPMSGHANDLE_H
#define NEVRA_TCPMSGHANDLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/json.h>

namespace Nevra {

class TcpSession;

// "OperType" texts of the phone channels.
inline const std::string OPER_HEARTBEAT_REQ = "HeartbeatReq";
inline const std::string OPER_HEARTBEAT_RESP = "HeartbeatResp";
inline const std::string OPER_SHUTDOWN_CAST_REQ = "ShutDownCastReq";
inline const std::string OPER_SHUTDOWN_CAST_RESP = "ShutDownCastResp";
inline const std::string OPER_REQ_FILE_TRANSFER = "ReqFileTransfer";
inline const std::string OPER_PC_FILE_TRANSFER_FINISH = "PCFileTransferFinish";
inline const std::string OPER_MEMORY_NOT_ENOUGH = "MemoryNotEnough";

// One parsed JSON payload of the framed channel.
class TcpMessage {
public:
    TcpMessage(const char* text, int len);
    ~TcpMessage() = default;

    std::string GetKeyValue(const std::string& key);
    int GetValueInt(const std::string& key);
    // Sizes do not fit 32 bits; anything that is not an integer number reads as 0.
    int64_t GetValueInt64(const std::string& key);

    Json::Value mRoot;
};

using TcpMsgHandleFunc = std::function<void(std::shared_ptr<TcpSession>&, TcpMessage&, unsigned int)>;

// Maps a payload's "OperType" to the function registered for it.
class TcpMsgHandler {
public:
    virtual ~TcpMsgHandler() = default;
    virtual TcpMsgHandleFunc GetMessageHandler(const std::string& operType) = 0;
    virtual std::string GetName() const = 0;
    virtual void InitHandlers() = 0;
    virtual void RegisterHandler(const std::string& operType, TcpMsgHandleFunc func) = 0;

    // Runs the function registered for the message's "OperType"; a session that sends such a
    // message has proven that it speaks the channel's language.
    void HandleMsg(std::shared_ptr<TcpSession> session, TcpMessage& msg, unsigned int id);
};

// Writes a JSON value the way every text on the phone channels is written (styled, sorted keys).
std::string WriteJson(const Json::Value& value);

}  // namespace Nevra

#endif  // NEVRA_TCPMSGHANDLE_H
