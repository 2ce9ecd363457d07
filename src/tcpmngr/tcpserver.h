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
#include <vector>

#include "acceptqueue.h"
#include "iservice.h"
#include "peerbudget.h"
#include "readergroup.h"
#include "singleton.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "tcpmsghandle.h"
#include "tcpsession.h"
#include "tcpsocket.h"
#include "waitingroom.h"

namespace Nevra {

// Listening end of one phone channel: takes connections from the kernel on threads that do nothing
// else, so that its queue does not fill on a busy host, and on a thread of its own admits the phone
// rather than whoever came first. Several sessions may wait at once (a cap per source address and
// one in all). When a cap is reached a waiting session gives way to the newcomer, chosen by the
// rules of Admission over what the server knows of each: its address's count, how it was heard
// within its chance to answer, whether its address gave way lately, whether it took its turn, and
// whether it is the named phone's. An address that had to give way more than once within a minute
// is refused for a few seconds whenever admitting it would close another, so that stations that
// reconnect as fast as they are closed cannot churn through the places; its first give-way in a
// minute is spared that, so that a phone pushed out once is served within a chance to answer, as
// a never-seen address is. The address the discovery pairing named as the phone's is spared all of
// that: its connection takes a stranger's place whoever it gave way to before, and its sessions
// give way to nobody else; and while it is named but not yet there and more connections wait in
// the kernel's line than there are places, no stranger takes a waiting session's place, so that
// the phone's connection, wherever it is in that line, is reached at the cost of a refusal each. One session at a time holds the phone's slot: on a pairing server the
// first to pair, on a server that serves the named phone the phone's live session from its address
// (as soon as it is named, or as the session comes; a holder from another address then gives
// way); the others then end, and nobody else is admitted while it lasts. A connection turned away
// gets no session: it is held open for a while without a thread (so that reconnecting at once
// gains nothing) and then looked at again, or closed when too many are held (the named phone's own
// connections have places of their own). The owner hears of every session before it starts; on a
// server with a slot holder (pairing, or serving the named phone) only the holder's statuses reach
// the owner.
class TcpServer : public IService, public std::enable_shared_from_this<TcpServer> {
public:
    explicit TcpServer(std::unique_ptr<TcpMsgHandler> handler);
    ~TcpServer() override;

    int Start() override;
    int Stop() override;
    int GetListenPort();
    void ClearAllSession();
    void ListenTask();
    // arrived: when the session's connection was first judged (it may have been held since).
    int SaveCurrentSession(const std::shared_ptr<TcpSession>& session, std::chrono::steady_clock::time_point arrived);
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
    // The discovery pairing has named the phone's address: its live session already waiting takes
    // the slot now, not only when the next connection comes, and a holder from another address
    // gives way.
    void PromoteNamedPhone();
    // With mSessionMutex held: the admission's memory of addresses whose session gave way.
    void MarkGaveWay(const std::string& peer, std::chrono::steady_clock::time_point now);
    bool GaveWayLately(const std::string& peer, std::chrono::steady_clock::time_point now) const;
    // With mSessionMutex held: peer is refused now wherever admitting it would close another.
    bool Penalised(const std::string& peer, std::chrono::steady_clock::time_point now) const;
    // With mSessionMutex held: peer's give-ways of late are its one spared give-way alone.
    bool SparedLately(const std::string& peer, std::chrono::steady_clock::time_point now) const;

