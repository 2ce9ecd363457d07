#ifndef NEVRA_LOKARICOAP_H
#define NEVRA_LOKARICOAP_H

#include <string>

#include "discovery/deviceinfo.h"
#include "lokari.h"
#include "lokaricoap/ilokaricoaplistener.h"

extern "C" {
// The driver table the discovery library looks up by name (19 pointer-sized slots).
extern void* g_lxAdaptCoapOps[LOKARI_DRIVER_SLOTS];
}

namespace Nevra {

// The core library's door to the discovery library: hands it our log functions, callbacks,
// broadcast address, name and identity; starts and stops discovery; switches session acceptance.
// The newest initialised adapter receives the library's events until it is destroyed.
class LokariCoap {
public:
    LokariCoap(ILokariCoapListener* listener, const DeviceInfo& info);
    ~LokariCoap();
    LokariCoap(const LokariCoap&) = delete;
    LokariCoap& operator=(const LokariCoap&) = delete;

    int Initialize(const std::string& broadcastIp);
    int StartAdv();
    int StopAdv();
    int EnableAcceptNewConnection(bool enable);

    static void TessanReceiveData(const LokariSessionInfo* session, const unsigned char* data, int32_t length);
    static int TessanNotifyConnectionStatus(const LokariSessionInfo* session, LokariConnectionStatus status);

    static constexpr size_t DEVICE_NAME_BUF = 256;
    static constexpr size_t ADDRESS_BUF = 16;

private:
    int FillDiscoveryRecord(LokariDiscoveryRecord& record) const;

    ILokariCoapListener* mListener;
    DeviceInfo mDeviceInfo;
};

}  // namespace Nevra

#endif  // NEVRA_LOKARICOAP_H
