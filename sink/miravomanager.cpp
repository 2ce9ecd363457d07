/*
 * Runs one cast session at a time as a state machine driven by queued messages. ConnectDevice
 * claims the manager and queues the start; the setup reply then brings up media and remote
 * control, and the session passes through PAUSED into CASTING. Workers report back through
 * SendMessages, whose session stamp lets HandleMessage drop reports of an ended session. After the
 * claim, state changes go through SendStateChanged, which also destroys the device and calls the
 * event callback. mSessionLock keeps the session steps apart, while the other locks guard state,
 * device and callbacks.
 */
#include "miravomanager.h"

#include <cstring>
#include <new>
#include <vector>

#include "dftmanager.h"
#include "mediamanagertcp.h"
#include "miravosinklistener.h"
#include "projectiondevice.h"
#include "remotecontroller.h"
#include "rtsplistener.h"
#include "sinkcontroller.h"
#include "sinklog.h"

MiravoManager::MiravoManager()
{
    MIRAVO_LOGD("MiravoManager MiravoManager begin");
    Init();
    mSinkRecord = SinkStruct();
}

// Goes down in order of dependence: the message thread, then the workers, then the listeners those
// workers were given, so no worker is left holding a deleted listener. mSessionLock isn't held
// across StopThread, because a message step still in progress needs that lock.
MiravoManager::~MiravoManager()
{
    MIRAVO_LOGD("MiravoManager ~MiravoManager deconstruct %d,%d,%d",
                mMediaManager != nullptr ? mMediaManager->IsTerminted() : 1,
                mRemoteController != nullptr ? mRemoteController->IsTerminted() : 1,
                mRtspCtl != nullptr ? mRtspCtl->IsTerminted() : 1);
    // Nothing may run on the message thread while the workers go away.
    StopThread();
    {
        std::lock_guard<std::mutex> lock(mSessionLock);
        StopWorkers();
    }
    mSinkRecord = SinkStruct();
    delete mRtspCtl;
    mRtspCtl = nullptr;
    delete mRtspListener;
    mRtspListener = nullptr;
    delete mMediaManager;
    mMediaManager = nullptr;
    delete mRemoteController;
    mRemoteController = nullptr;
    delete mMediaListener;
    mMediaListener = nullptr;
    delete mRemoteListener;
    mRemoteListener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        mEventCallback = nullptr;
        mVideoConfigCallback = nullptr;
        mVideoDataCallback = nullptr;
    }
    DestroyDevice();
    MIRAVO_LOGD("MiravoManager ~MiravoManager finish");
}

// A failure leaves the pointers of the failed stage null and ends the build. The manager still
// exists then, but ConnectDevice refuses every device. The listeners come first because the media
// and remote workers take theirs in the constructor.
void MiravoManager::Init()
{
    MIRAVO_LOGD("MiravoManager init");
    mRtspListener = new (std::nothrow) RtspListener(this);
    if (mRtspListener == nullptr) {
        MIRAVO_LOGE("MiravoManager Error: malloc mRTSPListener error");
        return;
    }
    mRtspCtl = new (std::nothrow) SinkController();
    if (mRtspCtl == nullptr || mRtspCtl->Init() != 0) {
        MIRAVO_LOGE("MiravoManager Error: malloc mRtspCtl error");
        delete mRtspCtl;
        mRtspCtl = nullptr;
        delete mRtspListener;
        mRtspListener = nullptr;
        return;
    }
    mMediaListener = new (std::nothrow) MiravoSinkListener(this);
    mRemoteListener = new (std::nothrow) MiravoSinkListener(this);
    if (mMediaListener == nullptr || mRemoteListener == nullptr) {
        MIRAVO_LOGE("MiravoManager Error: malloc mMiravoSinkListener error");
        delete mMediaListener;
        mMediaListener = nullptr;
        delete mRemoteListener;
        mRemoteListener = nullptr;
        return;
    }
    mMediaManager = new (std::nothrow) MediaManagerTcp(mMediaListener);
    mRemoteController = new (std::nothrow) RemoteController(mRemoteListener);
    if (mMediaManager == nullptr || mRemoteController == nullptr) {
        MIRAVO_LOGE("MiravoManager Error: malloc mediaManager or remoteController error");
        delete mMediaManager;
        mMediaManager = nullptr;
        delete mRemoteController;
        mRemoteController = nullptr;
    }
}

