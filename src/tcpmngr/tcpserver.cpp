#include "tcpserver.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <vector>

#include "admission.h"
#include "errorcode.h"
#include "threadstart.h"
#include "waitingroom.h"

#define LOG_TAG "PIVORA_TCPMNGR"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;

namespace {
// Long enough for a reader that is inside its owner's callback; short of the time the assistant
// gives the whole program to end.
constexpr int READER_STOP_WAIT_MS = 2000;
}  // namespace

DeviceInfo TcpServerManager::GetDeviceInfo() const
{
    IDeviceInfoProvider* provider = mDeviceInfoProvider.load();
    return provider != nullptr ? provider->GetDeviceInfo() : DeviceInfo{};
}

void TcpServerManager::OnPhoneNamed()
{
    std::vector<std::shared_ptr<TcpServer>> servers;
    {
        std::lock_guard<std::mutex> lock(mServersMutex);
        for (const auto& entry : mServers) {
            if (entry.second) {
                servers.push_back(entry.second);
            }
        }
    }
    // Outside the registry's lock: a promotion looks at the device record again.
    for (const auto& server : servers) {
        server->PromoteNamedPhone();
    }
}

TcpServer::TcpServer(std::unique_ptr<TcpMsgHandler> handler)
    : mRunning(false),
      mShouldAuth(false),
      mHandler(std::move(handler)),
      mName(mHandler ? mHandler->GetName() : std::string()),
      mMaxSessionNum(1)
{
}

TcpServer::~TcpServer()
{
    Stop();
    try {
        JoinListenThread();
    } catch (const std::exception& e) {
        LOG_ERROR("thread join exception, what:%s.", e.what());
    }
    if (mSocket) {
        mSocket->Close();
    }
}

void TcpServer::JoinListenThread()
{
    auto join = [](std::unique_ptr<std::thread>& thread) {
        if (thread && thread->joinable()) {
            if (thread->get_id() == std::this_thread::get_id()) {
                // Stopped from its own thread (an owner's callback): it ends by itself.
                thread->detach();
            } else {
                thread->join();
            }
        }
        thread.reset();
    };
    // The accept threads end on the socket's shutdown; the admission once they have.
    join(mListenThread);
    for (auto& accepter : mMoreAccepters) {
        join(accepter);
    }
    mMoreAccepters.clear();
    join(mAdmitThread);
}

int TcpServer::Start()
{
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (mRunning) {
        return ACTION_SUCCESS;
    }
    // A server stopped earlier may still have its accept thread: it must end before a new one.
    if (mSocket) {
        mSocket->Shutdown();
    }
    JoinListenThread();
    std::string localIp = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().localIp;
    mSocket = std::make_shared<TcpSocket>(localIp, 0);
    if (mSocket->Create() != ACTION_SUCCESS) {
        LOG_ERROR("create tcp socket failed.");
        return ACTION_FAILED;
    }
    mRunning = true;
    const int accepters = mAcceptThreads;
    mReserved = FixedShare();
    PeerBudget::Reserve(mReserved);
    mQueue = std::make_shared<AcceptQueue>(accepters);
    auto admission = std::make_unique<std::thread>();
    bool started = StartThread(*admission, "admission", [this]() { AdmitTask(); });
    if (started) {
        mAdmitThread = std::move(admission);
    }
    for (int i = 0; i < accepters; ++i) {
        auto accepter = std::make_unique<std::thread>();
        if (started && StartThread(*accepter, "accept", [this]() { ListenTask(); })) {
            (i == 0 ? mListenThread : mMoreAccepters.emplace_back()) = std::move(accepter);
        } else {
            started = false;
            mQueue->AccepterEnded();  // one that never ran
        }
    }
    if (!started) {
        mRunning = false;
        mSocket->Shutdown();
        JoinListenThread();
        mSocket->Close();
        PeerBudget::Unreserve(mReserved);
        mReserved = 0;
        return ACTION_FAILED;
    }
    LOG_INFO("start %s server success.", mName.c_str());
    return ACTION_SUCCESS;
}

