#ifndef NEVRA_WIFIAPMANAGER_H
#define NEVRA_WIFIAPMANAGER_H

#include <functional>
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
};

}  // namespace Nevra

#endif  // NEVRA_WIFIAPMANAGER_H
