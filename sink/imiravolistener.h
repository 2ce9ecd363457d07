#ifndef MIRAVO_IMIRAVOLISTENER_H
#define MIRAVO_IMIRAVOLISTENER_H

#include "sinkrecords.h"

// Session event ids passed to onEventCallback.
constexpr int MIRAVO_EVENT_CONNECT_SUCCESS = 4001;   // "Device Connect Success" (never raised)
constexpr int MIRAVO_EVENT_DISCONNECT = 4002;        // "Device Disconnect"
constexpr int MIRAVO_EVENT_CASTING = 4003;           // "Device Is Casting"
constexpr int MIRAVO_EVENT_PAUSE = 4004;             // "Device Pause"
constexpr int MIRAVO_EVENT_DROPPED_FRAME = 4101;     // "Device Has Dropped Frame" (media thread)

// The listener record: the library copies the four pointers at registration
// and never owns the object.
class IMiravoListener {
public:
    virtual ~IMiravoListener() = default;

    // Session events on the manager's message thread; 4101 on the media thread.
    int (*onEventCallback)(int eventId, unsigned msgLen, char* msg) = nullptr;
    // Once when the media connection is set up.
    void (*videoConfigCallback)(unsigned width, unsigned height, unsigned fps) = nullptr;
    // Once per decrypted access unit on the media thread; the buffer is valid only during the call.
    int (*videoDataCallback)(const unsigned char* frame, unsigned len, long ptsUs, long reserved,
                             FrameInfo* info) = nullptr;
    // Stored with the reverse channel; never invoked.
    int (*remoteCtrlEventProcessor)(int type, int len, char* body) = nullptr;
};

#endif
