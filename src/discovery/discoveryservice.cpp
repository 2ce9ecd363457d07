/*
 * Brings up what a phone needs to reach the PC, renews it until a cast begins, and takes it down
 * again. Start runs its steps in a fixed order, filling the shared mDeviceInfo and
 * mWirelessDevInfo, and hands over to a watch thread; a failing step leads to UndoStart instead.
 * Discovery events then add the phone to the record, received data goes to the pairing service,
 * whose events lead to the question to the user, and OnConnect starts the keyboard and the sink.
 * mWifiApStatus tells the watch whether to count, wait or leave, and mEventsOpen shuts out events
 * outside a run.
 */
#include "discoveryservice.h"

#include <arpa/inet.h>

#include <chrono>

#include "castsink/castsinkservice.h"
#include "connectmngr/heartbeatservice.h"
#include "connectmngr/netforward.h"
#include "connectmngr/pivoracontrolservice.h"
#include "discovery/codetext.h"
#include "discovery/hotspotsubnet.h"
#include "errorcode.h"
#include "lokaricoap/lokaricoap.h"
#include "randomcode.h"
#include "server/nevraserver.h"
#include "utils.h"

#define LOG_TAG "PIVORA_DISCOVERY"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;

DiscoveryService::DiscoveryService() = default;

DiscoveryService::~DiscoveryService()
{
    // Cleared first because StopWatch joins the thread and the watch loop ends on this flag;
    // destroying a std::thread that is still joinable would terminate the process.
    mRunning = false;
    StopWatch();
    mAuthentService = nullptr;
}

int DiscoveryService::Start()
{
    LOG_INFO("Start Discovery Service");
    // A start over a running service runs the whole sequence again; the old watch ends first.
    mRunning = false;
    StopWatch();
    mHotspotUp = mBluetoothUp = mTcpUp = mPairingUp = false;
    InitDeviceInfo();

    struct Step {
        int (DiscoveryService::*run)();
        const char* failure;
    };
    // The order matters: InitLokari comes last because it opens the gate for events and reports
    // the link record, which by then must hold the hotspot's data, both ports and the PIN, with
    // the pairing service ready for the first phone.
    static const Step steps[] = {
        {&DiscoveryService::InitWifiBluetooth, "Failed to start wifi and bluetooth"},
        {&DiscoveryService::InitTcpServers, "Failed to start tcp servers"},
        {&DiscoveryService::InitAuth, "Failed to start pairing service"},
        {&DiscoveryService::InitLokari, "Failed to start device advice"},
    };
    for (const Step& step : steps) {
        int ret = (this->*step.run)();
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("%s, error code: %s", step.failure, CodeText(ret).c_str());
            UndoStart();
            return ret;
        }
    }
    // Set before the thread exists, since the watch loop would return at once on seeing false.
    mRunning = true;
    {
        std::lock_guard<std::mutex> lock(mWatchMutex);
        mWatchThread = std::thread(&DiscoveryService::WifiConnectedThread, this);
    }
    return ACTION_SUCCESS;
}

void DiscoveryService::InitDeviceInfo()
{
    std::shared_ptr<PivoraSetting> setting = SingletonNew<NevraServer>::GetInstance().GetSetting();
    mManualRefresh = false;
    // A new run starts as a freshly made service would: a cast of the last run is over.
    mWifiApStatus = AP_RECREATED;
    // Never a network the PC already has: the hotspot's route would take it over.
    unsigned int n = HotspotSubnet::PickOnMachine(WirelessDevInfo().mVirIfname, RandomCode::GetDevRandNum());
    std::lock_guard<std::mutex> lock(mInfoMutex);
    mDeviceInfo = DeviceInfo();
    mDeviceInfo.localName = setting->devicename;
    mDeviceInfo.localId = setting->udid;
    mDeviceInfo.localIp = "192.168." + std::to_string(n) + ".1";
    mDeviceInfo.broadCastIp = "192.168." + std::to_string(n) + ".255";
    mWirelessDevInfo.mIp = mDeviceInfo.localIp;
    // Zero means no port recorded yet; UndoStart and ReStart skip such ports, so a start that
    // fails before a port is recorded touches no forward for it.
    mWirelessDevInfo.mPort = 0;
    mWirelessDevInfo.mControlPort = 0;
    RandomCode::CreateRandomPool();
}

