/*
 * Discovery and session library: the phone finds the PC by a UDP probe sent to the hotspot's
 * broadcast address, then opens a session over TCP on the hotspot address. Every message on a
 * session is one frame: a 32-bit big-endian length and that many bytes. The first frame from the
 * phone names it: {"deviceId": text, "deviceName": text}. Every call returns 0 on success.
 */
#ifndef LOKARI_H
#define LOKARI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* UDP port on which probes are answered. */
#define LOKARI_DISCOVERY_PORT 5684
/* Largest frame a session carries. */
#define LOKARI_MAX_FRAME 65536

#define LOKARI_MODULE_CHANNEL 7
#define LOKARI_CHANNEL_TYPE 20
#define LOKARI_CHANNEL_UP 1
#define LOKARI_NOTIFY_START_DISCOVERY 4
#define LOKARI_NOTIFY_STOP_DISCOVERY 5
#define LOKARI_DISCOVERY_MEDIUM 178
#define LOKARI_DEVICE_ID_LEN 96

typedef void (*LokariLogFunc)(const char* tag, const char* location, const char* format, ...);

typedef struct LokariLogGroup {
    LokariLogFunc debug;
    LokariLogFunc info;
    LokariLogFunc warn;
    LokariLogFunc error;
} LokariLogGroup;

typedef enum LokariConnectionStatus {
    LOKARI_SESSION_CONNECTED = 1,
    LOKARI_SESSION_CONNECTING = 2,
    LOKARI_SESSION_DISCONNECTED = 3,
    LOKARI_SESSION_REFUSED = 4,
} LokariConnectionStatus;

/* One session as the callbacks see it; texts are NUL-terminated. */
typedef struct LokariSessionInfo {
    int32_t sessionId;
    char reserved0[34];
    char peerAddr[46];
    char reserved1[73];
    char peerDeviceId[LOKARI_DEVICE_ID_LEN + 1];
    char reserved2[65];
    char peerDeviceName[256];
} LokariSessionInfo;

typedef struct LokariChannelCallbacks {
    void* reserved0;
    int (*onConnectionStatus)(const LokariSessionInfo* session, LokariConnectionStatus status);
    void (*onReceiveData)(const LokariSessionInfo* session, const unsigned char* data, int32_t length);
    void* reserved1;
} LokariChannelCallbacks;

typedef struct LokariChannel {
    int32_t channelType;
    const LokariChannelCallbacks* callbacks;
} LokariChannel;

/* What discovery announces: the local identity under which the phone finds the PC. */
typedef struct LokariDiscoveryRecord {
    int32_t reserved0;
    int32_t medium;
    int32_t module;
    int32_t channelType;
    char reserved1[18];
    char deviceId[LOKARI_DEVICE_ID_LEN + 1];
    char reserved2[1];
} LokariDiscoveryRecord;

/*
 * The host exports a driver table named "g_lxAdaptCoapOps" (19 pointer-sized slots): 0 name,
 * 1 description, 2 init(ignored, name), 3 deinit(), 5 get(type, char** out) where type 2 gives the
 * device name, 18 register-callback. The library looks it up when the service starts.
 */
typedef int (*LokariDriverInit)(void* unused, const char* name);
typedef int (*LokariDriverDeinit)(void);
typedef int (*LokariDriverGet)(int type, char** out);
typedef int (*LokariDriverRegister)(void* unused);
#define LOKARI_DRIVER_SLOTS 19
#define LOKARI_DRIVER_GET_DEVICE_NAME 2

int RegisterLokariLogGroup(const LokariLogGroup* group);
int RegisterLokariChannelCallback(int module, const LokariChannel* channel);
/* The broadcast address (text, length without terminator) on which probes are answered. */
int SetLokariBroadcastAddr(const char* address, int length);
/* Finds the host's driver table and opens the probe socket on the broadcast address. */
int StartLokariService(int mode, int flags, void* reserved);
/* START_DISCOVERY or STOP_DISCOVERY with a discovery record; stop closes every session. */
int NotifyLokari(int module, int code, void* reserved, int flags, const LokariDiscoveryRecord* record);
/* Announces the address (NUL-terminated within size bytes) and accepts sessions on it. */
int NotifyChannelStatusChange(int module, int status, const char* address, int size);
int CoapNotifyEnableAcceptNewConnection(bool enable);
int SendDataOnLokariSession(int32_t sessionId, const unsigned char* data, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
