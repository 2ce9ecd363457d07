#ifndef NEVRA_HEARTBEATSERVICE_H
#define NEVRA_HEARTBEATSERVICE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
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
    // A heartbeat session that completes no frame for this long ends: the phone sends one every
    // few seconds, and a silent or dribbling connection must not keep the only slot.
    static constexpr int SESSION_SILENCE_LIMIT_MS = WATCHDOG_INTERVAL_MS + 3000;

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
    void OnHeartBeatRecv();
    void OnTimeout();
    void CheckWifiStatusTask();
    int GetCastStatus() const;

    std::function<void()> mNotifyVersionCb;
    std::function<void(int)> mHeartBeatTimeoutCb;
    std::shared_ptr<TcpServer> mServer;
    int mPort;
    Timer mTimer;
    bool mTimerStarted;  // guarded by mTimer.mMutex

private:
    void DisarmWatchdog();
    void ReapLinkWatches(bool all);

    std::atomic<ICastStatus*> mCastStatus{nullptr};
    std::atomic<IDecoderControl*> mDecoder{nullptr};
    std::atomic<IDiscoveryControl*> mDiscovery{nullptr};
    std::atomic<IHotspotStatus*> mHotspot{nullptr};
    std::mutex mWatchMutex;
    std::condition_variable mWatchCond;
    bool mWatchQuit = false;
    std::list<std::thread> mLinkWatches;
    std::list<std::thread::id> mFinishedWatches;
};

}  // namespace Nevra

#endif  // NEVRA_HEARTBEATSERVICE_H
