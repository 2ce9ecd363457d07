#include "castsink/castsinkservice.h"

#include <cmath>
#include <mutex>

#include "castsink/nevmiravoplayer.h"
#include "errorcode.h"
#include "singleton.h"
#include "videodecoder/videodecoder.h"
#include "voltc.h"

#define LOG_TAG "CAST_SINK"
#include "logger.h"

namespace Nevra {

namespace {

// The sink library copies both records when it is handed them.
LogFunctionGroup g_logFunctionGroup;
VelDeviceCapability g_deviceCapability;

constexpr int kSinkServiceType = 16;
constexpr uint8_t kEventFlags = 8;
constexpr uint16_t kEventHeaderLength = 10;
constexpr uint32_t kNativeLockMask = 2;
constexpr uint32_t kAndroidMetaShiftOn = 1;
constexpr unsigned int kQtKeyA = 0x41;
constexpr unsigned int kQtKeyZ = 0x5A;
constexpr int kEventRefused = -1;  // what the sink answers for an event it refuses

// A window that computed no position (NaN, infinity) has nothing to send.
bool FinitePosition(double x, double y, const char* what)
{
    if (std::isfinite(x) && std::isfinite(y)) {
        return true;
    }
    LOG_ERROR("%s refused, position is not a finite number", what);
    return false;
}

// The record of the Parts is 512 bytes; the sink reads only the fields of its type.
union EventStorage {
    RemoteCtrlEvent event;
    unsigned char bytes[512];
};

void ClearEvent(EventStorage& storage)
{
    memset_s(storage.bytes, sizeof(storage.bytes), 0, sizeof(storage.bytes));
    storage.event.flags = kEventFlags;
    storage.event.headerLength = kEventHeaderLength;
}

}  // namespace

NevraSinkService::NevraSinkService()
{
    // The listener and the decoder serve this adapter's sessions; made first, they are
    // destroyed after it at exit, when no session can reach them any more.
    SingletonNew<NevMiravoPlayer>::GetInstance();
    SingletonNew<VideoDecoder>::GetInstance();
}

NevraSinkService::~NevraSinkService()
{
    LOG_INFO("NevraSinkService Server End");
    try {
        Stop();
        SingletonNew<VideoDecoder>::GetInstance().SetKeyFrameRequester(nullptr);
        SingletonNew<NevMiravoPlayer>::GetInstance().StopWatchdog();
    } catch (...) {
        LOG_ERROR("~NevraSinkService failed");
    }
}

int NevraSinkService::Start()
{
    LOG_INFO("Start Pivora Sink Service");
    g_logFunctionGroup.logDebug = CLogDebug;
    g_logFunctionGroup.logInfo = CLogInfo;
    g_logFunctionGroup.logWarn = CLogWarn;
    g_logFunctionGroup.logError = CLogError;
    IMiravoService* service =
        MiravoServiceFactory::CreateService(kSinkServiceType, "Nevra", &g_logFunctionGroup);
    NevMiravoPlayer* player = new NevMiravoPlayer();
    IMiravoService* previousService = nullptr;
    NevMiravoPlayer* previousPlayer = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(mServiceMutex);
        previousService = mMiravoSinkService;
        previousPlayer = mPlayer;
        mMiravoSinkService = service;
        mPlayer = player;
    }
    if (previousService != nullptr) {
        // A second Start without Stop must not leave the first session running unowned.
        previousService->DisconnectDevice();
        MiravoServiceFactory::DestroyService(previousService);
    }
    delete previousPlayer;
    if (service != nullptr) {
        service->RegisterListener(player);
    }
    SingletonNew<VideoDecoder>::GetInstance().SetKeyFrameRequester(this);
    return ErrorCode::CommonStatus::ACTION_SUCCESS;
}

int NevraSinkService::Stop()
{
    LOG_INFO("Stop NevraSinkService");
    IMiravoService* service = nullptr;
    NevMiravoPlayer* player = nullptr;
    {
        // Waits for calls in progress on other threads; later calls find no service.
        std::unique_lock<std::shared_mutex> lock(mServiceMutex);
        service = mMiravoSinkService;
        player = mPlayer;
        mMiravoSinkService = nullptr;
        mPlayer = nullptr;
    }
    if (service != nullptr) {
        LOG_INFO("miravo pause play and disconnect deivice");
        service->DisconnectDevice();
        MiravoServiceFactory::DestroyService(service);
    }
    delete player;
    return ErrorCode::CommonStatus::ACTION_SUCCESS;
}

int NevraSinkService::Connect(const DeviceInfo& device, const unsigned char* sessionKey)
{
    // The sink accepts only when no session runs, so an accepted connect is a new cast: its
    // frames are judged afresh, its first frame sends HOME again, and the status waits for that
    // frame. The session starts at once and may deliver its key frame before Connect returns,
    // so the reset is made with the connect, before the gate lets any unit through.
    return SingletonNew<NevMiravoPlayer>::GetInstance().ConnectCast([&]() {
        int ret = ConnectSink(device, sessionKey);
        if (ret != ErrorCode::CommonStatus::ACTION_SUCCESS) {
            return ret;
        }
        if (mConnectAcceptedHook) {
            mConnectAcceptedHook();
        }
        SetCastStatus(CAST_DISCONNECTED);
        return ret;
    });
}

