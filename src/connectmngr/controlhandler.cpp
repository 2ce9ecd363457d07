/*
 * Maps operation names to member functions and runs them for messages on the control connection.
 * The constructor fills the table, and a lookup then returns a callable taking the session, the
 * message and an id. The end of a cast is answered on the session and then reported as the phone
 * being offline, while the file messages are unpacked and passed to the file-transfer handler.
 * Both receivers are fetched from PivoraControlService at each call, and a null one is skipped.
 */
#include "controlhandler.h"

#include "connectmngr/pivoracontrolservice.h"
#include "errorcode.h"
#include "tcpmngr/tcpsession.h"

#define LOG_TAG "PIVORA_FILESHARE"
#include "logger.h"

namespace Nevra {

using namespace std::placeholders;

ControlHandler::ControlHandler() : mName("ControlHandle")
{
    // A virtual call made during construction runs this class's version, not an override in a
    // derived class.
    InitHandlers();
}

void ControlHandler::InitHandlers()
{
    // The bound callables keep a raw this, so a copy handed out by GetMessageHandler must not be
    // called once this object is destroyed.
    RegisterHandler(OPER_SHUTDOWN_CAST_REQ, std::bind(&ControlHandler::EndCastProcess, this, _1, _2, _3));
    RegisterHandler(OPER_REQ_FILE_TRANSFER, std::bind(&ControlHandler::StartDragProcess, this, _1, _2, _3));
    RegisterHandler(OPER_PC_FILE_TRANSFER_FINISH, std::bind(&ControlHandler::ClientRecvFiniProcess, this, _1, _2, _3));
    RegisterHandler(OPER_MEMORY_NOT_ENOUGH, std::bind(&ControlHandler::StorageNotEnoughProcess, this, _1, _2, _3));
}

void ControlHandler::RegisterHandler(const std::string& operType, TcpMsgHandleFunc func)
{
    if (func) {
        mHandlers[operType] = std::move(func);
    }
}

TcpMsgHandleFunc ControlHandler::GetMessageHandler(const std::string& operType)
{
    // Using find keeps an unknown type from adding an entry; the caller gets an empty function and
    // must test it before calling.
    auto it = mHandlers.find(operType);
    return it != mHandlers.end() ? it->second : TcpMsgHandleFunc();
}

void ControlHandler::EndCastProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id)
{
    (void)msg;
    LOG_INFO("On cast ending message recieve");
    Json::Value reply;
    reply["OperType"] = OPER_SHUTDOWN_CAST_RESP;
    reply["Result"] = 0;
    std::string text = WriteJson(reply);
    if (session) {
        (void)session->SendData(text.data(), text.size(), id);
    }
    // The reply is sent before this report, so whatever the reporter does to the cast comes after
    // the answer to the phone.
    IErrorReporter* reporter = SingletonNew<PivoraControlService>::GetInstance().GetErrorReporter();
    if (reporter != nullptr) {
        reporter->OnError(ErrorCode::TcpErrorCode::TCP_ANDROID_OFFLINE);
    }
}

void ControlHandler::StartDragProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id)
{
    (void)session;
    LOG_INFO("file share: recv start file drag msg");
    std::string name = msg.GetKeyValue("FileName");
    // Sizes above 2 GiB are real; a zero or negative size is not a file.
    int64_t size = msg.GetValueInt64("FileSize");
    std::string checkCode = msg.GetKeyValue("FileCheckCode");
    IFileTransferHandler* files = SingletonNew<PivoraControlService>::GetInstance().GetFileTransferHandler();
    // A nameless file or a size of 0 ends here without a reply; a size of 3000000000 passes, since
    // it is held in 64 bits.
    if (name.empty() || size <= 0) {
        LOG_ERROR("file share, data from client is abnormal");
        return;
    }
    if (files != nullptr) {
        unsigned long long fileSize = static_cast<unsigned long long>(size);
        files->FileDragReq(name, fileSize, checkCode, id);
    }
}

void ControlHandler::ClientRecvFiniProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id)
{
    (void)session;
    (void)id;
    LOG_INFO("launch file share: get finished msg from client");
    int errorCode = msg.GetValueInt("ErrorCode");
    std::string savePath;
    // A path is read for code 0 only. An empty one is logged and still passed on, so the receiver
    // can get code 0 with no path.
    if (errorCode == 0) {
        savePath = msg.GetKeyValue("FileSavePath");
        if (savePath.empty()) {
            LOG_ERROR("launch file share, invalid file save path");
        }
    }
    IFileTransferHandler* files = SingletonNew<PivoraControlService>::GetInstance().GetFileTransferHandler();
    if (files != nullptr) {
        files->RecvFiniMsgHandle(errorCode, savePath);
    }
}

void ControlHandler::StorageNotEnoughProcess(std::shared_ptr<TcpSession>& session, TcpMessage& msg, unsigned int id)
{
    (void)session;
    (void)msg;
    (void)id;
    LOG_INFO("file share: recv msg from client, memory is not enough");
    IFileTransferHandler* files = SingletonNew<PivoraControlService>::GetInstance().GetFileTransferHandler();
    if (files != nullptr) {
        files->StorageNotEnoughHandle();
    }
}

}  // namespace Nevra
