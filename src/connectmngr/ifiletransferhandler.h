#ifndef NEVRA_IFILETRANSFERHANDLER_H
#define NEVRA_IFILETRANSFERHANDLER_H

#include <string>

namespace Nevra {

// The file-transfer manager's side of the phone's file messages on the control channel.
class IFileTransferHandler {
public:
    virtual ~IFileTransferHandler() = default;
    virtual void FileDragReq(const std::string& name, const unsigned long long& size, const std::string& checkCode,
                             const unsigned int& id) = 0;
    virtual void RecvFiniMsgHandle(int errorCode, const std::string& savePath) = 0;
    virtual void StorageNotEnoughHandle() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IFILETRANSFERHANDLER_H
