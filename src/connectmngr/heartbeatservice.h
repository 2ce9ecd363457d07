#ifndef NEVRA_HEARTBEATSERVICE_H
#define NEVRA_HEARTBEATSERVICE_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connectmngr/icaststatus.h"
#include "connectmngr/idecodercontrol.h"
#include "connectmngr/idiscoverycontrol.h"
#include "connectmngr/ihotspotstatus.h"
#include "singleton.h"
#include "tcpmngr/iservice.h"
#include "tcpmngr/tcpmsghandle.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/timer.h"

namespace Nevra {

// The heartbeat channel: answers the phone's heartbeats with the cast status and, while a cast
// plays, ends the cast when heartbeats stop for 5 s.
class HeartbeatService : public IService {
public:
    static constexpr int WATCHDOG_INTERVAL_MS = 5000;

    HeartbeatService();
    ~HeartbeatService() override;

    int Start() override;
    int Stop() override;
    void RegHeartBeatTimeoutCb(const std::function<void(int)>& cb) { mHeartBeatTimeoutCb = cb; }
    void RegNotifyVersionCb(const std::function<void()>& cb) { mNotifyVersionCb = cb; }
    // The neighbours this service calls; the real services register themselves at start-up.
    void RegCastStatus(ICastStatus* status) { mCastStatus = status; }
    void RegDecoderControl(IDecoderControl* decoder) { mDecoder = decoder; }
    void RegDiscoveryControl(IDiscoveryControl* discovery) { mDiscovery = discovery; }
    void RegHotspotStatus(IHotspotStatus* hotspot) { mHotspot = hotspot; }

    void ClearAllSession();
    void OnSessionConnected(std::shared_ptr<TcpSession>& session);
    void OnSessionError(int code);
    // A heartbeat answered on session from: only the session holding the phone's slot starts or
    // feeds the watchdog, so another station's heartbeats never keep a cast alive.
    void OnHeartBeatRecv(const std::shared_ptr<TcpSession>& from);
    void OnTimeout();
    void CheckWifiStatusTask();
    int GetCastStatus() const;

    std::function<void()> mNotifyVersionCb;
    std::function<void(int)> mHeartBeatTimeoutCb;
    std::shared_ptr<TcpServer> mServer;  // written by Start only, read by other threads atomically
    int mPort;
    Timer mTimer;
    bool mTimerStarted;  // guarded by mTimer.mMutex

private:
    // mServer as the session readers, the link watch and the watchdog see it.
    std::shared_ptr<TcpServer> Server() const { return std::atomic_load(&mServer); }
    void DisarmWatchdog();
    void EndLinkWatch();

    std::atomic<ICastStatus*> mCastStatus{nullptr};
    std::atomic<IDecoderControl*> mDecoder{nullptr};
    std::atomic<IDiscoveryControl*> mDiscovery{nullptr};
    std::atomic<IHotspotStatus*> mHotspot{nullptr};
    // One link watch for the service: it polls the hotspot while sessions want watching and
    // sleeps otherwise, so reconnecting phones never add threads.
    std::mutex mWatchMutex;
    std::condition_variable mWatchCond;
    bool mWatchQuit = false;
    bool mWatchWanted = false;
    uint64_t mWatchAsked = 0;  // sessions that asked for watching; one arriving during a clear is watched on
    std::thread mLinkWatch;
};

}  // namespace Nevra

#endif  // NEVRA_HEARTBEATSERVICE_H
