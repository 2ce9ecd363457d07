/*
 * Declares the service object that owns one MiravoManager from its constructor to its destructor.
 * Copying is disabled because two copies would delete the same manager.
 */
#ifndef MIRAVO_MIRAVOSINKSERVICE_H
#define MIRAVO_MIRAVOSINKSERVICE_H

#include <string>

#include "imiravoservice.h"

class MiravoManager;

// The only implementation of IMiravoService: forwards to its manager.
class MiravoSinkService : public IMiravoService {
public:
    MiravoSinkService(const char* name, LogFunctionGroup* logs);
    ~MiravoSinkService() override;
    MiravoSinkService(const MiravoSinkService&) = delete;
    MiravoSinkService& operator=(const MiravoSinkService&) = delete;

    int RegisterListener(IMiravoListener* listener) override;
    int Connect(const char* localIp, const char* remoteIp, int remotePort,
                const unsigned char* sessionKey) override;
    int Play() override;
    int Pause() override;
    int DisconnectDevice() override;
    int SendRemoteCtrlEvent(RemoteCtrlEvent* event) override;
    int SendSinkTrigger(SinkTrigger trigger) override;
    int SetDeviceCapability(VelDeviceCapability* capability) override;

private:
    MiravoManager* mManager;
    // Borrowed from the caller; the destructor does not delete it.
    IMiravoListener* mListener = nullptr;
    // Own copy of the constructor's name, passed to each new device as its id.
    std::string mName;
};

#endif
