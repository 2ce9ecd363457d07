/*
 * Puts a thin layer over one MiravoManager, which the constructor creates and the destructor
 * deletes. A traced operation opens an ApiTrace, does its work and returns through End, so the
 * tracing hooks see the same result as the caller. Connect prepares a device with its session key
 * before the manager gets it. DisconnectDevice also takes down the tracing and the environment
 * that the constructor set up.
 */
#include "miravosinkservice.h"

#include <new>

#include "dftmanager.h"
#include "miravomanager.h"
#include "projectiondevice.h"
#include "sinklog.h"

namespace {
// Brackets one service operation for the tracing hooks.
class ApiTrace {
public:
    explicit ApiTrace(const char* api) : mId(DftManager::GetInstance().DftQuenvGetId())
    {
        DftManager::GetInstance().DftQuenvBeginApi(mId, api);
    }
    // Hands the result back, so one return statement can close the trace and return. No destructor
    // does this, so each return path after the trace is opened has to call End.
    int End(int result)
    {
        DftManager::GetInstance().DftQuenvEndApi(mId, result);
        return result;
    }

private:
    int mId;
};
} // namespace

MiravoSinkService::MiravoSinkService(const char* name, LogFunctionGroup* logs)
    : mManager(new MiravoManager()), mName(name != nullptr ? name : "")
{
    MIRAVO_LOGD("MiravoSinkService construct");
    SetLogFunction(logs);
    InitQuolmEnv();
    DftManager::GetInstance().InitQuenvEnv();
}

MiravoSinkService::~MiravoSinkService()
{
    MIRAVO_LOGD("MiravoSinkService destruct");
    delete mManager;
    mManager = nullptr;
}

// A null listener unregisters: all four callbacks are then passed to the manager as null.
int MiravoSinkService::RegisterListener(IMiravoListener* listener)
{
    mListener = listener;
    if (listener != nullptr) {
        MIRAVO_LOGD("registerListener  all  ");
        mManager->RegVideoDataCallbackFun(listener->videoDataCallback);
        mManager->SetRemoteCtrlEventProcessor(listener->remoteCtrlEventProcessor);
        mManager->RegVideoConfigCallbackFun(listener->videoConfigCallback);
        mManager->RegOnEventCallbackFunction(listener->onEventCallback);
    } else {
        MIRAVO_LOGD("registerListener  all null ");
        mManager->RegVideoDataCallbackFun(nullptr);
        mManager->SetRemoteCtrlEventProcessor(nullptr);
        mManager->RegVideoConfigCallbackFun(nullptr);
        mManager->RegOnEventCallbackFunction(nullptr);
    }
    return 0;
}

int MiravoSinkService::Connect(const char* localIp, const char* remoteIp, int remotePort,
                               const unsigned char* sessionKey)
{
    ApiTrace trace("Connect");
    if (localIp == nullptr || remoteIp == nullptr) {
        MIRAVO_LOGE(" input is illegal.");
        return trace.End(-1);
    }
    MIRAVO_LOGW("connect");
    // The device belongs to this method until ConnectDevice returns 1, so the two failure paths
    // after its creation delete it. After success it is left to the manager.
    ProjectionDevice* device = new (std::nothrow)
        ProjectionDevice("MIRAVO_CAR", mName.c_str(), ProjectionDevice::DEVICE_TYPE_CAR, localIp, remoteIp,
                         static_cast<unsigned>(remotePort));
    if (device == nullptr) {
        DftManager::GetInstance().UploadSorvekConnFaultEvent(3, 7, 0);
        return trace.End(-1);
    }
    DftManager::GetInstance().UpdateDeviceInfo(device);
    // A null key fails here, before the manager starts to connect.
    if (!device->SetSessionKey(sessionKey)) {
        delete device;
        return trace.End(-1);
    }
    // Just 1 means success; 0 and negative results both reach the caller as -1.
    if (mManager->ConnectDevice(device) != 1) {
        delete device;
        return trace.End(-1);
    }
    return trace.End(0);
}

int MiravoSinkService::Play()
{
    ApiTrace trace("Play");
    MIRAVO_LOGW("play");
    return trace.End(mManager->Play());
}

int MiravoSinkService::Pause()
{
    ApiTrace trace("Pause");
    MIRAVO_LOGW("Pause");
    return trace.End(mManager->Pause());
}

int MiravoSinkService::DisconnectDevice()
{
    ApiTrace trace("DisconnectDevice");
    MIRAVO_LOGW("DisconnectDevice");
    // The trace is closed before DeInit, because End still goes through DftManager. The result is
    // kept so that the cleanup below runs whether or not the disconnect worked.
    int ret = trace.End(mManager->DisconnectDevice());
    DftManager::GetInstance().DeInit();
    DeInitQuolmEnv();
    return ret;
}

// Input events are sent without an ApiTrace, so they leave no begin and end pair in the tracing.
int MiravoSinkService::SendRemoteCtrlEvent(RemoteCtrlEvent* event)
{
    if (event == nullptr) {
        MIRAVO_LOGE("sendRemoteCtrlEvent VelRemoteCtrlEvent is nullptr");
        return -1;
    }
    return mManager->SendRemoteCtrlEvent(event);
}

int MiravoSinkService::SendSinkTrigger(SinkTrigger trigger)
{
    ApiTrace trace("SendSinkTrigger");
    MIRAVO_LOGW("SendSinkTrigger");
    return trace.End(mManager->SendSinkTrigger(trigger));
}

int MiravoSinkService::SetDeviceCapability(VelDeviceCapability* capability)
{
    ApiTrace trace("SetDeviceCapability");
    if (capability == nullptr) {
        MIRAVO_LOGE("setDeviceCapability VelsetDeviceCapability is nullptr");
        return trace.End(-1);
    }
    return trace.End(mManager->SetDeviceCapbility(capability));
}
