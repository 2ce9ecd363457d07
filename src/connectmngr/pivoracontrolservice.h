#ifndef NEVRA_PIVORACONTROLSERVICE_H
#define NEVRA_PIVORACONTROLSERVICE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "connectmngr/ierrorreporter.h"
#include "connectmngr/ifiletransferhandler.h"
#include "singleton.h"
#include "tcpmngr/iservice.h"

namespace Nevra {

class TcpServer;
class TcpSession;

// The PC's control channel: the control server, its PIN, the current (paired) session and its
// key, and the encrypted commands sent on it.
class PivoraControlService : public IService {
public:
    static constexpr unsigned int SESSION_KEY_LEN = 16;
    static constexpr unsigned int PIN_LEN = 6;

    PivoraControlService();
    ~PivoraControlService() override;

    int Start() override;
    int Stop() override;
    // The PIN with which every control session of this run pairs; drawn by Start before the
    // server accepts anybody.
    int SetPin(std::string& pin);
    void OnPeerConnected(std::shared_ptr<TcpSession>& session);
    void OnSessionStatus(int code);
    int SendCmd(const char* data, unsigned long length, unsigned int id);
    std::shared_ptr<TcpSession> GetCurrentSession();
    // Copies the key of the current session when it has paired in this run; false otherwise.
    bool GetSessionKey(unsigned char* key, unsigned int len);

    void RegErrorReporter(IErrorReporter* reporter) { mErrorReporter = reporter; }
    void RegFileTransferHandler(IFileTransferHandler* handler) { mFileTransfer = handler; }
    IErrorReporter* GetErrorReporter() const { return mErrorReporter.load(); }
    IFileTransferHandler* GetFileTransferHandler() const { return mFileTransfer.load(); }

    std::shared_ptr<TcpServer> mServer;
    std::shared_ptr<TcpSession> mCurrentSession;
    int mPort;
    unsigned char mSessionKey[SESSION_KEY_LEN];
    std::atomic<bool> mFirstAuth;

private:
    int DrawPin();
    void ForgetKey();

    std::mutex mMutex;  // guards mCurrentSession, mSessionKey, mPaired
    bool mPaired;
    std::string mPin;
    std::atomic<IErrorReporter*> mErrorReporter{nullptr};
    std::atomic<IFileTransferHandler*> mFileTransfer{nullptr};
};

}  // namespace Nevra

#endif  // NEVRA_PIVORACONTROLSERVICE_H
