#ifndef NEVRA_WIFICREATEAPHELPER_H
#define NEVRA_WIFICREATEAPHELPER_H

#include <string>
#include <vector>

#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

// The working half of the hotspot manager: probes the Wi-Fi card with local tools and has the
// daemon's network script build and remove the hotspot. Probes change nothing on the system.
class WifiCreateAPHelper {
public:
    WifiCreateAPHelper();
    virtual ~WifiCreateAPHelper();
    WifiCreateAPHelper(const WifiCreateAPHelper&) = delete;
    WifiCreateAPHelper& operator=(const WifiCreateAPHelper&) = delete;

    // Local shell runner: output without its last line feed, "" on failure or no output.
    virtual std::string ExecutePopen(const std::string& command) const;
    // Daemon runner: the bus call's result, with the script's reply in reply.
    virtual int ExecutePopenByDbus(const std::string& command, std::string& reply) const;

    // Probes.
    int EnvCheck() const;
    bool IsWirelessLanEnabled() const;
    int WifiInfoInit();
    int GetIwInterface();
    bool IsSupportAp() const;
    bool IsSupport5G() const;
    int GetIfmacByIfname();
    int Get5gChannelNum();
    int CheckWifiCompatibility();
    int ListClients() const;

    // Build and teardown.
    int Unmanaged();
    int CreateVirtInterface() const;
    bool IsIpInRange(const std::string& address) const;
    int SetIP2VirtInterface() const;
    int CheckAndStopLastHostapd();
    int RunHostapd();
    int CreateAp();
    int IptablesAdd() const;
    int IptablesDelete() const;
    int StopAp();
    int DeleteVirtInterface() const;
    // Has the script take down whatever a hotspot left (its hostapd, the tagged rules, the
    // virtual interface, the run-time files), after a step that ran the script failed.
    int Teardown();
    // Copies the record in; the secrets it held before are overwritten by the new ones.
    void SetWifiInfo(const WirelessDevInfo& info);
    // Overwrites the working copy's passphrase and key.
    void WipeSecrets();

    // The candidate channels of the channel probe's output that the daemon admits, in order.
    static std::vector<std::string> UsableChannels(const std::string& probeOutput);
    // The candidate at r mod n, counting from 0.
    static std::string PickChannel(const std::vector<std::string>& channels, unsigned int r);
    // True when one line of the frequency probe's output is a 5 GHz frequency, written as
    // "5180" or "5180.0".
    static bool Lists5GFrequency(const std::string& probeOutput);
    // True when the output of "iw dev IFACE station dump" lists a station.
    static bool ListsStation(const std::string& stationDump);
    // True when the ifconfig output carries exactly this IPv4 address.
    static bool HasAddress(const std::string& ifconfigOutput, const std::string& address);

    WirelessDevInfo mWifiInfo;
    std::string mHostapdPid;
    std::vector<std::string> mDriverList;

private:
    // The phy number of mIfname, "" when it cannot be read as digits.
    std::string GetPhyNumber() const;
    // Sends a script verb; true when the result is not negative and the reply is empty.
    bool SendVerb(const std::string& arguments) const;
    bool HostapdArgsValid() const;
    std::string HostapdArgs() const;
    std::string StoredHostapdPid() const;
    void StoreHostapdPid() const;
};

}  // namespace Nevra

#endif  // NEVRA_WIFICREATEAPHELPER_H
