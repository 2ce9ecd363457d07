#include "miravosinkservice.h"

#include "sinklog.h"

// Placeholder until the session manager lands: every operation refuses.
MiravoSinkService::MiravoSinkService(const char* name, LogFunctionGroup* logs)
    : mManager(nullptr), mName(name != nullptr ? name : "")
{
    MIRAVO_LOGD("MiravoSinkService construct");
    SetLogFunction(logs);
    InitQuolmEnv();
}

MiravoSinkService::~MiravoSinkService()
{
    MIRAVO_LOGD("MiravoSinkService destruct");
}

int MiravoSinkService::RegisterListener(IMiravoListener* listener)
{
    mListener = listener;
    return 0;
}

int MiravoSinkService::Connect(const char*, const char*, int, const unsigned char*) { return -1; }
int MiravoSinkService::Play() { return 0; }
int MiravoSinkService::Pause() { return 0; }
int MiravoSinkService::DisconnectDevice() { return 0; }
int MiravoSinkService::SendRemoteCtrlEvent(RemoteCtrlEvent*) { return -1; }
int MiravoSinkService::SendSinkTrigger(SinkTrigger) { return 0; }
int MiravoSinkService::SetDeviceCapability(VelDeviceCapability*) { return -1; }
