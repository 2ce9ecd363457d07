/*
 * Declares the manager that takes requests from callers and reports from workers and carries them
 * out as session steps. Public calls such as ConnectDevice and Play check the state and queue a
 * message, while DisconnectDevice acts directly. Where locks nest, mSessionLock is taken first,
 * and mStateLock comes before mDeviceLock.
 */
#ifndef MIRAVO_MIRAVOMANAGER_H
#define MIRAVO_MIRAVOMANAGER_H

#include <atomic>
#include <mutex>

#include "handler.h"
#include "messagesender.h"
#include "remotectrlevent.h"
#include "sinkrecords.h"
#include "sinkstruct.h"

class RtspListener;
class SinkController;
class ProjectionDevice;
class MediaManager;
class RemoteController;
class MiravoSinkListener;

// The sink's state machine: owns the workers of one cast session and turns
// its progress into the listener events 4004, 4003 and 4002.
class MiravoManager : public Handler, public MessageSender, public ISetupVtpServer {
public:
    // A session goes through NEGOTIATING, STARTING, NEGOTIATING, PAUSED and CASTING. NEGOTIATING
    // thus covers both the wait for the start message and the wait for the setup reply.
    enum State : int {
        STATE_DISCONNECTED = 0,
        STATE_NEGOTIATING = 1,
        STATE_CONNECTED = 2,
        STATE_CASTING = 3,
        STATE_PAUSED = 4,
        STATE_STARTING = 6,
    };
    // The manager queues START_SESSION, PLAY and PAUSE itself; the other four are handled as
    // worker reports and must carry the current session number.
    enum Msg : int {
        MSG_START_SESSION = 0,
        MSG_SETUP_DONE = 1,
        MSG_PLAY = 5,
        MSG_PAUSE = 6,
        MSG_PLAY_DONE = 7,
        MSG_PAUSE_DONE = 8,
        MSG_DISCONNECT = 9,
    };
    using EventCallback = int (*)(int, unsigned, char*);
    using VideoConfigCallback = void (*)(unsigned, unsigned, unsigned);
    using VideoDataCallback = int (*)(const unsigned char*, unsigned, long, long, FrameInfo*);
    using RemoteCtrlProcessor = int (*)(int, int, char*);

    MiravoManager();
    ~MiravoManager() override;

    void HandleMessage(Message& message) override;
    void SendMessages(int what, int param1, int param2) override;
    void StartMediaVtpServer() override;

    void Init();
    int ConnectDevice(ProjectionDevice* device);
    int Play();
    int Pause();
    int DisconnectDevice();
    int SendRemoteCtrlEvent(RemoteCtrlEvent* event);
    int SendSinkTrigger(SinkTrigger trigger);
    int SetDeviceCapbility(VelDeviceCapability* capability);
    static int CheckDeviceCapbility(const VelDeviceCapability* capability);
    static int CheckBitrateCapbility(int bitrate, int vbrMin, int vbrMax);
    void RegOnEventCallbackFunction(EventCallback fn);
    void RegVideoConfigCallbackFun(VideoConfigCallback fn);
    void RegVideoDataCallbackFun(VideoDataCallback fn);
    void SetRemoteCtrlEventProcessor(RemoteCtrlProcessor fn);
    bool IsConnected();
    static int GetMaxInputLength(uint32_t type);
    int GetState() const { return mState; }

private:
    void SendStateChanged(int newState);
    void HandleDisconnect();
    void StopWorkers();
    void DestroyDevice();

    std::mutex mCallbackLock;
    // Makes ConnectDevice's check and claim a single step; plain reads of mState go without it.
    std::mutex mStateLock;
    std::atomic<int> mState{STATE_DISCONNECTED};
    // Counts the sessions: a session's workers can still report after the caller has
    // disconnected it, and that report must not end the next session.
    std::atomic<unsigned> mSession{0};
    RtspListener* mRtspListener = nullptr;
    SinkController* mRtspCtl = nullptr;
    // Owned from a successful ConnectDevice until DestroyDevice. Null means there is no session to
    // play, pause or disconnect.
    ProjectionDevice* mDevice = nullptr;
    MediaManager* mMediaManager = nullptr;
    EventCallback mEventCallback = nullptr;
    RemoteController* mRemoteController = nullptr;
    // Each worker has its own listener, so an error can be traced to its source.
    MiravoSinkListener* mMediaListener = nullptr;
    MiravoSinkListener* mRemoteListener = nullptr;
    VideoConfigCallback mVideoConfigCallback = nullptr;
    VideoDataCallback mVideoDataCallback = nullptr;
    // Session steps run one at a time: the message thread's and DisconnectDevice's.
    std::mutex mSessionLock;
    std::mutex mDeviceLock;
    // Holds the offer from session start, then the negotiated values once the setup reply is
    // handled.
    SinkStruct mSinkRecord;
    // Outlives the sessions; each start copies it into the offer.
    VelDeviceCapability mCapability = {};
};

#endif