void MiravoManager::SendMessages(int what, int param1, int param2)
{
    Message message(what, param1, param2);
    // Stamped when sent, not when handled: a report sent in session 1 keeps that number, and once
    // ConnectDevice has raised mSession to 2, HandleMessage drops it.
    message.session = mSession.load();
    SendMessage(message);
}

void MiravoManager::StartMediaVtpServer()
{
    // Keeps DestroyDevice from deleting the device between the null check and the use of its
    // address.
    std::lock_guard<std::mutex> lock(mDeviceLock);
    if (mMediaManager != nullptr && mDevice != nullptr) {
        mMediaManager->StartVtpServer(mDevice->GetLocalIp());
    }
}

void MiravoManager::DestroyDevice()
{
    std::lock_guard<std::mutex> lock(mDeviceLock);
    delete mDevice;   // wipes the session key
    mDevice = nullptr;
}

// A return of 1 means the session was accepted, not that it is up; progress follows as events.
// With 1 the manager owns the device and deletes it at disconnect. With 0 the pointer isn't stored
// and stays the caller's.
int MiravoManager::ConnectDevice(ProjectionDevice* device)
{
    if (device == nullptr) {
        MIRAVO_LOGE("MiravoManager connect device is nullptr");
        return 0;
    }
    int ret = 0;
    {
        // Check and claim share one lock, so of two callers racing here the second finds
        // NEGOTIATING and is refused.
        std::lock_guard<std::mutex> stateLock(mStateLock);
        int state = mState;
        if (state != STATE_DISCONNECTED || mRtspCtl == nullptr || mMediaManager == nullptr ||
            mRemoteController == nullptr) {
            MIRAVO_LOGE("MiravoManager connect device fail, state is %d", state);
            DftManager::GetInstance().UploadSorvekConnFaultEvent(3, 23, state);
        } else {
            {
                std::lock_guard<std::mutex> lock(mDeviceLock);
                mDevice = device;
            }
            mState = STATE_NEGOTIATING;
            ++mSession;
            ret = 1;
        }
    }
    if (ret == 1) {
        SendEmptyMessage(MSG_START_SESSION);
    }
    MIRAVO_LOGW("MiravoManager connect device ret is %d", ret);
    return ret;
}

// Only queues the request and takes no session lock, so HandleMessage can call it at the end of
// setup while holding mSessionLock. CASTING follows when MSG_PLAY is handled.
int MiravoManager::Play()
{
    if (mDevice == nullptr) {
        MIRAVO_LOGD("MiravoManager play device is nullptr");
        return 0;
    }
    int ret = 0;
    if (mState == STATE_PAUSED) {
        SendEmptyMessage(MSG_PLAY);
        ret = 1;
    }
    MIRAVO_LOGW("MiravoManager device start play %s, state: %d", ret == 1 ? "ok" : "not ok", mState.load());
    return ret;
}

int MiravoManager::Pause()
{
    if (mDevice == nullptr) {
        MIRAVO_LOGD("MiravoManager pause device is nullptr");
        return 0;
    }
    int ret = 0;
    // The MSG_PAUSE step tests the state again, since it may have changed by the time the message
    // is handled.
    if (mState == STATE_CASTING) {
        SendEmptyMessage(MSG_PAUSE);
        ret = 1;
    }
    MIRAVO_LOGW("MiravoManager pause device ret is %d", ret);
    return ret;
}

