#ifndef NEVRA_ICASTLINKCONTROL_H
#define NEVRA_ICASTLINKCONTROL_H

namespace Nevra {

// What the cast listener needs of discovery and pairing: ending them when the cast begins
// (pairing) and when the phone goes away (discovery). Results are informational.
class ICastLinkControl {
public:
    virtual ~ICastLinkControl() = default;
    // The phone disconnected: stop the discovery service (heartbeat, advertising, hotspot...).
    virtual int StopDiscovery() = 0;
    // Casting has begun: end the pairing of the discovery session.
    virtual int StopPairing() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_ICASTLINKCONTROL_H
