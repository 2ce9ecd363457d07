#ifndef NEVRA_IPAIRINGSERVICE_H
#define NEVRA_IPAIRINGSERVICE_H

#include "discovery/deviceinfo.h"

namespace Nevra {

// What the discovery service needs of the pairing over the discovery session: its copy of the
// device record, start (first PIN) and stop, and the bytes the phone sends on its session.
class IPairingService {
public:
    virtual ~IPairingService() = default;
    virtual void SetDeviceInfo(const DeviceInfo& info) = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int AuthentProcess(int session, const unsigned char* data, int length) = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IPAIRINGSERVICE_H