void MiravoManager::HandleMessage(Message& message)
{
    // Held for the whole step, so DisconnectDevice waits for it to end and can't delete the device
    // in the middle.
    std::lock_guard<std::mutex> sessionLock(mSessionLock);
    MIRAVO_LOGW("MiravoManager handle message %d mState %d", message.what, mState.load());
    const bool fromWorkers = message.what == MSG_SETUP_DONE || message.what == MSG_PLAY_DONE ||
                             message.what == MSG_PAUSE_DONE || message.what == MSG_DISCONNECT;
    // Only worker reports are compared with the current session. START_SESSION, PLAY and PAUSE
    // rely on the device and state checks in their own cases.
    if (fromWorkers && message.session != mSession.load()) {
        MIRAVO_LOGW("MiravoManager message %d of an ended session ignored", message.what);
        return;
    }
    switch (message.what) {
        case MSG_START_SESSION: {
            // DisconnectDevice may have run after ConnectDevice queued this message. It has
            // destroyed the device then, and the start is dropped.
            if (mDevice == nullptr) {
                MIRAVO_LOGE("MiravoManager m_pProjectionDevice is nullptr!!");
                return;
            }
            // Each session starts from a fresh offer.
            mSinkRecord = SinkStruct();
            mSinkRecord.version = 1.0;
            mSinkRecord.vtpSupported = false;
            {
                std::lock_guard<std::mutex> lock(mDeviceLock);
                mSinkRecord.capability = mCapability;
            }
            mSinkRecord.sinkDeviceType = mDevice->GetDeviceType();
            mRemoteController->GetRemoteControllerCapability(mSinkRecord);
            mRtspCtl->SetParam(mSinkRecord);
            SendStateChanged(STATE_STARTING);
            // A setup reply arriving during this call has to wait for mSessionLock, so it is
            // handled after the return to NEGOTIATING below. In STARTING it would be ignored.
            int ret = mRtspCtl->StartCtl(mDevice->GetRemoteIp(), static_cast<int>(mDevice->GetRemotePort()),
                                         mRtspListener, mDevice->GetSessionKey());
            if (ret != 0) {
                mRtspCtl->Teardown();
                // The old state is STARTING here, so SendStateChanged uploads the disconnect
                // event; a failed media setup, which leaves NEGOTIATING, doesn't.
                SendStateChanged(STATE_DISCONNECTED);
            } else {
                SendStateChanged(STATE_NEGOTIATING);
            }
            break;
        }
        case MSG_SETUP_DONE: {
            MIRAVO_LOGW("MiravoManager neged AlgID %d, fps is %d, vtp support is %s",
                        static_cast<int>(mSinkRecord.algId), mSinkRecord.capability.fps,
                        mSinkRecord.vtpSupported ? "yes" : "no");
            if (mDevice == nullptr || mRtspListener == nullptr) {
                MIRAVO_LOGE("MiravoManager m_pProjectionDevice is nullptr!!");
                return;
            }
            // Only the session that awaits its SETUP reply takes one.
            if (mState != STATE_NEGOTIATING) {
                MIRAVO_LOGE("MiravoManager setup reply in state %d ignored", mState.load());
                return;
            }
            // Replaces the offer made at session start with the agreed values, which the media
            // setup and the remote controller take below.
            mSinkRecord = mRtspListener->GetNegotiated();
            int ok = mMediaManager->Setup(mDevice->GetRemoteIp(), static_cast<unsigned>(message.param1),
                                          mRtspListener->GetMediaFormats(), mDevice->GetSessionKey(),
                                          mSinkRecord.algId);
            // Setup reports failure as 0, unlike StartCtl, where 0 is success.
            if (ok == 0) {
                mRtspCtl->Teardown();
                mMediaManager->Stop();
                SendStateChanged(STATE_DISCONNECTED);
                return;
            }
            mRemoteController->ConnectToServer(mDevice->GetLocalIp(), mDevice->GetRemoteIp(),
                                               static_cast<unsigned>(message.param2), mDevice->GetSessionKey(),
                                               mSinkRecord);
            // PAUSED has to come first, because Play accepts no other state. The listener
            // therefore gets 4004 from setup, then 4003 once the queued MSG_PLAY is handled.
            SendStateChanged(STATE_PAUSED);
            Play();
            break;
        }
        case MSG_PLAY:
            if (mState == STATE_PAUSED) {
                mRtspCtl->Play();
                mMediaManager->Start();
                mRemoteController->Play();
                SendStateChanged(STATE_CASTING);
            }
            break;
        case MSG_PAUSE:
            if (mState == STATE_CASTING) {
                mRtspCtl->Pause();
                mMediaManager->Pause();
                mRemoteController->Pause();
                SendStateChanged(STATE_PAUSED);
            }
            break;
        case MSG_PLAY_DONE:
            // Starts the workers as MSG_PLAY does, but without another mRtspCtl->Play(). If
            // MSG_PLAY has already set CASTING, this check fails and nothing is started twice.
            if (mState == STATE_PAUSED) {
                mMediaManager->Start();
                mRemoteController->Play();
                SendStateChanged(STATE_CASTING);
            }
            break;
        case MSG_PAUSE_DONE:
            if (mState == STATE_CASTING) {
                mMediaManager->Pause();
                mRemoteController->Pause();
                SendStateChanged(STATE_PAUSED);
            }
            break;
        case MSG_DISCONNECT:
            // The workers stop before the state changes, since StopWorkers reads the old state. A
            // repeated disconnect finds DISCONNECTED and skips the stop, and SendStateChanged
            // returns without a second 4002.
            if (IsConnected() || mState == STATE_NEGOTIATING || mState == STATE_STARTING) {
                StopWorkers();
            }
            SendStateChanged(STATE_DISCONNECTED);
            break;
        default:
            break;
    }
}

