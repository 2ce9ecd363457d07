/*
 * Handles what the sink library reports during a cast: events, video frames and remote control
 * messages. Static callbacks pass events and frames to the singleton instance, which holds the
 * cast's state. Frames go through a rotation gate to the decoder, and the first one let through
 * sends HOME and marks the cast connected. A casting event arms a watchdog thread that asks for a
 * key frame if no frame has passed in time. ConnectCast resets all this for a new cast; separate
 * mutexes guard the gate, the callbacks and the watchdog.
 */
#include "castsink/nevmiravoplayer.h"

#include <chrono>

#include "castsink/castsinkservice.h"
#include "errorcode.h"
#include "singleton.h"
#include "videodecoder/videodecoder.h"

#define LOG_TAG "CAST_SINK"
#include "logger.h"
// The listener is part of the sink adapter's unit; its lines carry the adapter's source name.
#undef NEVRA_LOG_SOURCE
#define NEVRA_LOG_SOURCE "castsinkservice.cpp"

namespace Nevra {

// NevraSinkService::Start registers an instance of its own with the sink. Its pointers lead to
// static functions that use the singleton, so deleting the registered object in Stop does not lose
// the cast's state.
NevMiravoPlayer::NevMiravoPlayer()
{
    onEventCallback = &NevMiravoPlayer::OnEventCb;
    videoConfigCallback = &NevMiravoPlayer::ConfigVideoParametersCb;
    videoDataCallback = &NevMiravoPlayer::GetVideoDataCallbackCb;
    remoteCtrlEventProcessor = &NevMiravoPlayer::RemoteCtrlEventProcessCb;
}

NevMiravoPlayer::~NevMiravoPlayer()
{
    LOG_INFO("NevMiravoPlayer Server End");
    StopWatchdog();
}

// The thread is moved out under the lock but joined after it, because it needs mDetectMutex to
// leave its wait; joining inside would deadlock. The exit flag stays set, so a watchdog armed
// later ends at once.
void NevMiravoPlayer::StopWatchdog()
{
    std::unique_ptr<std::thread> watchdog;
    {
        std::lock_guard<std::mutex> lock(mDetectMutex);
        mDetectExit = true;
        watchdog = std::move(mDetectThread);
    }
    mDetectCond.notify_all();
    if (watchdog && watchdog->joinable()) {
        watchdog->join();
    }
}

int NevMiravoPlayer::OnEventCb(int eventId, unsigned int /*msgLen*/, char* /*msg*/)
{
    SingletonNew<NevMiravoPlayer>::GetInstance().HandleEvent(eventId);
    return 0;
}

void NevMiravoPlayer::HandleEvent(int eventId)
{
    switch (eventId) {
        case MIRAVO_EVENT_CONNECT_SUCCESS:
            LOG_INFO("LaunchPlayer()");
            break;
        case MIRAVO_EVENT_DISCONNECT: {
            LOG_INFO("StopPlayer()");
            std::function<void(int)> callback;
            ICastLinkControl* link = nullptr;
            {
                // Both targets are copied and then called without the lock, so they may register
                // again from inside the call. A control or callback replaced meanwhile can still
                // get this one call.
                std::lock_guard<std::mutex> lock(mCallbackMutex);
                link = mLinkControl;
                callback = mConnectStatusCb;
            }
            if (link != nullptr) {
                link->StopDiscovery();
            }
            // Set before the callback runs, so that a callback reading the cast status does not
            // find the old connected value.
            SingletonNew<NevraSinkService>::GetInstance().SetCastStatus(CAST_DISCONNECTED);
            if (callback) {
                callback(0);
            }
            break;
        }
        case MIRAVO_EVENT_CASTING:
            LOG_INFO("Play()");
            {
                ICastLinkControl* link = nullptr;
                {
                    std::lock_guard<std::mutex> lock(mCallbackMutex);
                    link = mLinkControl;
                }
                if (link != nullptr) {
                    link->StopPairing();
                }
            }
            TimerDetectVideoData();
            break;
        case MIRAVO_EVENT_PAUSE:
            LOG_INFO("PausePlay()");
            break;
        default:
            break;
    }
}

void NevMiravoPlayer::ConfigVideoParametersCb(unsigned int width, unsigned int height,
                                              unsigned int fps)
{
    LOG_INFO("Config Video Parameters, width %u, height %u, fps %u", width, height, fps);
}

int NevMiravoPlayer::GetVideoDataCallbackCb(const unsigned char* data, unsigned int length,
                                            long ptsUs, long /*reserved*/, FrameInfo* info)
{
    // Rotation and the key frame flag come only from this record, so a frame without it cannot be
    // judged by the gate.
    if (info == nullptr) {
        return Nevra::ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER;
    }
    return SingletonNew<NevMiravoPlayer>::GetInstance().Play(data, length, info->isKeyFrame,
                                                             ptsUs, info->rotation);
}

int NevMiravoPlayer::RemoteCtrlEventProcessCb(int type, int length, char* /*body*/)
{
    LOG_INFO("remote control event, type %d, length %d", type, length);
    return 0;
}

// Lets a frame through if its rotation matches the last accepted one or if it is a key frame. With
// 0 accepted, a plain frame of rotation 1 is dropped with result 0 and the accepted value stays 0,
// so later plain frames of rotation 1 are dropped too until a key frame brings the change.
int NevMiravoPlayer::Play(const unsigned char* data, unsigned int length, int isKeyFrame,
                          long ptsUs, unsigned short rotation)
{
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        int last = mLastScreenState;
        mScreenState = rotation;
        if (rotation != last) {
            LOG_INFO("screenstate change! screenstate:%d, lastscreenstate:%d", rotation, last);
            if (isKeyFrame == 0) {
                // The decoder cannot turn without a key frame: wait for one.
                LOG_ERROR("false frame error over rotation_change, detail: %s",
                          ErrorCode::ErrorInfo::Instance()
                              .GetErrorCodeInfo(ErrorCode::AvdecodeStatus::IDR_NOTRANSMISSION)
                              .c_str());
                return 0;
            }
            mLastScreenState = rotation;
        }
    }
    int ret = SingletonNew<VideoDecoder>::GetInstance().PushDecodePacket(data, length, ptsUs,
                                                                         rotation);
    // exchange returns the old value, so just one frame after each reset enters here, even if
    // frames arrive on several threads. The gate is already released, so the calls into the sink
    // do not hold it.
    if (!mFirstFrame.exchange(true)) {
        NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
        sink.SendVirtualKeyEvent(VIRTUALKEY_HOME);
        LOG_INFO("set deivce connecting state: connected");
        sink.SetCastStatus(CAST_CONNECTED);
    }
    return ret;
}