// The hotspot is required, Bluetooth is not: without it the start goes on, and mBluetoothUp stays
// false so that UndoStart leaves it alone. Both managers work on a local copy of the link record,
// the hotspot first so that Bluetooth gets what it left there, and the copy is stored once both
// are done.
int DiscoveryService::InitWifiBluetooth()
{
    IHotspotManager* hotspot = mHotspot.load();
    IBluetoothManager* bluetooth = mBluetooth.load();
    std::string name = GetDeviceInfo().localName;
    WirelessDevInfo link = GetWirelessDevInfo();
    LOG_INFO("Start wifi ap");
    int ret = hotspot != nullptr ? hotspot->Start(name, link) : ErrorCode::WifiManagerStatus::CREATE_AP_FAILED;
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to CreateAp, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    mHotspotUp = true;
    LOG_INFO("Start bluetooth");
    ret = bluetooth != nullptr ? bluetooth->Start(link) : ACTION_FAILED;
    if (ret != ACTION_SUCCESS) {
        LOG_WARN("Failed to start bluetooth manager service, error code: %s", CodeText(ret).c_str());
    } else {
        mBluetoothUp = true;
    }
    std::lock_guard<std::mutex> lock(mInfoMutex);
    mWirelessDevInfo = link;
    return ACTION_SUCCESS;
}

int DiscoveryService::InitTcpServers()
{
    HeartbeatService& heartbeat = SingletonNew<HeartbeatService>::GetInstance();
    PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
    // From here on a failure must also close the ports the servers opened.
    mTcpUp = true;
    int ret = heartbeat.Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start heartbeat servcie, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        // Recorded at once rather than at the end, so that UndoStart finds this port if the
        // control server then fails to start.
        mWirelessDevInfo.mPort = heartbeat.mPort;
    }
    ret = control.Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start control servcie, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    std::string pin;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mWirelessDevInfo.mControlPort = control.mPort;
    }
    // The control service has already drawn the PIN in its Start; this call fetches the same one
    // for the link record.
    ret = control.SetPin(pin);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to generate and set pincode, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mWirelessDevInfo.mPinCode = pin;
    }
    LOG_INFO("Tcp servers init ok");
    return ACTION_SUCCESS;
}

int DiscoveryService::InitAuth()
{
    LOG_INFO("Init auth");
    IPairingService* pairing = mAuthentService.load();
    if (pairing == nullptr) {
        LOG_ERROR("no pairing service registered");
        return ACTION_FAILED;
    }
    pairing->SetDeviceInfo(GetDeviceInfo());
    // Set before Start so that a pairing service that failed half-way is stopped by UndoStart too.
    mPairingUp = true;
    int ret = pairing->Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to init AuthentService, error code: %s", CodeText(ret).c_str());
    }
    return ret;
}

int DiscoveryService::InitLokari()
{
    DeviceInfo info = GetDeviceInfo();
    mLokariCoapDrv = std::make_unique<LokariCoap>(this, info);
    // Opened before Initialize, so an event raised while the driver comes up is handled and not
    // dropped. UndoStart closes it again if Initialize fails.
    mEventsOpen = true;
    int ret = mLokariCoapDrv->Initialize(info.broadCastIp);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to Initialize Coap Driver Initialize, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    // A run starts open to phones, whatever a handshake of the last run had closed.
    (void)mLokariCoapDrv->EnableAcceptNewConnection(true);
    ReportWifiInfo(AP_CREATED);
    (void)mLokariCoapDrv->StartAdv();
    return ACTION_SUCCESS;
}

