#ifndef MIRAVO_IRTSPLISTENER_H
#define MIRAVO_IRTSPLISTENER_H

struct SinkStruct;

// What the control dialogue reports to the session manager.
class IRtspListener {
public:
    virtual void OnSetup(int streamPort, int uibcPort, SinkStruct* negotiated) = 0;
    virtual void OnPlay() = 0;
    virtual void OnPause() = 0;
    virtual void OnError(int code) = 0;
    virtual void StartMediaVtp() = 0;
    virtual ~IRtspListener() = default;
};

// Codes given to IRtspListener::OnError.
constexpr int RTSP_ERROR_TEARDOWN = 0;
constexpr int RTSP_ERROR_CLOSED = 1;
constexpr int RTSP_ERROR_PROTOCOL = 3;

#endif
