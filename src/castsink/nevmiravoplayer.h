#ifndef NEVRA_NEVMIRAVOPLAYER_H
#define NEVRA_NEVMIRAVOPLAYER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "castsink/icastlinkcontrol.h"
#include "imiravolistener.h"

namespace Nevra {

// The listener handed to the sink library: session events, the rotation gate in front of the
// decoder, the first-frame actions and the no-video watchdog. The static callbacks work on
// the process-wide instance, SingletonNew<Nevra::NevMiravoPlayer>::GetInstance().
class NevMiravoPlayer : public IMiravoListener {
public:
    NevMiravoPlayer();
    ~NevMiravoPlayer() override;
    NevMiravoPlayer(const NevMiravoPlayer&) = delete;
    NevMiravoPlayer& operator=(const NevMiravoPlayer&) = delete;

    static int OnEventCb(int eventId, unsigned int msgLen, char* msg);
    static void ConfigVideoParametersCb(unsigned int width, unsigned int height, unsigned int fps);
    static int GetVideoDataCallbackCb(const unsigned char* data, unsigned int length, long ptsUs,
                                      long reserved, FrameInfo* info);
    static int RemoteCtrlEventProcessCb(int type, int length, char* body);

    // Gate one access unit and hand it to the decoder; 0 for a unit dropped by the gate.
    int Play(const unsigned char* data, unsigned int length, int isKeyFrame, long ptsUs,
             unsigned short rotation);
    void RegOnUpdateConnedtStatusCb(const std::function<void(int)>& callback);
    // Where discovery and pairing are stopped (filled by the discovery side).
    void RegisterCastLinkControl(ICastLinkControl* control);
    // A new cast: rotation gate, first frame and watchdog start over.
    void ResetCast();
    // Runs connect (which starts the sink's session) and, when it answers 0, the reset of a new
    // cast as one step under the gate's lock: a unit of the new session waits at the gate until
    // the reset is done, and a refused connect leaves a running cast untouched.
    int ConnectCast(const std::function<int()>& connect);
    void TimerDetectVideoData();
    // Ends the watchdog for good (the adapter going away at exit).
    void StopWatchdog();

    static constexpr int WATCHDOG_MS = 1000;

private:
    void HandleEvent(int eventId);
    void TimerDetectVideoDataThread();
    uint64_t WatchdogGeneration();
    // Disarms the watchdog unless it was armed again since generation was read.
    void CancelWatchdog(uint64_t generation);
    void ResetLocked();

    std::function<void(int)> mConnectStatusCb;
    int mScreenState = -1;
    int mLastScreenState = -1;
    std::atomic<bool> mFirstFrame{false};
    std::unique_ptr<std::thread> mDetectThread;

    std::mutex mGateMutex;
    std::mutex mCallbackMutex;
    ICastLinkControl* mLinkControl = nullptr;
    std::mutex mDetectMutex;
    std::condition_variable mDetectCond;
    bool mDetectArmed = false;
    bool mDetectExit = false;
    bool mDetectRunning = false;
    uint64_t mDetectGeneration = 0;
};

}  // namespace Nevra

#endif  // NEVRA_NEVMIRAVOPLAYER_H