// A start that failed part-way takes down what it had brought up, newest first, so that no
// hotspot, open port, Bluetooth or server outlives the failure.
void DiscoveryService::UndoStart()
{
    mEventsOpen = false;
    if (mLokariCoapDrv != nullptr) {
        (void)mLokariCoapDrv->StopAdv();
    }
    IPairingService* pairing = mAuthentService.load();
    if (mPairingUp && pairing != nullptr) {
        (void)pairing->Stop();
    }
    if (mTcpUp) {
        HeartbeatService& heartbeat = SingletonNew<HeartbeatService>::GetInstance();
        PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
        // Only the ports this start opened: the link record holds them once their server listens.
        WirelessDevInfo link = GetWirelessDevInfo();
        int ports[] = {link.mPort, link.mControlPort};
        (void)heartbeat.Stop();
        (void)control.Stop();
        for (int port : ports) {
            if (port > 0) {
                (void)DisableNetForward(port);
            }
        }
    }
    IBluetoothManager* bluetooth = mBluetooth.load();
    if (mBluetoothUp && bluetooth != nullptr) {
        (void)bluetooth->Stop();
    }
    IHotspotManager* hotspot = mHotspot.load();
    if (mHotspotUp && hotspot != nullptr) {
        (void)hotspot->Stop();
    }
    mHotspotUp = mBluetoothUp = mTcpUp = mPairingUp = false;
}

int DiscoveryService::Stop()
{
    // The exchange lets one caller through: a second Stop, or a Stop after a failed start that
    // UndoStart has already taken down, returns success without touching anything.
    if (!mRunning.exchange(false)) {
        return ACTION_SUCCESS;
    }
    mEventsOpen = false;
    // The watch may be half-way through a rebuild: let it finish before the hotspot goes.
    StopWatch();
    // The phone's sessions close first, while its link is still there to tell it; that takes no
    // daemon call, so the hotspot's are still the first of the stop.
    (void)SingletonNew<HeartbeatService>::GetInstance().Stop();
    if (mLokariCoapDrv != nullptr) {
        (void)mLokariCoapDrv->StopAdv();
    }
    IPairingService* pairing = mAuthentService.load();
    if (pairing != nullptr) {
        (void)pairing->Stop();
    }
    IHotspotManager* hotspot = mHotspot.load();
    if (hotspot != nullptr) {
        (void)hotspot->Stop();
    }
    IBluetoothManager* bluetooth = mBluetooth.load();
    if (bluetooth != nullptr) {
        (void)bluetooth->Stop();
    }
    (void)SingletonNew<PivoraControlService>::GetInstance().Stop();
    LOG_INFO("discovery service stop over.");
    return ACTION_SUCCESS;
}

void DiscoveryService::StopWatch()
{
    std::thread watch;
    {
        std::lock_guard<std::mutex> lock(mWatchMutex);
        // On the watch thread itself a join would wait for its own end, so the call returns
        // without one. Callers clear mRunning beforehand; otherwise the join below would not come
        // back while the loop runs.
        if (!mWatchThread.joinable() || mWatchThread.get_id() == std::this_thread::get_id()) {
            return;
        }
        // Moved out under the lock and joined without it, because WatchSleep must take mWatchMutex
        // again to wake up; joining with the lock held would deadlock.
        watch = std::move(mWatchThread);
    }
    mWatchCond.notify_all();
    watch.join();
}

