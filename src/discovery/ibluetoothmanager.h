#ifndef NEVRA_IBLUETOOTHMANAGER_H
#define NEVRA_IBLUETOOTHMANAGER_H

#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

// What the discovery service needs of Bluetooth: prepare the adapter (filling the record's
// address and name), read them again after a hotspot rebuild, and take it down.
class IBluetoothManager {
public:
    virtual ~IBluetoothManager() = default;
    virtual int Start(WirelessDevInfo& info) = 0;
    virtual int ReStart(WirelessDevInfo& info) = 0;
    virtual int Stop() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IBLUETOOTHMANAGER_H
