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

// Listening end of one phone channel: accepts on its own thread and admits the phone rather than
// whoever came first. Several sessions may wait at once (a cap per source address and one in
// all; when a cap is reached the oldest waiting session of the busiest address gives way). One
// session at a time holds the phone's slot: on a pairing server the first to pair, on a server
// that serves the named phone a session from the phone's address; the others then end, and
// nobody else is admitted while it lasts. The owner hears of every session before it starts;
// on a pairing server only the holder's statuses reach the owner.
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
    // A session from the address that the discovery pairing named as the phone's takes the
    // phone's slot at once; set before Start (the heartbeat server).
    void SetServeNamedPhone(bool serve) { mServeNamedPhone = serve; }
    // The session holding the phone's slot, or none.
    std::shared_ptr<TcpSession> GetServedSession();

    static constexpr size_t MAX_WAITING_PER_SOURCE = 4;
    static constexpr size_t MAX_WAITING = 16;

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
    uint32_t mMaxSessionNum;  // sessions that hold the phone's slot at once: 1
    std::string mPin;

private:
    void JoinListenThread();
    // With mSessionMutex held: the session from the named phone's address becomes the holder, if
    // there is one and nobody holds the slot yet; the others are moved to gone.
    void TakeSlot(const std::shared_ptr<TcpSession>& session, std::list<std::shared_ptr<TcpSession>>& gone);
    void PromoteNamedPhone(std::list<std::shared_ptr<TcpSession>>& gone);
    // With mSessionMutex held: the oldest waiting session of the busiest address, counting a
    // newcomer from peer.
    std::list<std::shared_ptr<TcpSession>>::iterator GivesWay(const std::string& peer);
    std::mutex mLifeMutex;  // serialises Start and Stop
    std::atomic<bool> mServeNamedPhone{false};
    std::shared_ptr<TcpSession> mHolder;  // guarded by mSessionMutex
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