bool DiscoveryService::IsHotspotPeer(const std::string& remoteIp, const std::string& localIp)
{
    in_addr remote{};
    in_addr local{};
    if (!Utils::IsIpValid(remoteIp) || inet_pton(AF_INET, remoteIp.c_str(), &remote) != 1 ||
        inet_pton(AF_INET, localIp.c_str(), &local) != 1) {
        return false;
    }
    // Host byte order puts the last octet in the low byte whatever the machine, which the masks
    // below rely on.
    uint32_t r = ntohl(remote.s_addr);
    uint32_t l = ntohl(local.s_addr);
    uint32_t host = r & 0xFFu;
    return (r & 0xFFFFFF00u) == (l & 0xFFFFFF00u) && host != 0 && host != 0xFFu && r != l;
}

void DiscoveryService::OnLokariConnectStatus(const DeviceInfo& info, LokariConnectStatus status)
{
    if (!mEventsOpen) {
        return;
    }
    if (status == LOKARI_CONNECTED) {
        LOG_INFO("on lokari session connect");
        // Snapshot for the pairing service, filled under the lock and handed over after its
        // release, so that SetDeviceInfo does not run with mInfoMutex held.
        DeviceInfo copy;
        {
            std::lock_guard<std::mutex> lock(mInfoMutex);
            // The sink later connects to this address: only a host on our own hotspot will do.
            if (!IsHotspotPeer(info.remoteIp, mDeviceInfo.localIp)) {
                LOG_WARN("session from an address outside the hotspot dropped");
                return;
            }
            mDeviceInfo.remoteIp = info.remoteIp;
            mDeviceInfo.remoteId = info.remoteId;
            mDeviceInfo.remoteName = info.remoteName;
            mDeviceInfo.port = 0;
            // A new phone has not been asked yet: an answer given to the last one must not admit it.
            mDeviceInfo.trustType = 0;
            copy = mDeviceInfo;
        }
        IPairingService* pairing = mAuthentService.load();
        if (pairing != nullptr) {
            pairing->SetDeviceInfo(copy);
        }
        // A heartbeat session the phone opened before it was named is served from now on.
        SingletonNew<TcpServerManager>::GetInstance().OnPhoneNamed();
    } else if (status == LOKARI_DISCONNECTED) {
        LOG_INFO("on lokari session disconnect");
        if (mLokariCoapDrv != nullptr) {
            (void)mLokariCoapDrv->EnableAcceptNewConnection(true);
        }
    }
}

void DiscoveryService::OnLokariRecevieData(int session, const unsigned char* data, int length)
{
    if (!mEventsOpen || data == nullptr || length <= 0) {
        return;
    }
    LOG_DEBUG("lokari receive data : %d", length);
    IPairingService* pairing = mAuthentService.load();
    if (pairing != nullptr) {
        (void)pairing->AuthentProcess(session, data, length);
    }
}

// The start of a handshake closes the driver to new connections; its end, good or bad, stops the
// pairing service and opens the driver again. The record is passed by reference, so the user's
// answer written into it reaches the caller.
void DiscoveryService::OnAuthentEvent(int event, DeviceInfo& info)
{
    if (!mEventsOpen) {
        return;
    }
    switch (event) {
        case AUTH_HANDSHAKE_START:
            if (mLokariCoapDrv != nullptr) {
                (void)mLokariCoapDrv->EnableAcceptNewConnection(false);
            }
            break;
        case AUTH_ASK_USER:
            (void)OnDeviceAuthent(info);
            break;
        case AUTH_NONE:
            break;
        case AUTH_FINISHED:
        case AUTH_FAILED: {
            IPairingService* pairing = mAuthentService.load();
            if (pairing != nullptr) {
                (void)pairing->Stop();
            }
            if (mLokariCoapDrv != nullptr) {
                (void)mLokariCoapDrv->EnableAcceptNewConnection(true);
            }
            break;
        }
        default:
            LOG_ERROR("unknown authent event %d", event);
            break;
    }
}