    static constexpr size_t MAX_WAITING_PER_SOURCE = 4;
    static constexpr size_t MAX_WAITING = 16;
    // How long an address whose waiting session gave way is refused when the places are full,
    // and how long it is remembered as one that had to give way.
    static constexpr int PENALTY_MS = 5000;
    static constexpr int REMEMBER_MS = 60000;
    // Each address's first give-way within this long carries no penalty: a phone pushed out once
    // is served at its next connection within a chance to answer, while stations that reconnect
    // as fast as they are closed each churn through the places once at most before the penalty
    // holds them.
    static constexpr int SPARED_EVERY_MS = 60000;
    static constexpr size_t MAX_REMEMBERED = 1024;
    // On a server that speaks first (the pairing one sends its handshake request), how long a new
    // session has to answer before its silence counts against it.
    static constexpr int ANSWER_MS = 2000;
    // How long a connection turned away because the slot is held waits to be looked at again: a
    // holder gone without a word (a roaming phone's half-open connection) has been ended by the
    // keep-alive by then, plus a reader's receive time-out to notice. The slot's release looks
    // at it at once.
    static constexpr int HOLDER_GONE_MS = TcpSocket::DEAD_PEER_MS + 2000;
    // Threads that take connections from the listening socket and hand them to the admission. On
    // a busy host each gets its share of the processor: several keep the kernel's queue from
    // filling under a connect/close flood, where one alone could not. The accept bench measures
    // it by number of threads beside a host loaded twice over: in ten rounds each, eight dropped
    // about a third fewer handshakes than four and kept the phone's slowest reply lowest, and
    // fewer than four had the phone's own handshakes sent again.
    static constexpr int ACCEPT_THREADS = 8;
    // For the accept bench: how many accept threads the next Start makes.
    void SetAcceptThreads(int threads) { mAcceptThreads = threads > 0 ? threads : 1; }
    // Peers' descriptors a running server may hold whatever peers do, reserved in the process's
    // budget (PeerBudget): its sessions, its hand-off, one per accept thread, the named phone's
    // held places. Sessions that have left its places until they are closed, and strangers held
    // in its waiting room, come out of what the budget has left.
    size_t FixedShare() const;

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
    // Body of the admission thread: judges each connection the accept threads hand on, and those
    // held in the room when their time comes, until the accept threads have ended.
    void AdmitTask();
    // With mSessionMutex held: the session that takes the slot ends the others (moved to gone).
    void TakeSlot(const std::shared_ptr<TcpSession>& session, std::list<std::shared_ptr<TcpSession>>& gone);
    // With mSessionMutex held: on a server that serves the named phone, a holder from another
    // address ends and the phone's live session takes the slot; those ended are moved to gone.
    void PromoteNamedPhone(std::list<std::shared_ptr<TcpSession>>& gone);
    using Clock = std::chrono::steady_clock;
    // With mSessionMutex held: the waiting session that gives way to a newcomer from peer whose
    // connection came at arrived (Admission::WhoGivesWay over the sessions as they are now); the
    // end when none may, and then chanceEnds: when the first chance it waits out is over. itsTurn:
    // it takes the place of a session behind it in line. phoneInLine: nobody gives way to a stranger
    // because the named phone, not yet waiting, may be in the kernel's line behind it.
    std::list<std::shared_ptr<TcpSession>>::iterator GivesWay(const std::string& peer, Clock::time_point arrived,
                                                              Clock::time_point now, Clock::time_point& chanceEnds,
                                                              bool& itsTurn, bool& phoneInLine);
    // With mSessionMutex held: whether a newcomer from peer finds no free place within the caps.
    bool NeedsRoom(const std::string& peer) const;
    // Whether peer is the address the discovery pairing named as the phone's.
    static bool IsNamedPhone(const std::string& peer);
    // The admission's check before any session is made: a connection from peer would be
    // turned away whatever it says (the slot is held, or peer is penalised and the places full,
    // or nobody waiting may give way to it); until: when it may be looked at again.
    bool Refuses(const std::string& peer, Clock::time_point arrived, Clock::time_point& until);
    // The admission's handling of one accepted connection: a session for it, or turned away
    // (held in the room when one is given, else closed). True when a session was made for it.
    bool TakeConnection(int fd, const std::string& peerIp, Clock::time_point arrived, WaitingRoom* room);
    // With mSessionMutex held: one log line for a refusal, or a count of them each second.
    void LogRefusal(const std::string& peer, const char* why);
    std::mutex mLifeMutex;  // serialises Start and Stop
    std::atomic<bool> mServeNamedPhone{false};
    std::shared_ptr<TcpSession> mHolder;  // guarded by mSessionMutex
    struct GaveWay {
        Clock::time_point penaltyEnds;
        Clock::time_point forgotten;
        Clock::time_point spared;  // its last give-way that carried no penalty
    };
    std::map<std::string, GaveWay> mGaveWay;  // by address; guarded by mSessionMutex
    Clock::time_point mRefusalLogged;         // guarded by mSessionMutex
    unsigned long mRefusalsUnlogged = 0;      // guarded by mSessionMutex
    std::shared_ptr<ReaderGroup> mReaders = std::make_shared<ReaderGroup>();
    WaitingRoom mRoom;  // its guests: the admission thread's alone
    // Made by Start for its threads; the accept threads besides mListenThread, and the admission.
    std::shared_ptr<AcceptQueue> mQueue;
    std::vector<std::unique_ptr<std::thread>> mMoreAccepters;
    std::unique_ptr<std::thread> mAdmitThread;
    int mAcceptThreads = ACCEPT_THREADS;  // read by Start alone
    size_t mReserved = 0;                 // in the budget while running; guarded by mLifeMutex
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
    // The discovery side has named the phone's address (its record's remoteIp): the servers that
    // serve the named phone let its waiting session take the slot at once.
    void OnPhoneNamed();

    std::map<TcpServerType, std::shared_ptr<TcpServer>> mServers;
    std::mutex mServersMutex;

private:
    std::atomic<IDeviceInfoProvider*> mDeviceInfoProvider{nullptr};
};

}  // namespace Nevra

#endif  // NEVRA_TCPSERVER_H