int NevraSinkService::ConnectSink(const DeviceInfo& device, const unsigned char* sessionKey)
{
    std::shared_lock<std::shared_mutex> lock(mServiceMutex);
    if (mMiravoSinkService == nullptr) {
        LOG_ERROR("no sink service, connect refused");
        return NO_SINK_SERVICE;
    }
    g_deviceCapability = VelDeviceCapability{1, 30, -1, 5000000, 3000000, 10000000, 0, 0, 0,
                                             0, 0, 0, 0};
    LOG_INFO("PivoraSink Service Start connect to miravo");
    int ret = mMiravoSinkService->SetDeviceCapability(&g_deviceCapability);
    if (ret != 0) {
        LOG_ERROR("mMiravoSinkService->SetDeviceCapability Failed, error code: %d", ret);
        return ret;
    }
    ret = mMiravoSinkService->Connect(device.localIp.c_str(), device.remoteIp.c_str(),
                                      device.port, sessionKey);
    if (ret != 0) {
        // Any non-zero answer is a refusal, not only the sink's usual -1.
        LOG_ERROR("mMiravoSinkService->Connect Failed, error code: %d", ret);
        return ret;
    }
    return ErrorCode::CommonStatus::ACTION_SUCCESS;
}

int NevraSinkService::SendEvent(RemoteCtrlEvent* event)
{
    std::shared_lock<std::shared_mutex> lock(mServiceMutex);
    if (mMiravoSinkService == nullptr) {
        return NO_SINK_SERVICE;
    }
    return mMiravoSinkService->SendRemoteCtrlEvent(event);
}

int NevraSinkService::SendTouchEvent(double x, double y, RemoteCtrlTouchEventType type)
{
    if (!FinitePosition(x, y, "touch event")) {
        return kEventRefused;
    }
    EventStorage storage;
    ClearEvent(storage);
    RemoteCtrlEvent& event = storage.event;
    event.type = TOUCH_EVENT;
    event.touchEvent.subType = type;
    event.touchEvent.pointerCount = 1;
    event.touchEvent.pointerIds[0] = 0;
    event.touchEvent.touchX[0] = x;
    event.touchEvent.touchY[0] = y;
    return SendEvent(&event);
}

int NevraSinkService::SendKeyEvent(unsigned int qtKey, unsigned int qtKey2, unsigned int metaState,
                                   RemoteCtrlKeyEventType type, unsigned int nativeModifiers)
{
    EventStorage storage;
    ClearEvent(storage);
    RemoteCtrlEvent& event = storage.event;
    event.type = KEY_EVENT;
    event.keyEvent.subType = type;
    mCapsLock = (nativeModifiers & kNativeLockMask) != 0 ? 1 : 0;
    uint32_t meta = metaState;
    if (mCapsLock == 1 && qtKey >= kQtKeyA && qtKey <= kQtKeyZ) {
        meta |= kAndroidMetaShiftOn;
    }
    event.keyEvent.metaState = meta;
    bool known = mKeyCodeInfo.IsInAndoridKeyMap(qtKey) &&
                 (qtKey2 == 0 || mKeyCodeInfo.IsInAndoridKeyMap(qtKey2));
    if (known) {
        event.keyEvent.keyCode = static_cast<uint16_t>(mKeyCodeInfo.GetAndoridKeyMapValue(qtKey));
        event.keyEvent.keyCode2 =
            qtKey2 == 0 ? 0 : static_cast<uint16_t>(mKeyCodeInfo.GetAndoridKeyMapValue(qtKey2));
    } else {
        LOG_ERROR("keyCode is not in AndoridKeyMap, %s",
                  ErrorCode::ErrorInfo::Instance()
                      .GetErrorCodeInfo(ErrorCode::MiravoStatus::MIRAVO_EVENT_SEND_FAILED)
                      .c_str());
    }
    return SendEvent(&event);
}

int NevraSinkService::SendWheelEvent(double x, double y, RemoteCtrlWheelEventType type,
                                     int direction)
{
    if (!FinitePosition(x, y, "wheel event")) {
        return kEventRefused;
    }
    EventStorage storage;
    ClearEvent(storage);
    RemoteCtrlEvent& event = storage.event;
    event.type = WHEEL_EVENT;
    event.wheelEvent.subType = type;
    event.wheelEvent.wheelDirection = static_cast<uint8_t>(direction & 1);
    event.wheelEvent.wheelAmount = 1;
    event.wheelEvent.posX = x;
    event.wheelEvent.posY = y;
    return SendEvent(&event);
}

int NevraSinkService::SendVirtualKeyEvent(RemoteCtrlVirtualKeyEventType type)
{
    EventStorage storage;
    ClearEvent(storage);
    RemoteCtrlEvent& event = storage.event;
    event.type = VIRTUAL_KEY_EVENT;
    event.virtualKeyEvent.subType = type;
    return SendEvent(&event);
}

void NevraSinkService::SetCastStatus(CastStatus status)
{
    mCastStatus.store(status);
}

int NevraSinkService::GetCastStatus() const
{
    return mCastStatus.load();
}

int NevraSinkService::RequestKeyFrame()
{
    std::shared_lock<std::shared_mutex> lock(mServiceMutex);
    if (mMiravoSinkService == nullptr) {
        return NO_SINK_SERVICE;
    }
    return mMiravoSinkService->SendSinkTrigger(IDR_TRANSMIT);
}

}  // namespace Nevra
