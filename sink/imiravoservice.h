#ifndef MIRAVO_IMIRAVOSERVICE_H
#define MIRAVO_IMIRAVOSERVICE_H

#include "imiravolistener.h"
#include "logfunctiongroup.h"
#include "remotectrlevent.h"
#include "sinkrecords.h"

// The sink service: one cast session at a time with the phone's cast port.
// Results: 0 / -1, or a success flag (1 / 0) where stated.
class IMiravoService {
public:
    // 0 always; copies the four listener pointers (null clears them).
    virtual int RegisterListener(IMiravoListener* listener) = 0;
    // Asynchronous: 0 accepted, -1 refused. The outcome arrives as events 4004, 4003, 4002.
    virtual int Connect(const char* localIp, const char* remoteIp, int remotePort,
                        const unsigned char* sessionKey) = 0;
    // 1 when accepted, else 0.
    virtual int Play() = 0;
    virtual int Pause() = 0;
    // 1 when a session was torn down, else 0; raises no event.
    virtual int DisconnectDevice() = 0;
    // 0 sent, -1 refused or failed; runs on the caller's thread.
    virtual int SendRemoteCtrlEvent(RemoteCtrlEvent* event) = 0;
    // 1 sent, 0 refused (only IDR_TRANSMIT while casting is sent).
    virtual int SendSinkTrigger(SinkTrigger trigger) = 0;
    // 0 accepted, -1 refused (previous capability kept).
    virtual int SetDeviceCapability(VelDeviceCapability* capability) = 0;
    virtual ~IMiravoService();
};

class MiravoServiceFactory {
public:
    // Only type 16 gives a service; anything else gives null.
    static IMiravoService* CreateService(int type, const char* name, LogFunctionGroup* logs);
    // Null is ignored.
    static void DestroyService(IMiravoService* service);
};

#endif