void TcpServer::ListenTask()
{
    std::shared_ptr<TcpSocket> listenSocket = mSocket;
    std::shared_ptr<AcceptQueue> queue = mQueue;
    while (mRunning && queue->WaitForPlace()) {
        std::string peerIp;
        int fd = listenSocket->Accept(peerIp);
        if (fd >= 0) {
            // One whose peer has already gone is closed here: it would only take a live one's place.
            if (TcpSocket::PeerHungUp(fd)) {
                TcpSocket::CloseAccepted(fd);
            } else {
                queue->Push(fd, peerIp);
            }
            continue;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
            continue;  // an aborted handshake or a signal: the queue may hold more
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM) {
            // A short-lived lack of descriptors or memory: tried again in a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (mRunning) {
            // Only a closed socket or a stop ends the loop.
            LOG_WARN("%s server accept connection failed!", mName.c_str());
            // Nobody accepts any more: refuse new phones at once instead of leaving them queued.
            listenSocket->Shutdown();
        }
        break;
    }
    queue->AccepterEnded();
}

void TcpServer::AdmitTask()
{
    std::shared_ptr<AcceptQueue> queue = mQueue;
    WaitingRoom& room = mRoom;
    bool announce = true;
    while (mRunning && !queue->Closed()) {
        for (WaitingRoom::Guest& guest : room.TakeDue()) {
            // Looked at again once: still turned away, it is closed.
            TakeConnection(guest.fd, guest.peer, guest.arrived, nullptr);
        }
        if (!room.WaitForNewcomer(queue->WakeFd())) {
            continue;
        }
        const std::string phone = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().remoteIp;
        for (const AcceptQueue::Connection& c : queue->TakeAll(phone)) {
            if (!mRunning) {
                TcpSocket::CloseAccepted(c.fd);
                continue;
            }
            // Once per session made, not once per connection turned away: a flood must not flood
            // the log.
            if (announce) {
                LOG_INFO("%s server start accept new connection", mName.c_str());
            }
            announce = TakeConnection(c.fd, c.peer, Clock::now(), &room);
        }
    }
    queue->End();  // an accept thread waiting for a place in it returns
    queue->CloseAll();
    room.CloseAll();
}

bool TcpServer::TakeConnection(int fd, const std::string& peerIp, Clock::time_point arrived, WaitingRoom* room)
{
    // A connection turned away, or one whose peer has already hung up, costs an accept and a
    // close, or waits in the room: the loop keeps up with peers that reconnect the moment they
    // are closed and with connect/close floods, so the phone's handshake never waits behind them.
    Clock::time_point until;
    if (TcpSocket::PeerHungUp(fd)) {
        TcpSocket::CloseAccepted(fd);
        return false;
    }
    const uint64_t round = mRoom.Round();
    if (Refuses(peerIp, arrived, until)) {
        // Strangers that fill the room leave the named phone its own places: its reconnect waits
        // for its turn like theirs.
        if (room == nullptr ||
            !(room->Hold(fd, peerIp, arrived, until, round) ||
              (IsNamedPhone(peerIp) && room->Hold(fd, peerIp, arrived, until, round, true)))) {
            TcpSocket::CloseAccepted(fd);
        }
        return false;
    }
    LOG_INFO("%s server receive new session ip :%s", mName.c_str(), peerIp.c_str());
    TcpSocket::SetKeepAlive(fd);
    auto session = std::make_shared<TcpSession>(fd, mHandler);
    // Set up whole before it is saved: a stop from another thread may reach it from then on.
    std::weak_ptr<TcpServer> weakServer = weak_from_this();
    session->RegSessionErrorCallBack([weakServer](const std::shared_ptr<TcpSession>& s, int code) {
        std::shared_ptr<TcpServer> server = weakServer.lock();
        if (server) {
            server->OnSessionError(s, code);
        }
    });
    session->mPin = GetPin();
    session->SetPeer(peerIp);
    session->SetReaderGroup(mReaders);
    session->SetShouldAuth(mShouldAuth);
    if (!mRunning || SaveCurrentSession(session, arrived) != ACTION_SUCCESS) {
        LOG_ERROR("failed to save session, id %d.", fd);
        return true;  // the session's destruction closes the phone's connection
    }
    // The owner learns of the session before its reader runs: a reader that ends at once must
    // find the session already known, or its end would be reported before it began.
    if (mSessionConnectedCb) {
        LOG_INFO("%s new session connected :%s", mName.c_str(), peerIp.c_str());
        mSessionConnectedCb(session);
    }
    if (session->Start() != ACTION_SUCCESS) {
        LOG_ERROR("%s server failed to start session, id %d.", mName.c_str(), fd);
        session->Stop();
        // Ended before it ran (no handshake sent, or no reader thread): its place is freed for
        // the next phone, and the server goes on.
        OnSessionError(session, ErrorCode::TcpErrorCode::TCP_RECEIVE_FAILED);
    }
    return true;
}

