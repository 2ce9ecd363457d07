#ifndef NEVRA_IDISCOVERYCONTROL_H
#define NEVRA_IDISCOVERYCONTROL_H

namespace Nevra {

// What connection management needs of the discovery service to end a cast: its stop.
class IDiscoveryControl {
public:
    virtual ~IDiscoveryControl() = default;
    virtual int Stop() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IDISCOVERYCONTROL_H