void NevMiravoPlayer::RegOnUpdateConnedtStatusCb(const std::function<void(int)>& callback)
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mConnectStatusCb = callback;
}

// The pointer is not owned: the control must outlive its registration and any event already using
// it. Null turns the calls off.
void NevMiravoPlayer::RegisterCastLinkControl(ICastLinkControl* control)
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mLinkControl = control;
}

void NevMiravoPlayer::ResetCast()
{
    CancelWatchdog(WatchdogGeneration());
    std::lock_guard<std::mutex> lock(mGateMutex);
    ResetLocked();
}

// Runs connect with the gate held, so frames of the new session wait in Play until the reset is
// done. connect must therefore not call Play or ResetCast on its own thread, as the mutex is not
// recursive. A non-zero result leaves the gate and watchdog as they were.
int NevMiravoPlayer::ConnectCast(const std::function<int()>& connect)
{
    // The new session may report CASTING, which arms the watchdog for it, before the connect
    // returns: only an arming from before the connect (the previous cast's) is cancelled.
    const uint64_t before = WatchdogGeneration();
    std::lock_guard<std::mutex> lock(mGateMutex);
    int ret = connect();
    if (ret == 0) {
        // If before is 4 and CASTING arrives during connect, the generation is 5 and this does
        // nothing; if it is still 4, the old arming is dropped.
        CancelWatchdog(before);
        ResetLocked();
    }
    return ret;
}

// The caller must hold mGateMutex. No rotation, being unsigned, equals -1, so the first frame of a
// cast always counts as a change and has to be a key frame.
void NevMiravoPlayer::ResetLocked()
{
    mScreenState = -1;
    mLastScreenState = -1;
    mFirstFrame.store(false);
    SingletonNew<VideoDecoder>::GetInstance().ResetCast();
}

uint64_t NevMiravoPlayer::WatchdogGeneration()
{
    std::lock_guard<std::mutex> lock(mDetectMutex);
    return mDetectGeneration;
}

// Disarms only if nothing was armed since the caller read the generation. The notify makes a
// waiting watchdog check again; if it is still armed, it waits on to its old deadline.
void NevMiravoPlayer::CancelWatchdog(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(mDetectMutex);
        if (mDetectGeneration == generation) {
            mDetectArmed = false;
        }
    }
    mDetectCond.notify_all();
}

void NevMiravoPlayer::TimerDetectVideoData()
{
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mDetectMutex);
        mDetectArmed = true;
        ++mDetectGeneration;
        // A watchdog still running takes the new arming over (its second starts again);
        // otherwise a new one starts. Arming never waits for a thread inside a sink call.
        if (!mDetectRunning) {
            // The finished thread still has to be joined, since destroying a joinable std::thread
            // ends the process. It is kept aside here and joined after the lock is released.
            ended = std::move(mDetectThread);
            mDetectRunning = true;
            mDetectThread.reset(
                new std::thread(&NevMiravoPlayer::TimerDetectVideoDataThread, this));
        }
    }
    mDetectCond.notify_all();
    if (ended && ended->joinable()) {
        ended->join();  // it has already left its loop
    }
}

// One thread serves successive armings, and each round sends at most one request. It clears
// mDetectRunning under the lock that arming also takes, so an arming either reaches the loop or
// starts a new thread.
void NevMiravoPlayer::TimerDetectVideoDataThread()
{
    std::unique_lock<std::mutex> lock(mDetectMutex);
    while (mDetectArmed && !mDetectExit) {
        const uint64_t generation = mDetectGeneration;
        // Returns true when the predicate holds and false when the time ran out with this arming
        // still current.
        bool interrupted = mDetectCond.wait_for(
            lock, std::chrono::milliseconds(WATCHDOG_MS), [this, generation] {
                return mDetectExit || !mDetectArmed || mDetectGeneration != generation;
            });
        if (interrupted) {
            continue;  // ended, cancelled, or armed again (which starts the second over)
        }
        // Cleared before unlocking, so an arming made during the request below sets it again and
        // gets its own round; clearing it afterwards would lose that arming.
        mDetectArmed = false;
        lock.unlock();
        if (!mFirstFrame.load()) {
            LOG_INFO("IDRTransmit timeout, SendSinkTrigger to IDRTransmit");
            SingletonNew<NevraSinkService>::GetInstance().RequestKeyFrame();
        }
        lock.lock();
    }
    // The thread ends when idle, so nothing it set up (the sink's cipher state) outlives it.
    mDetectRunning = false;
}

}  // namespace Nevra
