#ifndef NEVRA_IHOTSPOTSTATUS_H
#define NEVRA_IHOTSPOTSTATUS_H

namespace Nevra {

// What the heartbeat link watch needs of the hotspot: whether a station is still associated.
class IHotspotStatus {
public:
    virtual ~IHotspotStatus() = default;
    virtual bool IsWifiConnected() const = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IHOTSPOTSTATUS_H
