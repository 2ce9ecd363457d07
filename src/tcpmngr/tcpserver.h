#ifndef NEVRA_TCPSERVER_H
#define NEVRA_TCPSERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "iservice.h"
#include "readergroup.h"
#include "singleton.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "tcpmsghandle.h"
#include "tcpsession.h"
#include "tcpsocket.h"

namespace Nevra {

// Listening end of one phone channel: accepts on its own thread, keeps at most one session and
// passes every session status to its owner.
class TcpServer : public IService, public std::enable_shared_from_this<TcpServer> {
public:
    explicit TcpServer(std::unique_ptr<TcpMsgHandler> handler);
    ~TcpServer() override;

    int Start() override;
    int Stop() override;
    int GetListenPort();
    void ClearAllSession();
    void ListenTask();
    int SaveCurrentSession(const std::shared_ptr<TcpSession>& session);
    void OnSessionError(const std::shared_ptr<TcpSession>& session, int code);
    void RemoveSession(const std::shared_ptr<TcpSession>& session);
    std::shared_ptr<TcpSession> GetSession(int id);
    // The PIN copied into each new session; set under the session lock so that a session
    // accepted meanwhile sees either the old or the new PIN whole.
    void SetPin(const std::string& pin);
    std::string GetPin();
    // Bounds given to every new session (see TcpSession::SetTimeLimits); zero: none.
    void SetSessionLimits(std::chrono::milliseconds pairingLimit, std::chrono::milliseconds frameGapLimit);
    std::chrono::milliseconds GetPairingLimit() const { return mPairingLimit.load(); }
    std::chrono::milliseconds GetFrameGapLimit() const { return mFrameGapLimit.load(); }

    std::atomic<bool> mRunning;
    bool mShouldAuth;
    std::shared_ptr<TcpMsgHandler> mHandler;
    std::string mName;
    std::shared_ptr<TcpSocket> mSocket;
    std::unique_ptr<std::thread> mListenThread;
    std::list<std::shared_ptr<TcpSession>> mSessions;
    std::function<void(std::shared_ptr<TcpSession>&)> mSessionConnectedCb;
    std::function<void(int)> mSessionStatusCb;
    std::mutex mSessionMutex;
    uint32_t mMaxSessionNum;
    std::string mPin;

private:
    void JoinListenThread();
    std::mutex mLifeMutex;  // serialises Start and Stop
    std::atomic<std::chrono::milliseconds> mPairingLimit{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> mFrameGapLimit{std::chrono::milliseconds(0)};
    std::shared_ptr<ReaderGroup> mReaders = std::make_shared<ReaderGroup>();
};

enum TcpServerType {
    HEARTBEAT_SERVER = 0,
    CONTROL_SERVER = 1,
};

// Registry of the two servers, and the discovery side's device record that they bind to.
class TcpServerManager {
public:
    TcpServerManager() = default;
    ~TcpServerManager() = default;

    void RegDeviceInfoProvider(IDeviceInfoProvider* provider) { mDeviceInfoProvider = provider; }
    DeviceInfo GetDeviceInfo() const;

    std::map<TcpServerType, std::shared_ptr<TcpServer>> mServers;
    std::mutex mServersMutex;

private:
    std::atomic<IDeviceInfoProvider*> mDeviceInfoProvider{nullptr};
};

}  // namespace Nevra

#endif  // NEVRA_TCPSERVER_H
