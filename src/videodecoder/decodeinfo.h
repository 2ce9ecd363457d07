#ifndef NEVRA_DECODEINFO_H
#define NEVRA_DECODEINFO_H

#include <cstdint>

extern "C" {
struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

namespace Nevra {

// Codec, frames, buffers and picture sizes of the video decoder.
struct DecodeInfo {
    AVCodecContext* codecCtx = nullptr;
    const AVCodec* codec = nullptr;
    AVFrame* pFrameYUV = nullptr;    // the display frame: a reference to the frame being scaled
    AVFrame* pFrameScale = nullptr;  // YUV 4:2:0 of the target size (full-screen landscape)
    AVFrame* pFrameRGB = nullptr;    // RGB24 of the target size, over rgbBuffer
    AVPacket* packet = nullptr;
    uint8_t* yuvBuffer = nullptr;
    uint8_t* rgbBuffer = nullptr;    // handed to the play callback
    SwsContext* swsCtx = nullptr;    // whole picture or upper half
    SwsContext* swsCtx2 = nullptr;   // lower half
    SwsContext* targetSwsCtx = nullptr;  // decoded picture to the picture target's format
    int yuvBufferSize = 0;
    int rgbBufferSize = 0;
    int ySize = 0;                   // luma plane bytes of yuvBuffer
    int uvSize = 0;                  // bytes of each chroma plane of yuvBuffer
    int firstFrame = 1;              // 1 until the first-frame callback has run
    int screenState = 0;             // 0 portrait, 1 landscape
    int lastScreenState = 0;
    int width = 0;                   // target size of the RGB picture
    int height = 0;
    int fullPortraitWidth = 0;
    int fullPortraitHeight = 0;
    int fullLandscapeWidth = 0;
    int fullLandscapeHeight = 0;
    int portraitWidth = 0;
    int portraitHeight = 0;
    int landscapeWidth = 0;
    int landscapeHeight = 0;
    bool fullScreen = false;
    bool lastFullScreen = false;
    // The desktop as registered by the window; the full-screen sizes are derived from it,
    // so deriving them again (a new cast) starts from the desktop, not from earlier results.
    int desktopAvailableHeight = 0;
    int desktopWidth = 0;
    int desktopHeight = 0;
    int shortSide = 0;               // sides of the first frame, 0 before it
    int longSide = 0;
    int scaleSrcWidth = 0;           // source size the scaling contexts were made for
    int scaleSrcHeight = 0;
    int scaleSrcFormat = -1;
};

// One queued access unit; data is an av_malloc'd copy with zeroed decoder padding after len.
struct DecodeDataType {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t screenState = 0;  // the sink's rotation 0..3
    int64_t pts = 0;           // microseconds; carried, never given to the decoder
    uint64_t cast = 0;         // the cast it belongs to (see VideoDecoder::ResetCast)
};

// One decoded frame waiting for the scale thread; owns the frame.
struct ScaleDataType {
    AVFrame* frame = nullptr;
    int screenState = 0;       // 0 portrait, 1 landscape
    uint64_t cast = 0;         // the cast it belongs to
    // How it left the decoder. A quiet stream's pictures come out ahead of the units that would
    // bring them out: they take no place among the frames waiting for a slow display
    // (VideoDecoder::MOST_WAITING_FRAMES) until the decoder gives out a later picture.
    enum class Release : uint8_t {
        Decoded,     // given out by the decoder as units came
        ShownAhead,  // shown ahead of the decoder, whose own copy has not come out yet
        Drained,     // given out by the drain before a key frame that ends a quiet spell
    };
    Release release = Release::Decoded;
};

}  // namespace Nevra

#endif  // NEVRA_DECODEINFO_H
