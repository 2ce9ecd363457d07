#ifndef NEVRA_IDEVICEINFOPROVIDER_H
#define NEVRA_IDEVICEINFOPROVIDER_H

#include "discovery/deviceinfo.h"

namespace Nevra {

// What connection management needs of the discovery service: a copy of its device record
// (the servers bind to localIp, the control pairing names the PC by localId).
class IDeviceInfoProvider {
public:
    virtual ~IDeviceInfoProvider() = default;
    virtual DeviceInfo GetDeviceInfo() const = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IDEVICEINFOPROVIDER_H