// Callers hold mSessionLock. A session in PAUSED or CASTING ends with Teardown, an earlier one
// with CloseSession. The null checks matter to the destructor, which comes here even after a
// failed Init.
void MiravoManager::StopWorkers()
{
    if (mRtspCtl != nullptr) {
        if (IsConnected()) {
            mRtspCtl->Teardown();
        } else {
            mRtspCtl->CloseSession();
        }
    }
    if (mMediaManager != nullptr) {
        mMediaManager->Stop();
    }
    if (mRemoteController != nullptr) {
        mRemoteController->TearDown();
    }
}

// Stores the new state, then raises its event. Setting the current state again does nothing, and
// STARTING and NEGOTIATING are stored without an event.
void MiravoManager::SendStateChanged(int newState)
{
    int old = mState;
    MIRAVO_LOGD("MiravoManager new state is %d , old state is %d", newState, old);
    if (newState == old) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mStateLock);
        // A drop to DISCONNECTED is uploaded unless it comes from NEGOTIATING: 4 to 0 uploads the
        // event, 1 to 0 only stores the state.
        if (newState != STATE_DISCONNECTED || old == STATE_NEGOTIATING) {
            mState = newState;
        } else {
            DftManager& dft = DftManager::GetInstance();
            dft.RecoverTraceId(1);
            dft.UploadSorvekAbDisconnectEvent();
            dft.ClearTraceId();
            mState = newState;
        }
    }
    DftManager::GetInstance().UpdateSorvekState(newState);
    int eventId = 0;
    const char* text = nullptr;
    switch (newState) {
        case STATE_DISCONNECTED:
            // The device and its key are gone before the listener hears of the disconnect.
            DestroyDevice();
            eventId = 4002;
            text = "Device Disconnect";
            break;
        case STATE_CONNECTED:
            eventId = 4001;
            text = "Device Connect Success";
            break;
        case STATE_CASTING:
            eventId = 4003;
            text = "Device Is Casting";
            break;
        case STATE_PAUSED:
            eventId = 4004;
            text = "Device Pause";
            break;
        default:
            return;
    }
    // Held while the callback runs, so once RegOnEventCallbackFunction(nullptr) has returned, no
    // event raised here is still inside the old callback.
    std::lock_guard<std::mutex> lock(mCallbackLock);
    if (mEventCallback != nullptr) {
        MIRAVO_LOGD("MiravoManager CHANGESTATE->event_id=[%d],Message:[%s]", eventId, text);
        // The callback takes a writable char*, so it gets a copy, which is freed on return and
        // must not be kept. The length leaves out the terminator: for "Device Pause" it is 12,
        // while the buffer holds 13 bytes.
        std::vector<char> message(text, text + std::strlen(text) + 1);
        mEventCallback(eventId, static_cast<unsigned>(std::strlen(text)), message.data());
    } else {
        MIRAVO_LOGD("MiravoManager CHANGESTATE callback is null!");
    }
    MIRAVO_LOGD("MiravoManager CHANGESTATE end.");
}

void MiravoManager::HandleDisconnect()
{
    MIRAVO_LOGD("MiravoManager HandleDisconnect");
    StopWorkers();
    SendStateChanged(STATE_DISCONNECTED);
}

