/*
 * Turns a worker's error into a disconnect request for the manager, noting the reason first when
 * the source is known.
 */
#include "miravosinklistener.h"

#include "dftmanager.h"
#include "messagesender.h"
#include "miravomanager.h"
#include "sinklog.h"

MiravoSinkListener::MiravoSinkListener(MessageSender* sender) : mSender(sender) {}

void MiravoSinkListener::Init(SendEventId id)
{
    mSource = id;
}

void MiravoSinkListener::OnError(int code)
{
    const char* source = "unkown";
    if (mSource == SEND_EVENT_MEDIA_MANAGER) {
        source = "media manager";
        DftManager::GetInstance().UpdateSorvekDiscReason(0, code);
    } else if (mSource == SEND_EVENT_REMOTE_CONTROLLER) {
        source = "remote contoller";
        DftManager::GetInstance().UpdateSorvekDiscReason(2, code);
    }
    MIRAVO_LOGE("MiravoManager MiravoManager OnError from %s: %d", source, code);
    // Only queued, so the failing worker isn't stopped from inside its own call; the
    // MSG_DISCONNECT step does that.
    mSender->SendMessages(MiravoManager::MSG_DISCONNECT, code, 0);
}