int DiscoveryService::OnDeviceAuthent(DeviceInfo& info)
{
    // Only the answer given now counts; with nobody to ask, the phone is refused.
    info.trustType = 0;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mDeviceInfo = info;
    }
    int answer = -1;
    // Runs on the caller's thread and without mInfoMutex: the lock is not recursive, so a callback
    // that asked for GetDeviceInfo would otherwise hang. The answer that counts is info.trustType,
    // which the callback may set; its return value is merely passed on.
    if (mDeviceAuthentCb) {
        answer = mDeviceAuthentCb(info);
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mDeviceInfo.trustType = info.trustType;
    }
    // A refusal asks the watch thread for a rebuild instead of doing it here, so the pairing call
    // is not held up by it.
    if (info.trustType == 0) {
        ManualReStart();
    }
    return answer;
}

int DiscoveryService::OnConnect(const DeviceInfo& info, const unsigned char* key)
{
    if (!mEventsOpen) {
        return ACTION_FAILED;
    }
    std::string localIp = GetDeviceInfo().localIp;
    if (key == nullptr || !IsHotspotPeer(info.remoteIp, localIp)) {
        LOG_ERROR("cast connection refused: the phone is not on the hotspot");
        return INVALID_INPUT_PARAMETER;
    }
    // On seeing this value the watch thread leaves its loop, so the hotspot is no longer renewed
    // on a timer under a running cast.
    mWifiApStatus = AP_CAST_CONNECTED;
    ReportWifiInfo(AP_CAST_CONNECTED);
    IService* keyboard = mKeyboard.load();
    if (keyboard != nullptr) {
        // Without the Bluetooth keyboard key presses still reach the phone as Android key events
        // over the cast session, as the user was told when Bluetooth failed: the cast goes on.
        int ret = keyboard->Start();
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("Failed to start BTKeyboard service, error code: %s", CodeText(ret).c_str());
        }
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        // The caller's record replaces everything except localIp, which stays the hotspot address
        // chosen at start.
        mDeviceInfo = info;
        mDeviceInfo.localIp = localIp;
    }
    int ret = SingletonNew<NevraSinkService>::GetInstance().Connect(GetDeviceInfo(), key);
    if (ret == VEL_NOT_SUPPORT) {
        LOG_ERROR("miravo connect failed");
        OnError(ret);
    }
    return ret;
}

void DiscoveryService::OnError(int code)
{
    if (mNotifyErrorCb) {
        mNotifyErrorCb(code);
    }
}

int DiscoveryService::StartAdv(int proto)
{
    if (proto == DISCOVERY_PROTO_LOKARI) {
        int ret = mLokariCoapDrv != nullptr ? mLokariCoapDrv->StartAdv() : ACTION_FAILED;
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("mLokariCoapDrv Start adv, error code: %d", ret);
        }
        return ret;
    }
    if (proto != 0) {
        LOG_ERROR("Unknown dicovery proto");
    }
    return -1;
}

int DiscoveryService::StopPairing()
{
    IPairingService* pairing = mAuthentService.load();
    return pairing != nullptr ? pairing->Stop() : ACTION_SUCCESS;
}

DeviceInfo DiscoveryService::GetDeviceInfo() const
{
    std::lock_guard<std::mutex> lock(mInfoMutex);
    return mDeviceInfo;
}

WirelessDevInfo DiscoveryService::GetWirelessDevInfo() const
{
    std::lock_guard<std::mutex> lock(mInfoMutex);
    return mWirelessDevInfo;
}

void DiscoveryService::ReportWifiInfo(WifiApStatus status)
{
    if (mUpdateWifiInfoCb) {
        mUpdateWifiInfoCb(status, mWirelessDevInfo);
    }
}

// Just raises the flag and wakes the watch thread, which does the rebuild. Requests made before
// the watch gets round to them merge into one.
void DiscoveryService::ManualReStart()
{
    mManualRefresh = true;
    mWatchCond.notify_all();
}

