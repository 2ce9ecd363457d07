#ifndef NEVRA_WIFIAPMANAGER_H
#define NEVRA_WIFIAPMANAGER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "discovery/ihotspotmanager.h"
#include "wifiap/wificreateaphelper.h"
#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

// Builds, rebuilds and removes the PC's own 5 GHz hotspot and hands back the link record.
// One per process: SingletonNew<Nevra::WifiAPManager>::GetInstance().
class WifiAPManager : public IHotspotManager {
public:
    WifiAPManager() = default;
    ~WifiAPManager() override;
    WifiAPManager(const WifiAPManager&) = delete;
    WifiAPManager& operator=(const WifiAPManager&) = delete;

    // Builds the hotspot: 0 with the record filled (its Bluetooth fields empty), or a
    // WifiManagerStatus code.
    int Start(const std::string& name, WirelessDevInfo& info) override;
    // The same build again, with a new SSID, passphrase and channel.
    int ResetAp(const std::string& name, WirelessDevInfo& info) override;
    // Removes the firewall rule, our hostapd and the virtual interface; always 0.
    int Stop() override;
    // Finds the card and has the virtual MAC left alone by the network manager, ahead of the
    // first build.
    int UdevInit();
    // Whether a station is associated with the hotspot. The pollers share one station query a
    // second at most: a station seen by the last query counts as there for a second; "none" is
    // only answered from a query made after the call began (a phone may have joined since), so a
    // call may wait for the next query. While no hotspot is up nothing is asked and the answer is
    // false.
    bool IsWifiConnected() const override;
    void RegNotifyInfoCb(const std::function<void(int)>& callback);
    void OnInfo(int code) const;

    WirelessDevInfo mWifiInfo;
    WifiCreateAPHelper mHelper;
    std::function<void(int)> mInfoCb;

private:
    int Init(const std::string& name, const WirelessDevInfo& info);
    int ChangePassphraseToPsk();
    void ClearWifiInfo();
    void SetHotspotUp(bool up);

    // The hotspot state and the last station answer with the time it was asked; the lock is
    // held across the query so that concurrent pollers wait for one answer instead of each
    // running the command.
    mutable std::mutex mStationMutex;
    mutable std::condition_variable mStationCond;
    bool mHotspotUp = false;
    mutable bool mStationKnown = false;
    mutable bool mStationAnswer = false;
    mutable std::chrono::steady_clock::time_point mStationAsked;
};

}  // namespace Nevra

#endif  // NEVRA_WIFIAPMANAGER_H
