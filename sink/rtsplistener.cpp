/*
 * Hands what the control dialogue reports on to the manager as messages. OnSetup first stores the
 * negotiated record under a lock and then sends its message; GetNegotiated and GetMediaFormats let
 * another thread fetch copies of those values afterwards.
 */
#include "rtsplistener.h"

#include "dftmanager.h"
#include "messagesender.h"
#include "miravomanager.h"
#include "sinklog.h"

RtspListener::RtspListener(MessageSender* sender) : mSender(sender) {}

void RtspListener::OnSetup(int streamPort, int uibcPort, SinkStruct* negotiated)
{
    if (negotiated == nullptr) {
        return;
    }
    {
        // This scope ends before the message is sent, so the lock is held for the copies alone and
        // the new values are in place when MSG_SETUP_DONE reaches the manager.
        std::lock_guard<std::mutex> lock(mLock);
        mNegotiated = *negotiated;
        mFps = static_cast<uint32_t>(negotiated->capability.fps);
        mWidth = static_cast<uint32_t>(negotiated->capability.width);
        mHeight = static_cast<uint32_t>(negotiated->capability.height);
    }
    MIRAVO_LOGD("MiravoManager OnSetup device from rtsp, AlgId %d, fps is %d\r\n.",
                static_cast<int>(negotiated->algId), negotiated->capability.fps);
    mSender->SendMessages(MiravoManager::MSG_SETUP_DONE, streamPort, uibcPort);
}

void RtspListener::OnPlay()
{
    MIRAVO_LOGD("MiravoManager OnPlay called by rtsp");
    mSender->SendMessages(MiravoManager::MSG_PLAY_DONE, 0, 0);
}

void RtspListener::OnPause()
{
    MIRAVO_LOGD("MiravoManager OnPause called by rtsp");
    mSender->SendMessages(MiravoManager::MSG_PAUSE_DONE, 0, 0);
}

void RtspListener::OnError(int code)
{
    MIRAVO_LOGE("MiravoManager OnError from rtsp %d", code);
    DftManager::GetInstance().UpdateSorvekDiscReason(3, code);
    mSender->SendMessages(MiravoManager::MSG_DISCONNECT, code, 0);
}

void RtspListener::StartMediaVtp()
{
    MIRAVO_LOGD("MiravoManager StartMediaVtp from Manger");
    if (mSetupVtpServer != nullptr) {
        mSetupVtpServer->StartMediaVtpServer();
    }
}

// Reads all three under one lock, so width, height and fps belong to the same SETUP; before the
// first one they are 0.
MediaManager::MediaFormats RtspListener::GetMediaFormats()
{
    std::lock_guard<std::mutex> lock(mLock);
    return MediaManager::MediaFormats{mWidth, mHeight, mFps};
}

SinkStruct RtspListener::GetNegotiated()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNegotiated;
}
