#include "heartbeatservice.h"

#include <chrono>

#include "connectmngr/heartbeathandler.h"
#include "connectmngr/netforward.h"
#include "discovery/codetext.h"
#include "errorcode.h"
#include "tcpmngr/threadstart.h"

#define LOG_TAG "PIVORA_HEARTBEAT"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpErrorCode;

namespace {
constexpr int CAST_CONNECTED = 1;
}  // namespace

HeartbeatService::HeartbeatService() : mServer(nullptr), mPort(0), mTimerStarted(false) {}

HeartbeatService::~HeartbeatService()
{
    LOG_INFO("Pivora heartbeat service destruct");
    DisarmWatchdog();
    EndLinkWatch();
}

int HeartbeatService::Start()
{
    LOG_INFO("Start heartbeat service");
    TcpServerManager& manager = SingletonNew<TcpServerManager>::GetInstance();
    std::shared_ptr<TcpServer> server;
    {
        std::lock_guard<std::mutex> lock(manager.mServersMutex);
        auto it = manager.mServers.find(HEARTBEAT_SERVER);
        if (it != manager.mServers.end() && it->second) {
            server = it->second;
        } else {
            server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
            manager.mServers[HEARTBEAT_SERVER] = server;
        }
    }
    // Readers of an earlier start may still look at it.
    std::atomic_store(&mServer, server);
    server->mSessionConnectedCb = [this](std::shared_ptr<TcpSession>& session) { OnSessionConnected(session); };
    server->mSessionStatusCb = [this](int code) { OnSessionError(code); };
    // Once the discovery pairing has named the phone's address, its session is served before
    // anyone else's.
    server->SetServeNamedPhone(true);
    int ret = server->Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start tcp service, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    LOG_INFO("Enable heartbeat service net forward");
    mPort = server->GetListenPort();
    ret = EnableNetForward(mPort);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to enable port, error code: %s", CodeText(ret).c_str());
        server->Stop();
        return ret;
    }
    return ACTION_SUCCESS;
}

int HeartbeatService::Stop()
{
    std::shared_ptr<TcpServer> server = Server();
    if (server) {
        server->Stop();
    }
    // No session is left to watch; the next start's first session starts the watch again.
    EndLinkWatch();
    // A cast that ends with the service is a normal end, not a missed heartbeat.
    DisarmWatchdog();
    return ACTION_SUCCESS;
}

void HeartbeatService::DisarmWatchdog()
{
    if (mTimer.InCallback()) {
        mTimer.Disarm();
        mTimerStarted = false;
        return;
    }
    mTimer.Disarm();
    std::lock_guard<std::mutex> lock(mTimer.mMutex);
    mTimerStarted = false;
}

void HeartbeatService::ClearAllSession()
{
    std::shared_ptr<TcpServer> server = Server();
    if (server) {
        server->ClearAllSession();
    }
}

void HeartbeatService::OnSessionConnected(std::shared_ptr<TcpSession>& session)
{
    if (mHotspot.load() == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mWatchMutex);
    if (mWatchQuit) {
        return;
    }
    mWatchWanted = true;
    ++mWatchAsked;
    mWatchCond.notify_all();
    if (!mLinkWatch.joinable() && !StartThread(mLinkWatch, "link watch", [this]() { CheckWifiStatusTask(); })) {
        // Unwatched, a phone gone from the hotspot could keep its session: this one ends.
        mWatchWanted = false;
        if (session) {
            session->Stop();
        }
    }
}

void HeartbeatService::EndLinkWatch()
{
    std::thread watch;
    {
        std::lock_guard<std::mutex> lock(mWatchMutex);
        mWatchQuit = true;
        mWatchCond.notify_all();
        watch.swap(mLinkWatch);
    }
    if (watch.joinable()) {
        watch.join();
    }
    // Ready for the sessions of the next start.
    std::lock_guard<std::mutex> lock(mWatchMutex);
    mWatchQuit = false;
    mWatchWanted = false;
}

void HeartbeatService::CheckWifiStatusTask()
{
    std::unique_lock<std::mutex> lock(mWatchMutex);
    while (!mWatchQuit) {
        mWatchCond.wait(lock, [this]() { return mWatchQuit || mWatchWanted; });
        if (mWatchQuit) {
            break;
        }
        LOG_INFO("start check wifi connect state thread!");
        while (!mWatchQuit && mWatchWanted) {
            IHotspotStatus* hotspot = mHotspot.load();
            const uint64_t asked = mWatchAsked;
            lock.unlock();
            bool connected = hotspot != nullptr && hotspot->IsWifiConnected();
            if (!connected) {
                ClearAllSession();
            }
            lock.lock();
            if (!connected && mWatchAsked == asked) {
                // Nothing left to watch until the next session connects.
                mWatchWanted = false;
                break;
            }
            mWatchCond.wait_for(lock, std::chrono::seconds(1), [this]() { return mWatchQuit; });
        }
    }
}

void HeartbeatService::OnSessionError(int code)
{
    // Only the session holding the phone's slot reports here (the server keeps the statuses of
    // other stations' sessions to itself): nobody else can stop the server or alarm the user.
    if (code != TCP_VERSION_UNCOMP || !mNotifyVersionCb) {
        return;
    }
    std::shared_ptr<TcpServer> server = Server();
    if (server) {
        server->Stop();
    }
    mNotifyVersionCb();
}

int HeartbeatService::GetCastStatus() const
{
    ICastStatus* status = mCastStatus.load();
    return status != nullptr ? status->GetCastStatus() : 0;
}

void HeartbeatService::OnHeartBeatRecv(const std::shared_ptr<TcpSession>& from)
{
    std::shared_ptr<TcpServer> server = Server();
    if (!from || !server || server->GetServedSession() != from) {
        return;
    }
    if (GetCastStatus() != CAST_CONNECTED) {
        // The cast ended (or has not begun): the watchdog waits for the next one.
        DisarmWatchdog();
        return;
    }
    std::unique_lock<std::mutex> lock(mTimer.mMutex);
    if (!mTimerStarted) {
        mTimer.mArmed = true;
        mTimer.mExpired = true;
        mTimerStarted = true;
        lock.unlock();
        if (!mTimer.StartLoop(WATCHDOG_INTERVAL_MS, &HeartbeatService::OnTimeout, this)) {
            // No watchdog this time; the next heartbeat tries again.
            std::lock_guard<std::mutex> again(mTimer.mMutex);
            mTimerStarted = false;
        }
        return;
    }
    mTimer.mExpired = false;
    mTimer.mCond.notify_all();
}

void HeartbeatService::OnTimeout()
{
    // Runs on the watchdog thread with mTimer.mMutex held.
    mTimerStarted = false;
    if (GetCastStatus() != CAST_CONNECTED) {
        mTimer.Disarm();
        return;
    }
    LOG_INFO("Heartbeat timeout, stop.");
    IDecoderControl* decoder = mDecoder.load();
    if (decoder != nullptr) {
        (void)decoder->Stop();
    }
    IDiscoveryControl* discovery = mDiscovery.load();
    if (discovery != nullptr) {
        (void)discovery->Stop();
    }
    if (mHeartBeatTimeoutCb) {
        mHeartBeatTimeoutCb(TCP_TIME_OUT);
    }
    mTimer.Disarm();
}

}  // namespace Nevra