// Does its work on the caller's thread: when it returns 1, the workers have been told to stop and
// the device is deleted. The callbacks stay cleared, so the caller has to register them again to
// hear of the next session.
int MiravoManager::DisconnectDevice()
{
    std::lock_guard<std::mutex> sessionLock(mSessionLock);
    if (mDevice == nullptr) {
        MIRAVO_LOGW("MiravoManager disconnect device is nullptr");
        return 0;
    }
    // Recorded before HandleDisconnect, which can upload the disconnect event.
    DftManager::GetInstance().UpdateSorvekDiscReason(4, 7);
    int state = mState;
    MIRAVO_LOGW("MiravoManager disconnect Device, state is %d", state);
    int ret = 0;
    if (IsConnected() || state == STATE_NEGOTIATING || state == STATE_STARTING) {
        // The caller's own disconnect raises no event: silence the listener first.
        RegVideoDataCallbackFun(nullptr);
        SetRemoteCtrlEventProcessor(nullptr);
        RegVideoConfigCallbackFun(nullptr);
        RegOnEventCallbackFunction(nullptr);
        HandleDisconnect();
        ret = 1;
    }
    MIRAVO_LOGW("MiravoManager disconnect device ret is %d", ret);
    return ret;
}

bool MiravoManager::IsConnected()
{
    // mStateLock isn't recursive, so this must not be called by code that already holds it.
    std::lock_guard<std::mutex> lock(mStateLock);
    return mState == STATE_CASTING || mState == STATE_PAUSED;
}

// The result is both the buffer size and the limit passed to ConstructRemoteCtrlPacket.
int MiravoManager::GetMaxInputLength(uint32_t type)
{
    if (type == INPUT_EVENT) {
        return 489;
    }
    if (type == MESSAGE_EVENT) {
        return 491;
    }
    return 65;
}

// Returns 0 for success and -1 for failure, whereas Play, Pause and SendSinkTrigger return 1 and
// 0.
int MiravoManager::SendRemoteCtrlEvent(RemoteCtrlEvent* event)
{
    if (event == nullptr) {
        MIRAVO_LOGE("MiravoManager sendRemoteCtrlEvent VelRemoteCtrlEvent is null");
        return -1;
    }
    if (!IsConnected() || mRemoteController == nullptr) {
        MIRAVO_LOGE("MiravoManager state not connected");
        return -1;
    }
    int size = GetMaxInputLength(event->type);
    std::vector<unsigned char> buffer(static_cast<size_t>(size), 0);
    int length = mRemoteController->ConstructRemoteCtrlPacket(event, buffer.data(), static_cast<unsigned short>(size));
    // Zero and negative results are caught here too, so a packet that wasn't built is not sent.
    if (length < 11 || length > 496) {
        MIRAVO_LOGE("MiravoManager remoteController ConstructRemoteCtrlPacke packetLength Error");
        return -1;
    }
    // SendPacket reports failure as 0.
    if (mRemoteController->SendPacket(buffer.data(), length) == 0) {
        MIRAVO_LOGE("MiravoManager sendRemoteCtrlEvent error");
        return -1;
    }
    return 0;
}

// Takes only IDR_TRANSMIT, and only while casting; otherwise it returns 0 and the RTSP controller
// isn't called.
int MiravoManager::SendSinkTrigger(SinkTrigger trigger)
{
    if (trigger == IDR_TRANSMIT && mState == STATE_CASTING && mRtspCtl != nullptr) {
        MIRAVO_LOGW("MiravoManager send sink trigger %d", static_cast<int>(trigger));
        mRtspCtl->SendSinkTrigger(trigger);
        return 1;
    }
    MIRAVO_LOGW("MiravoManager fail to send sink trigger %d in error state %d.", static_cast<int>(trigger),
                mState.load());
    return 0;
}

// A bitrate of 0 skips the fixed range but still has to lie between vbrMin and vbrMax. So 0 with
// limits 0 and 0 passes, 0 with a vbrMin of 500000 fails, and 400000 fails whatever the limits
// are.
int MiravoManager::CheckBitrateCapbility(int bitrate, int vbrMin, int vbrMax)
{
    if (bitrate != 0 && (bitrate < 500000 || bitrate > 20000000)) {
        MIRAVO_LOGE("MiravoManager CheckBitrateCapbility bitrate %d failed.", bitrate);
        return -1;
    }
    if (bitrate < vbrMin || bitrate > vbrMax) {
        MIRAVO_LOGE("MiravoManager CheckBitrateCapbility failed");
        return -1;
    }
    MIRAVO_LOGW("MiravoManager CheckBitrateCapbility bitrate %d min %d max %d ok.", bitrate, vbrMin, vbrMax);
    return 0;
}

