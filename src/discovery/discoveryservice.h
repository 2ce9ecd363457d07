#ifndef NEVRA_DISCOVERYSERVICE_H
#define NEVRA_DISCOVERYSERVICE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "castsink/icastlinkcontrol.h"
#include "connectmngr/idiscoverycontrol.h"
#include "connectmngr/ierrorreporter.h"
#include "discovery/deviceinfo.h"
#include "discovery/ibluetoothmanager.h"
#include "discovery/ihotspotmanager.h"
#include "discovery/ipairingservice.h"
#include "lokaricoap/ilokaricoaplistener.h"
#include "singleton.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "tcpmngr/iservice.h"
#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

class LokariCoap;

// What the pairing service reports about a phone's handshake.
enum AuthentEvent : int {
    AUTH_HANDSHAKE_START = 0,
    AUTH_ASK_USER = 1,
    AUTH_NONE = 2,
    AUTH_FINISHED = 3,
    AUTH_FAILED = 4,
};

enum DiscoveryProto : int {
    DISCOVERY_PROTO_LOKARI = 1,
};

// Everything the phone needs to find and reach the PC, set up in order and taken down again:
// device record, hotspot and Bluetooth, TCP servers, pairing, discovery; then a watch thread that
// renews the hotspot's credentials until a phone casts. Sits between the discovery library and the
// pairing, asks the user about a new phone and starts the cast connection.
// One instance per process: SingletonNew<Nevra::DiscoveryService>::GetInstance().
class DiscoveryService : public ILokariCoapListener,
                         public IService,
                         public IDeviceInfoProvider,
                         public IDiscoveryControl,
                         public IErrorReporter,
                         public ICastLinkControl {
public:
    using WifiInfoCallback = std::function<void(WifiApStatus, WirelessDevInfo&)>;
    using ErrorCallback = std::function<void(int)>;
    using DeviceAuthentCallback = std::function<int(DeviceInfo&)>;

    DiscoveryService();
    ~DiscoveryService() override;

    int Start() override;
    int Stop() override;

    void RegOnUpdateWifiInfoCb(const WifiInfoCallback& cb) { mUpdateWifiInfoCb = cb; }
    void RegNotifyErrorCb(const ErrorCallback& cb) { mNotifyErrorCb = cb; }
    void RegOnDeviceAuthentCb(const DeviceAuthentCallback& cb) { mDeviceAuthentCb = cb; }
    // The neighbours reached through narrow interfaces; registered before Start.
    void RegHotspotManager(IHotspotManager* hotspot) { mHotspot = hotspot; }
    void RegBluetoothManager(IBluetoothManager* bluetooth) { mBluetooth = bluetooth; }
    void RegPairingService(IPairingService* pairing) { mAuthentService = pairing; }
    void RegKeyboardService(IService* keyboard) { mKeyboard = keyboard; }
    IService* GetKeyboardService() const { return mKeyboard.load(); }

    void OnLokariConnectStatus(const DeviceInfo& info, LokariConnectStatus status) override;
    void OnLokariRecevieData(int session, const unsigned char* data, int length) override;
    void OnAuthentEvent(int event, DeviceInfo& info);
    int OnDeviceAuthent(DeviceInfo& info);
    int OnConnect(const DeviceInfo& info, const unsigned char* key);
    void OnError(int code) override;
    int StartAdv(int proto);
    void ManualReStart();

    DeviceInfo GetDeviceInfo() const override;
    WirelessDevInfo GetWirelessDevInfo() const;
    int StopDiscovery() override { return Stop(); }
    int StopPairing() override;

    // True for a phone address the PC may connect to: a host of the hotspot's /24 other than
    // the PC itself.
    static bool IsHotspotPeer(const std::string& remoteIp, const std::string& localIp);

    // The watch's pace: one sleep per pass, a rebuild once the count of sleeps without a phone
    // passes the limit (601 sleeps, about a minute), a station check on every tenth pass.
    // Tests shorten them; the product never changes them.
    static inline std::atomic<int> sWatchStepMs{100};
    static inline std::atomic<int> sRefreshLimit{600};
    static constexpr int STATION_CHECK_EVERY = 10;

private:
    void InitDeviceInfo();
    int InitWifiBluetooth();
    int InitTcpServers();
    int InitAuth();
    int InitLokari();
    void UndoStart();
    void ReportWifiInfo(WifiApStatus status);
    void WifiConnectedThread();
    void ReStart();
    bool WatchSleep();
    void StopWatch();

    std::atomic<bool> mRunning{false};
    mutable std::mutex mInfoMutex;  // guards mDeviceInfo and mWirelessDevInfo
    DeviceInfo mDeviceInfo;
    std::atomic<IPairingService*> mAuthentService{nullptr};
    std::unique_ptr<LokariCoap> mLokariCoapDrv;
    WirelessDevInfo mWirelessDevInfo;
    WifiInfoCallback mUpdateWifiInfoCb;
    ErrorCallback mNotifyErrorCb;
    DeviceAuthentCallback mDeviceAuthentCb;
    std::atomic<bool> mManualRefresh{false};
    std::atomic<int> mWifiApStatus{AP_RECREATED};

    std::atomic<IHotspotManager*> mHotspot{nullptr};
    std::atomic<IBluetoothManager*> mBluetooth{nullptr};
    std::atomic<IService*> mKeyboard{nullptr};
    // Library events are taken only between a start that reached discovery and the stop.
    std::atomic<bool> mEventsOpen{false};
    // What a failed start has to take down again.
    bool mHotspotUp = false;
    bool mBluetoothUp = false;
    bool mTcpUp = false;
    bool mPairingUp = false;

    std::thread mWatchThread;
    std::mutex mWatchMutex;
    std::condition_variable mWatchCond;
};

}  // namespace Nevra

#endif  // NEVRA_DISCOVERYSERVICE_H