int TcpServer::SaveCurrentSession(const std::shared_ptr<TcpSession>& session, Clock::time_point arrived)
{
    std::list<std::shared_ptr<TcpSession>> gone;  // dropped after the lock: their destruction closes them
    std::lock_guard<std::mutex> lock(mSessionMutex);
    LOG_INFO("%s save a session", mName.c_str());
    if (!mRunning) {
        // Looked at under the lock: a stop clears the sessions under it after it ends the running,
        // so a session saved after that would outlive the stop, its connection never closed.
        return ACTION_FAILED;
    }
    PromoteNamedPhone(gone);
    if (mHolder) {
        // The phone holds its slot: nobody else gets in while it lasts.
        LOG_ERROR("save failed, for invalied or too many (%u).", static_cast<unsigned>(mSessions.size()));
        return ACTION_FAILED;
    }
    mSessions.push_back(session);
    PromoteNamedPhone(gone);
    if (mHolder) {
        return ACTION_SUCCESS;
    }
    mSessions.pop_back();
    const std::string& peer = session->GetPeer();
    const Clock::time_point now = Clock::now();
    // Back on its address's one spared give-way: its session keeps the chance a new station's
    // has, or the next newcomer would push it out before its first words are read.
    if (SparedLately(peer, now)) {
        session->MarkTookItsTurn();
    }
    if (NeedsRoom(peer)) {
        if (!IsNamedPhone(peer) && Penalised(peer, now)) {
            LogRefusal(peer, "it gave way lately and the places are full");
            return ACTION_FAILED;
        }
        Clock::time_point chanceEnds;
        bool itsTurn = false;
        bool phoneInLine = false;
        auto it = GivesWay(peer, arrived, now, chanceEnds, itsTurn, phoneInLine);
        if (it == mSessions.end()) {
            LogRefusal(peer, phoneInLine ? "the named phone may be in line behind it"
                                         : "it gave way lately and those waiting still have their chance to answer");
            return ACTION_FAILED;
        }
        LOG_WARN("%s waiting session from %s gives way to a newer one", mName.c_str(), (*it)->GetPeer().c_str());
        if (itsTurn) {
            session->MarkTookItsTurn();
        }
        MarkGaveWay((*it)->GetPeer(), now);
        (*it)->CountUntilClosed();
        (*it)->Stop();
        gone.push_back(*it);
        mSessions.erase(it);
    }
    mSessions.push_back(session);
    return ACTION_SUCCESS;
}

bool TcpServer::NeedsRoom(const std::string& peer) const
{
    if (mSessions.size() >= MAX_WAITING) {
        return true;
    }
    size_t own = 0;
    for (const auto& s : mSessions) {
        own += s->GetPeer() == peer ? 1 : 0;
    }
    return own >= MAX_WAITING_PER_SOURCE;
}

bool TcpServer::Penalised(const std::string& peer, Clock::time_point now) const
{
    auto it = mGaveWay.find(peer);
    return it != mGaveWay.end() && now < it->second.penaltyEnds;
}

bool TcpServer::SparedLately(const std::string& peer, Clock::time_point now) const
{
    auto it = mGaveWay.find(peer);
    return it != mGaveWay.end() && now < it->second.forgotten && it->second.penaltyEnds == it->second.spared;
}

bool TcpServer::GaveWayLately(const std::string& peer, Clock::time_point now) const
{
    auto it = mGaveWay.find(peer);
    return it != mGaveWay.end() && now < it->second.forgotten;
}

