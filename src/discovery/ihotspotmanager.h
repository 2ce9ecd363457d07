#ifndef NEVRA_IHOTSPOTMANAGER_H
#define NEVRA_IHOTSPOTMANAGER_H

#include <string>

#include "connectmngr/ihotspotstatus.h"
#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

// What the discovery service needs of the Wi-Fi hotspot: build, rebuild, remove, and whether
// a phone has joined.
class IHotspotManager : public IHotspotStatus {
public:
    virtual int Start(const std::string& name, WirelessDevInfo& info) = 0;
    virtual int ResetAp(const std::string& name, WirelessDevInfo& info) = 0;
    virtual int Stop() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IHOTSPOTMANAGER_H
