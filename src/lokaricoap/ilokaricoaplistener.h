#ifndef NEVRA_ILOKARICOAPLISTENER_H
#define NEVRA_ILOKARICOAPLISTENER_H

#include "discovery/deviceinfo.h"

namespace Nevra {

// Session states as the discovery library reports them; others are ignored.
enum LokariConnectStatus : int {
    LOKARI_CONNECTED = 1,
    LOKARI_DISCONNECTED = 3,
};

// Who hears the discovery library's events through the adapter: a phone's session opening or
// closing, and the pairing bytes that arrive on it. Called on the library's own thread.
class ILokariCoapListener {
public:
    virtual ~ILokariCoapListener() = default;
    virtual void OnLokariConnectStatus(const DeviceInfo& info, LokariConnectStatus status) = 0;
    virtual void OnLokariRecevieData(int session, const unsigned char* data, int length) = 0;
};

}  // namespace Nevra

#endif  // NEVRA_ILOKARICOAPLISTENER_H
