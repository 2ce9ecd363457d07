#ifndef NEVRA_IBLUETOOTHADDRESS_H
#define NEVRA_IBLUETOOTHADDRESS_H

#include <string>

namespace Nevra {

// What the Bluetooth keyboard needs of the Bluetooth manager: the address of the connected
// phone (the only peer it accepts) and a way to record the link so stop can drop it.
class IBluetoothAddress {
public:
    virtual ~IBluetoothAddress() = default;
    virtual std::string GetConnectBtMac() const = 0;
    virtual int GetClientMac() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IBLUETOOTHADDRESS_H