// One step of the watch; false once the service is stopping.
bool DiscoveryService::WatchSleep()
{
    std::unique_lock<std::mutex> lock(mWatchMutex);
    // A stop or a manual refresh cuts the sleep short. A notify that comes just before the wait
    // begins can be missed, but the wait ends by itself after one step, 100 ms by default.
    mWatchCond.wait_for(lock, std::chrono::milliseconds(sWatchStepMs.load()),
                        [this] { return !mRunning || mManualRefresh; });
    return mRunning;
}

void DiscoveryService::WifiConnectedThread()
{
    // The request flag was cleared when the start began: a refresh asked for since then stands.
    int counter = 0;
    while (mRunning) {
        if (mManualRefresh.exchange(false)) {
            LOG_INFO("ready to manual refresh qrcode");
            counter = 0;
            ReStart();
            continue;
        }
        int status = mWifiApStatus.load();
        // A joined phone halts the count, so no timed rebuild pulls the hotspot from under it; a
        // manual request is still seen at the top of the loop.
        if (status == AP_CLIENT_JOINED) {
            (void)WatchSleep();
            continue;
        }
        if (status == AP_CAST_CONNECTED) {
            LOG_INFO("wifi and miravo is connected , exit refresh qrcode thread.");
            return;
        }
        IHotspotManager* hotspot = mHotspot.load();
        // Counts 0, 10, 20 and so on reach the station check, about once a second at 100 ms a
        // step. With the default limit the last check falls at 600, one sleep before the rebuild,
        // and the first pass after a rebuild checks again because the count restarts at 0.
        if (counter % STATION_CHECK_EVERY == 0 && hotspot != nullptr && hotspot->IsWifiConnected()) {
            mWifiApStatus = AP_CLIENT_JOINED;
            ReportWifiInfo(AP_CLIENT_JOINED);
            continue;
        }
        if (counter <= sRefreshLimit.load()) {
            (void)WatchSleep();
            ++counter;
            continue;
        }
        LOG_INFO("time to refresh qrcode");
        ReStart();
        // Reset even when the rebuild failed, so the next try waits out the full count instead of
        // following at once.
        counter = 0;
    }
}

void DiscoveryService::ReStart()
{
    // A stop that has begun owns the hotspot now: no rebuild under it.
    if (!mRunning) {
        return;
    }
    // Tested before the status is overwritten below: a phone that had joined loses its hotspot in
    // the rebuild, so the heartbeat sessions are cleared first.
    if (mWifiApStatus == AP_CLIENT_JOINED) {
        LOG_INFO("ready to stop lokari coap");
        SingletonNew<HeartbeatService>::GetInstance().ClearAllSession();
    }
    mWifiApStatus = AP_RECREATED;
    // Rebuilt on a copy so that readers of the record never see it half-written.
    WirelessDevInfo link = GetWirelessDevInfo();
    IHotspotManager* hotspot = mHotspot.load();
    std::string name = GetDeviceInfo().localName;
    int ret = hotspot != nullptr ? hotspot->ResetAp(name, link) : ErrorCode::WifiManagerStatus::CREATE_AP_FAILED;
    // On failure the stored record stays as it was and no report goes out. The status is already
    // AP_RECREATED, so the watch goes on counting towards another try.
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to CreateAp, error code: %s", CodeText(ret).c_str());
        return;
    }
    IBluetoothManager* bluetooth = mBluetooth.load();
    ret = bluetooth != nullptr ? bluetooth->ReStart(link) : ACTION_FAILED;
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start bluetooth manager service, error code: %s", CodeText(ret).c_str());
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        mWirelessDevInfo = link;
    }
    // A rebuild does not restart the TCP servers, so forwarding is enabled again for the ports
    // already in the record.
    for (int port : {link.mPort, link.mControlPort}) {
        if (port > 0) {
            (void)EnableNetForward(port);
        }
    }
    // Reported last, so that the callback gets the new link data already stored and the forwards
    // already requested.
    ReportWifiInfo(AP_RECREATED);
}

}  // namespace Nevra