void TcpServer::MarkGaveWay(const std::string& peer, Clock::time_point now)
{
    auto known = mGaveWay.find(peer);
    const bool spared =
        known == mGaveWay.end() || now - known->second.spared >= std::chrono::milliseconds(SPARED_EVERY_MS);
    const Clock::time_point lastSpared = spared ? now : known->second.spared;
    if (mGaveWay.size() >= MAX_REMEMBERED && known == mGaveWay.end()) {
        // Forget whoever is past remembering; failing that, whoever would be forgotten first
        // (chosen among those left, so that no erased entry is looked at).
        for (auto it = mGaveWay.begin(); it != mGaveWay.end();) {
            it = now >= it->second.forgotten ? mGaveWay.erase(it) : std::next(it);
        }
        if (mGaveWay.size() >= MAX_REMEMBERED) {
            auto soonest = std::min_element(mGaveWay.begin(), mGaveWay.end(), [](const auto& a, const auto& b) {
                return a.second.forgotten < b.second.forgotten;
            });
            mGaveWay.erase(soonest);
        }
    }
    const Clock::time_point penaltyEnds = spared ? now : now + std::chrono::milliseconds(PENALTY_MS);
    mGaveWay[peer] = GaveWay{penaltyEnds, now + std::chrono::milliseconds(REMEMBER_MS), lastSpared};
}

std::list<std::shared_ptr<TcpSession>>::iterator TcpServer::GivesWay(const std::string& peer,
                                                                     Clock::time_point arrived, Clock::time_point now,
                                                                     Clock::time_point& chanceEnds, bool& itsTurn,
                                                                     bool& phoneInLine)
{
    const std::string phone = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().remoteIp;
    const bool fromPhone = !phone.empty() && peer == phone;
    // The phone's connection is found only once every connection before it in the kernel's line
    // has been accepted and judged. Looked at first: while it holds, nobody gives way whoever
    // waits, and each stranger before the phone costs no more than this.
    bool phoneWaits = false;
    for (const auto& s : mSessions) {
        phoneWaits = phoneWaits || (!phone.empty() && s->GetPeer() == phone);
    }
    const std::shared_ptr<TcpSocket> listening = mSocket;
    phoneInLine = !phone.empty() && !fromPhone && !mHolder && !phoneWaits && listening &&
                  listening->WaitingInLine() > MAX_WAITING;
    std::vector<Admission::Waiting> waiting;
    if (!phoneInLine) {
        std::map<std::string, size_t> counts;
        for (const auto& s : mSessions) {
            ++counts[s->GetPeer()];
        }
        ++counts[peer];
        // Where the phone speaks first (heartbeat) its chance to speak is there from the start. Where
        // the PC speaks first, a new session has ANSWER_MS to answer the handshake request, and each
        // later message of the PC's asks for an answer within as long: peers that answer the
        // handshake request and no more cannot push out a phone on its first round trip.
        const bool pcSpeaksFirst = mShouldAuth;
        const auto chance = std::chrono::milliseconds(ANSWER_MS);
        // A session whose peer's words have come but wait for its reader is not silent, whatever the
        // time: on a busy host the reader of a phone that beat at once may not have run yet.
        auto heard = [&](const TcpSession& s) {
            if (s.IsProven()) {
                const bool stalled =
                    pcSpeaksFirst && s.LastSent() > s.LastHeard() && now - s.LastSent() >= chance;
                return stalled && !s.HasUnread() ? Admission::Heard::SILENT : Admission::Heard::ANSWERED;
            }
            return (pcSpeaksFirst && now - s.Began() < chance) || s.HasUnread() ? Admission::Heard::WITHIN_CHANCE
                                                                                 : Admission::Heard::SILENT;
        };
        waiting.reserve(mSessions.size());
        for (const auto& s : mSessions) {
            const std::string& from = s->GetPeer();
            waiting.push_back({counts[from], heard(*s), GaveWayLately(from, now), s->TookItsTurn(),
                               !phone.empty() && from == phone, s->Began() <= arrived, s->Began() + chance});
        }
    }
    const Admission::Choice choice =
        Admission::WhoGivesWay(waiting, {fromPhone, !fromPhone && GaveWayLately(peer, now), phoneInLine});
    chanceEnds = choice.chanceEnds;
    itsTurn = choice.itsTurn;
    return choice.givesWay == Admission::Choice::NOBODY ? mSessions.end()
                                                        : std::next(mSessions.begin(), choice.givesWay);
}

bool TcpServer::IsNamedPhone(const std::string& peer)
{
    const std::string phone = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().remoteIp;
    return !phone.empty() && phone == peer;
}