// Needs a non-null pointer, which SetDeviceCapbility checks first. A 0 passes the fps, gop and dpi
// checks without regard to their ranges, and gop also accepts -1. For example, fps 0 and 20 pass,
// while 19 and 61 fail.
int MiravoManager::CheckDeviceCapbility(const VelDeviceCapability* c)
{
    if (c->width < 0 || c->height < 0) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility w %d h %d failed.", c->width, c->height);
        return -1;
    }
    if (c->fps != 0 && (c->fps < 20 || c->fps > 60)) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility fps %d failed.", c->fps);
        return -1;
    }
    if (c->gop != 0 && c->gop != -1 && (c->gop < 30 || c->gop > 600)) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility gop %d failed.", c->gop);
        return -1;
    }
    if (CheckBitrateCapbility(c->bitrate, c->vbrMin, c->vbrMax) != 0) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility bitrate min %d max %d default %d failed.", c->vbrMin,
                    c->vbrMax, c->bitrate);
        return -1;
    }
    if (c->dpi != 0 && (c->dpi < 120 || c->dpi > 640)) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility dpi %d failed.", c->dpi);
        return -1;
    }
    MIRAVO_LOGD("MiravoManager Check device capbility success.");
    return 0;
}

int MiravoManager::SetDeviceCapbility(VelDeviceCapability* c)
{
    if (c == nullptr) {
        return -1;
    }
    if (CheckDeviceCapbility(c) != 0) {
        MIRAVO_LOGE("MiravoManager CheckDeviceCapbility capbility %d failed.", -1);
        return -1;
    }
    // MSG_START_SESSION copies mCapability under the same lock, so it can't read a half-written
    // record. A change made during a session takes effect with the next one.
    std::lock_guard<std::mutex> lock(mDeviceLock);
    mCapability = *c;
    mCapability.reserved1 = 0;
    mCapability.reserved2 = 0;
    MIRAVO_LOGW("MiravoManager codecs %d; fps %d; gop %d; bitrate %d; vbr-min %d; vbr-max %d; dpi %d; scr-w %d;"
                "scr-h %d;width %d;height %d",
                c->codecs, c->fps, c->gop, c->bitrate, c->vbrMin, c->vbrMax, c->dpi, c->screenWidth, c->screenHeight,
                c->width, c->height);
    return 0;
}

// The manager keeps the callback for its own state events and hands it to the media manager as
// well. That call comes after mCallbackLock is released, so the lock isn't held while inside the
// media manager. Null unregisters both.
void MiravoManager::RegOnEventCallbackFunction(EventCallback fn)
{
    MIRAVO_LOGW("MiravoManager register onEvent callback function.");
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        mEventCallback = fn;
    }
    if (mMediaManager != nullptr) {
        mMediaManager->RegOnEventCallbackFun(fn);
    }
}

void MiravoManager::RegVideoConfigCallbackFun(VideoConfigCallback fn)
{
    MIRAVO_LOGW("MiravoManager register video config callback function.");
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        mVideoConfigCallback = fn;
    }
    if (mMediaManager != nullptr) {
        mMediaManager->RegVideoConfigCallbackFun(fn);
    }
}

void MiravoManager::RegVideoDataCallbackFun(VideoDataCallback fn)
{
    MIRAVO_LOGW("MiravoManager register video data callback function.");
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        mVideoDataCallback = fn;
    }
    if (mMediaManager != nullptr) {
        mMediaManager->RegVideoDataCallbackFun(fn);
    }
}

// The processor isn't kept here, so without a RemoteController the registration has no effect.
void MiravoManager::SetRemoteCtrlEventProcessor(RemoteCtrlProcessor fn)
{
    if (mRemoteController != nullptr) {
        mRemoteController->SetRemoteCtrlEventProcessor(fn);
    }
    MIRAVO_LOGD("MiravoManager register remote control event processor.");
}
