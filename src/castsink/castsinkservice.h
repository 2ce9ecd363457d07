#ifndef NEVRA_CASTSINKSERVICE_H
#define NEVRA_CASTSINKSERVICE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>

#include "castsink/androidkeycodestaticinfo.h"
#include "connectmngr/icaststatus.h"
#include "discovery/deviceinfo.h"
#include "imiravoservice.h"
#include "tcpmngr/iservice.h"
#include "videodecoder/ikeyframerequest.h"

namespace Nevra {

class NevMiravoPlayer;

enum CastStatus : int32_t {
    CAST_DISCONNECTED = 0,  // no frame accepted yet in this cast, or the phone disconnected
    CAST_CONNECTED = 1,     // frames flow
};

// The core library's door to the screen-cast sink library: creates the sink service,
// connects casts, forwards the user's input and keeps the cast status.
// One instance per process: SingletonNew<Nevra::NevraSinkService>::GetInstance().
class NevraSinkService : public IService, public ICastStatus, public IKeyFrameRequest {
public:
    NevraSinkService();
    ~NevraSinkService() override;

    int Start() override;
    int Stop() override;
    // Sets the capability, then connects to the phone's cast port with the session key
    // (16 bytes); 0, or the failing sink operation's non-zero result.
    int Connect(const DeviceInfo& device, const unsigned char* sessionKey);

    int SendTouchEvent(double x, double y, RemoteCtrlTouchEventType type);
    int SendKeyEvent(unsigned int qtKey, unsigned int qtKey2, unsigned int metaState,
                     RemoteCtrlKeyEventType type, unsigned int nativeModifiers);
    int SendWheelEvent(double x, double y, RemoteCtrlWheelEventType type, int direction);
    int SendVirtualKeyEvent(RemoteCtrlVirtualKeyEventType type);

    void SetCastStatus(CastStatus status);
    int GetCastStatus() const override;
    // Asks the phone for a key frame (skipped without a sink service).
    int RequestKeyFrame() override;
    // Runs on the connecting thread right after the sink accepted a connect; lets a test hold
    // that thread up there, where a slow machine may stall it. Set before connecting.
    void SetConnectAcceptedHook(const std::function<void()>& hook) { mConnectAcceptedHook = hook; }

    // Returned by Connect and the send operations when no sink service exists.
    static constexpr int NO_SINK_SERVICE = -1;

private:
    int SendEvent(RemoteCtrlEvent* event);
    int ConnectSink(const DeviceInfo& device, const unsigned char* sessionKey);

    // Guards mMiravoSinkService: users hold it shared for the length of their call, so that
    // Stop never destroys a service that another thread is calling.
    mutable std::shared_mutex mServiceMutex;
    IMiravoService* mMiravoSinkService = nullptr;
    NevMiravoPlayer* mPlayer = nullptr;
    AndoridKeyCodeStaticInfo mKeyCodeInfo;
    uint32_t mCapsLock = 0;
    std::atomic<int32_t> mCastStatus{CAST_DISCONNECTED};
    std::function<void()> mConnectAcceptedHook;
};

}  // namespace Nevra

#endif  // NEVRA_CASTSINKSERVICE_H
