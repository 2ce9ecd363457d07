#ifndef NEVRA_ICASTSTATUS_H
#define NEVRA_ICASTSTATUS_H

namespace Nevra {

// What the heartbeat service needs of the cast: whether frames flow (0 before the first
// accepted frame and after a disconnect, 1 once frames flow).
class ICastStatus {
public:
    virtual ~ICastStatus() = default;
    virtual int GetCastStatus() const = 0;
};

}  // namespace Nevra

#endif  // NEVRA_ICASTSTATUS_H