bool TcpServer::Refuses(const std::string& peer, Clock::time_point arrived, Clock::time_point& until)
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    const Clock::time_point now = Clock::now();
    if (mHolder) {
        LogRefusal(peer, "the phone holds its slot");
        // Another address gives way to the phone as a waiting session would: once the slot is
        // free it does not crowd out the phone's next session as a fresh newcomer.
        if (peer != mHolder->GetPeer()) {
            MarkGaveWay(peer, now);
        }
        until = now + std::chrono::milliseconds(HOLDER_GONE_MS);
        return true;
    }
    if (!NeedsRoom(peer)) {
        return false;
    }
    if (IsNamedPhone(peer)) {
        return false;  // the named phone takes a stranger's place (or its slot) whoever waits
    }
    if (Penalised(peer, now)) {
        LogRefusal(peer, "it gave way lately and the places are full");
        until = mGaveWay[peer].penaltyEnds;
        return true;
    }
    bool itsTurn = false;
    bool phoneInLine = false;
    if (GivesWay(peer, arrived, now, until, itsTurn, phoneInLine) == mSessions.end()) {
        if (phoneInLine) {
            // Looked at again within a chance to answer, once the line may have moved on.
            LogRefusal(peer, "the named phone may be in line behind it");
            until = now + std::chrono::milliseconds(ANSWER_MS);
            return true;
        }
        LogRefusal(peer, "it gave way lately and those waiting still have their chance to answer");
        return true;
    }
    return false;
}

void TcpServer::LogRefusal(const std::string& peer, const char* why)
{
    const Clock::time_point now = Clock::now();
    if (now - mRefusalLogged < std::chrono::seconds(1)) {
        ++mRefusalsUnlogged;
        return;
    }
    LOG_ERROR("save failed, for invalied or too many (%u).", static_cast<unsigned>(mSessions.size()));
    LOG_WARN("%s server refuses a connection from %s: %s (%lu refused since the last such line)", mName.c_str(),
             peer.c_str(), why, mRefusalsUnlogged);
    mRefusalLogged = now;
    mRefusalsUnlogged = 0;
}

void TcpServer::TakeSlot(const std::shared_ptr<TcpSession>& session, std::list<std::shared_ptr<TcpSession>>& gone)
{
    mHolder = session;
    // Those held for later end too.
    mRoom.LookAgain();
    const Clock::time_point now = Clock::now();
    for (auto it = mSessions.begin(); it != mSessions.end();) {
        if (*it == session) {
            ++it;
            continue;
        }
        LOG_INFO("%s waiting session from %s ends: the phone has its slot", mName.c_str(), (*it)->GetPeer().c_str());
        // Other addresses had to give way to the phone: their reconnects do not crowd out the
        // phone's next session as fresh newcomers.
        if ((*it)->GetPeer() != session->GetPeer()) {
            MarkGaveWay((*it)->GetPeer(), now);
        }
        (*it)->CountUntilClosed();
        (*it)->Stop();
        gone.push_back(*it);
        it = mSessions.erase(it);
    }
}

void TcpServer::PromoteNamedPhone(std::list<std::shared_ptr<TcpSession>>& gone)
{
    if (!mServeNamedPhone) {
        return;
    }
    std::string phone = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().remoteIp;
    if (phone.empty() || (mHolder && mHolder->GetPeer() == phone)) {
        return;
    }
    if (mHolder) {
        // Named before the phone, or the name moved on: the slot is the phone's now.
        LOG_INFO("%s session from %s gives way: another address is named the phone's", mName.c_str(),
                 mHolder->GetPeer().c_str());
        mHolder->CountUntilClosed();
        mHolder->Stop();
        gone.push_back(mHolder);
        mSessions.remove(mHolder);
        mHolder.reset();
        // Those held while it had the slot are looked at again: the phone's may be among them.
        mRoom.LookAgain();
    }
    // The phone's live session: the one heard from last, the newest among equals. An older one
    // may be a connection the phone left behind without a word.
    std::shared_ptr<TcpSession> live;
    for (const auto& s : mSessions) {
        if (s->GetPeer() == phone && (!live || s->LastHeard() >= live->LastHeard())) {
            live = s;
        }
    }
    if (live) {
        LOG_INFO("%s session from the phone's address takes its slot", mName.c_str());
        TakeSlot(live, gone);
    }
}

void TcpServer::PromoteNamedPhone()
{
    std::list<std::shared_ptr<TcpSession>> gone;  // dropped after the lock: their destruction closes them
    std::lock_guard<std::mutex> lock(mSessionMutex);
    PromoteNamedPhone(gone);
}

std::shared_ptr<TcpSession> TcpServer::GetServedSession()
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mHolder;
}

