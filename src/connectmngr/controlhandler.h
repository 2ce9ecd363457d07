/*
 * Declares the handler that a server asks, by operation name, for the function to run on a control
 * message; the functions share one signature so that a single map can hold them.
 */
#ifndef NEVRA_CONTROLHANDLER_H
#define NEVRA_CONTROLHANDLER_H

#include <memory>
#include <string>
#include <unordered_map>

#include "tcpmngr/tcpmsghandle.h"

namespace Nevra {

// Handler of the control server: the phone's end of the cast and its file-transfer messages.
class ControlHandler : public TcpMsgHandler {
public:
    ControlHandler();
    ~ControlHandler() override = default;

    // Returns a copy of the stored callable, or an empty one for an unregistered type.
    TcpMsgHandleFunc GetMessageHandler(const std::string& operType) override;
    std::string GetName() const override { return mName; }
    void InitHandlers() override;
    // Ignores an empty func; registering a type again replaces its earlier function.
    void RegisterHandler(const std::string& operType, TcpMsgHandleFunc func) override;

    void EndCastProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id);
    void StartDragProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id);
    void ClientRecvFiniProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id);
    void StorageNotEnoughProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id);

private:
    std::string mName;
    std::unordered_map<std::string, TcpMsgHandleFunc> mHandlers;
};

}  // namespace Nevra

#endif  // NEVRA_CONTROLHANDLER_H
