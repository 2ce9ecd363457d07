#ifndef MIRAVO_SINKRECORDS_H
#define MIRAVO_SINKRECORDS_H

#include <cstdint>

// What the sink offers the phone; set before Connect.
struct VelDeviceCapability {
    int32_t codecs;       // low byte: codec set; bits 8 and up: asymmetric flag
    int32_t fps;          // 0 or 20..60
    int32_t gop;          // 0, -1 or 30..600
    int32_t bitrate;      // 0 or 500000..20000000, within vbrMin..vbrMax
    int32_t vbrMin;
    int32_t vbrMax;
    int32_t dpi;          // 0 or 120..640
    int32_t reserved1;
    int32_t reserved2;
    int32_t screenWidth;
    int32_t screenHeight;
    int32_t width;        // >= 0
    int32_t height;       // >= 0
};

// Requests sent to the phone through IMiravoService::SendSinkTrigger.
enum SinkTrigger : int {
    IDR_TRANSMIT = 1,     // ask for a key frame
};

// Passed with every delivered video access unit.
struct FrameInfo {
    uint16_t infoType;             // always 5
    uint8_t rotation;              // 0-3
    uint8_t navigationBarShowing;  // 1 when the phone's navigation bar shows
    uint32_t reserved;
    int32_t isKeyFrame;            // 1 when the unit starts with a sequence parameter set
};

#endif