void TcpServer::OnSessionError(const std::shared_ptr<TcpSession>& session, int code)
{
    bool toOwner = true;
    if (mShouldAuth || mServeNamedPhone) {
        std::list<std::shared_ptr<TcpSession>> gone;
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(mSessionMutex);
            if (mShouldAuth && code == ErrorCode::TcpErrorCode::TCP_SESSION_AUTH_SUCCESS && !mHolder &&
                session->IsRunning()) {
                // The first session to pair takes the phone's slot; the other waiting ones end.
                TakeSlot(session, gone);
            } else if (mShouldAuth && code == ErrorCode::TcpErrorCode::TCP_SESSION_AUTH_SUCCESS) {
                refused = mHolder != session;
            }
            // Sessions that never held the slot are the server's business alone: another station
            // can neither stop the server nor speak for the phone.
            toOwner = mHolder == session;
            if (!toOwner && code == ErrorCode::TcpErrorCode::TCP_VERSION_UNCOMP) {
                // Checked again on its next frame: a phone whose slot comes later (named after
                // it connected) still has its old version told.
                session->mCheckVersion = true;
            }
        }
        if (refused) {
            LOG_ERROR("%s session paired after the phone's slot was taken; it ends.", mName.c_str());
            session->Stop();
            RemoveSession(session);
            return;
        }
    }
    if (toOwner && mSessionStatusCb) {
        mSessionStatusCb(code);
    }
    if (code == ErrorCode::TcpErrorCode::TCP_RECEIVE_FAILED) {
        RemoveSession(session);
    }
}

void TcpServer::RemoveSession(const std::shared_ptr<TcpSession>& session)
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    LOG_INFO("%s on session remove", mName.c_str());
    if (mHolder == session) {
        mHolder.reset();
        // The slot is free: those held while it was taken are looked at again at once.
        mRoom.LookAgain();
    }
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
        if (*it == session) {
            session->CountUntilClosed();
            mSessions.erase(it);
            break;
        }
    }
}

std::shared_ptr<TcpSession> TcpServer::GetSession(int id)
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    for (const auto& s : mSessions) {
        if (s->mId == id) {
            return s;
        }
    }
    return nullptr;
}

void TcpServer::ClearAllSession()
{
    std::list<std::shared_ptr<TcpSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        LOG_INFO("%s clear all sessions", mName.c_str());
        for (auto& s : mSessions) {
            s->CountUntilClosed();
            s->Stop();
        }
        sessions.swap(mSessions);
        mHolder.reset();
    }
    mRoom.LookAgain();
    // Dropped outside the lock: a session's destruction closes its descriptor.
    sessions.clear();
}

void TcpServer::SetPin(const std::string& pin)
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    mPin = pin;
}

std::string TcpServer::GetPin()
{
    std::lock_guard<std::mutex> lock(mSessionMutex);
    return mPin;
}

int TcpServer::Stop()
{
    std::lock_guard<std::mutex> life(mLifeMutex);
    if (mRunning.exchange(false)) {
        LOG_INFO("%s server stop.", mName.c_str());
        ClearAllSession();
        {
            // A new start serves a new hotspot: nobody is held to what happened on the last one.
            std::lock_guard<std::mutex> lock(mSessionMutex);
            mGaveWay.clear();
        }
        if (mSocket) {
            // Shut down now, released once the accept threads are gone.
            mSocket->Shutdown();
        }
        if (mQueue) {
            mQueue->End();  // an accept thread waiting for a place in it returns
        }
        JoinListenThread();
        if (mSocket) {
            mSocket->Close();
        }
        // The readers were told to stop with their sockets; a stopped server leaves none behind.
        if (!mReaders->WaitIdle(std::chrono::milliseconds(READER_STOP_WAIT_MS))) {
            LOG_WARN("%s server stop: a session reader is still running.", mName.c_str());
        }
        PeerBudget::Unreserve(mReserved);
        mReserved = 0;
    }
    return ACTION_SUCCESS;
}

size_t TcpServer::FixedShare() const
{
    return MAX_WAITING + AcceptQueue::CAPACITY + static_cast<size_t>(mAcceptThreads) +
           WaitingRoom::MAX_HELD_PER_SOURCE;
}

int TcpServer::GetListenPort()
{
    std::shared_ptr<TcpSocket> socket = mSocket;
    if (!socket) {
        return ACTION_FAILED;
    }
    return static_cast<int>(socket->GetPort());
}

}  // namespace Nevra
