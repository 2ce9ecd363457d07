#ifndef MIRAVO_RTSPLISTENER_H
#define MIRAVO_RTSPLISTENER_H

#include <mutex>

#include "irtsplistener.h"
#include "mediamanager.h"
#include "sinkstruct.h"

class MessageSender;
class ISetupVtpServer;

// Turns the dialogue's notices into manager messages.
class RtspListener : public IRtspListener {
public:
    explicit RtspListener(MessageSender* sender);
    ~RtspListener() override = default;

    void OnSetup(int streamPort, int uibcPort, SinkStruct* negotiated) override;
    void OnPlay() override;
    void OnPause() override;
    void OnError(int code) override;
    void StartMediaVtp() override;

    MediaManager::MediaFormats GetMediaFormats();
    // The phone's choices of the last SETUP, taken on the manager's thread.
    SinkStruct GetNegotiated();

private:
    MessageSender* mSender;
    ISetupVtpServer* mSetupVtpServer = nullptr;
    std::mutex mLock;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mFps = 0;
    SinkStruct mNegotiated;
};

#endif
