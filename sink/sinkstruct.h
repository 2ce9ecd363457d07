#ifndef MIRAVO_SINKSTRUCT_H
#define MIRAVO_SINKSTRUCT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sinkrecords.h"

// What the sink offers and what the phone chose in the control dialogue.
struct SinkStruct {
    double version = 0.0;
    uint32_t audioCodecs = 0;
    VelDeviceCapability capability = {};
    int32_t rtpPort0 = 0;
    int32_t rtpPort1 = 0;
    bool vtpSupported = false;
    uint32_t encryptVersion = 0;
    uint32_t algId = 0;                 // 1 = IV and AES-128-CTR, 0 = clear
    char encryptList[512] = {};
    int32_t sinkDeviceType = 0;
    bool isSupportUibc = false;
    bool isSupportGeneric = false;
    bool isSupportHidc = false;
    bool isSupportVendor = false;
    std::vector<std::string> genericList;
    std::vector<std::string> hidcList;
    std::vector<std::string> vendorList;
};

// Which worker reports through an IMiravoSinkListener.
enum SendEventId : int {
    SEND_EVENT_MEDIA_MANAGER = 11,
    SEND_EVENT_REMOTE_CONTROLLER = 12,
};

// Failure codes the workers report.
constexpr int SINK_ERROR_CONNECT = 256;       // a worker connection could not be made
constexpr int SINK_ERROR_BROKEN = 257;        // the media connection broke or a send failed
constexpr int SINK_ERROR_BAD_EVENT = 4095;    // an input event could not become a packet

// How the media receiver and the reverse channel report to the manager.
class IMiravoSinkListener {
public:
    virtual ~IMiravoSinkListener() = default;
    virtual void Init(SendEventId id) = 0;
    virtual void OnConnectedSucess() = 0;
    virtual void OnConnectedFaild() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnError(int code) = 0;
};

#endif
