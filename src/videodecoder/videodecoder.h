#ifndef NEVRA_VIDEODECODER_H
#define NEVRA_VIDEODECODER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "connectmngr/idecodercontrol.h"
#include "tcpmngr/iservice.h"
#include "videodecoder/countingsemaphore.h"
#include "videodecoder/decodeinfo.h"
#include "videodecoder/ikeyframerequest.h"
#include "videodecoder/ipicturetarget.h"

namespace Nevra {

// Turns the phone's H.264 access units into pictures for the mirror window: packed RGB24 for a
// play callback, or the window's own 32-bit pixels written into a picture target.
// Three workers: the decode thread, the scale thread and the lower-half scale thread (which
// helps with the RGB24 picture only). A stream with B-frames that goes quiet has the pictures
// the decoder holds back for reordering drained and shown; units are then dropped until a key
// frame comes, which the phone is asked for.
// One instance per process: SingletonNew<Nevra::VideoDecoder>::GetInstance().
class VideoDecoder : public IService, public IDecoderControl {
public:
    using PlayCallback = std::function<void(unsigned char* rgb24, int width, int height)>;
    using FirstFrameCallback = std::function<void(int width, int height, int screenState)>;
    using WidthHeightCallback = std::function<void(int screenState)>;

    // Decoded frames allowed to wait for the scale thread; when the display falls behind,
    // the oldest are dropped so that the newest is shown and memory stays flat.
    static constexpr size_t MAX_WAITING_FRAMES = 2;
    // Largest access unit accepted (exclusive bound is 10,000,000 bytes).
    static constexpr uint32_t MAX_PACKET_LEN = 9999999;
    // A stream that reorders frames (B-frames) keeps its newest pictures inside the decoder
    // until more units come. When no unit has come for this long, the stream is taken as quiet
    // (the phone's screen stands still) and those pictures are drained and shown. It is several
    // frame intervals of a 30 fps stream, so a late unit on a busy link is not mistaken for
    // silence, and still short enough that the last picture of a burst shows without a
    // noticeable wait.
    static constexpr std::chrono::milliseconds QUIET_STREAM_DRAIN{250};

    VideoDecoder();
    ~VideoDecoder() override;

    // Opens the H.264 decoder and starts the three workers (once per process).
    int Start() override;
    // Ends the workers and frees every queued packet and frame; a stopped decoder stays stopped.
    int Stop() override;

    // Copies one access unit into the packet queue (media receive thread).
    int PushDecodePacket(const unsigned char* data, unsigned int len, long pts, int screenState);

    void RegisterPlayCallback(const PlayCallback& callback);
    void RegisterFirstFrameCallback(const FirstFrameCallback& callback);
    void RegisterWidthHeightCallback(const WidthHeightCallback& callback);
    // Stores the desktop for the full-screen sizes (no callback despite the name).
    void RegisterInitFullScreenParCallback(int availableHeight, int screenWidth,
                                           int screenHeight) const;
    // Switches full-screen mode and re-delivers the current picture on the caller's thread.
    void FullScreenSignalScale(bool fullScreen);

    // Where pictures go in the window's own pixel format and size (null: none). Each frame is
    // then converted once, from the decoded picture into the target's buffer; the RGB24 picture
    // of the play callback is made only while a play callback is registered.
    void SetPictureTarget(IPictureTarget* target);
    // Where key-frame requests go (the sink adapter; null sends none).
    void SetKeyFrameRequester(IKeyFrameRequest* requester);
    // A new cast: whatever the previous cast left queued is dropped, its next unit is decoded
    // by a freshly opened decoder, and its first frame fixes the picture sizes anew.
    void ResetCast();

private:
    void VideoDecodeProc();
    void PopAndDecode();
    int FrameDecode(DecodeDataType& item);
    int QueueDecodedFrame(AVFrame* frame, uint32_t rotation, uint64_t cast);
    int ReopenCodec();
    bool HoldsFrames() const;
    void DrainHeldFrames();
    bool DropUntilKeyFrame(const DecodeDataType& item);
    void ClearBuffer();
    void RequestKeyFrame();

    void PopAndScale();
    int FrameScale(ScaleDataType& item);
    void SingleFrameScale();
    void DeliverPicture();
    void SubScale1();
    void InitFirstFrameParameter();
    void InitFullScreenSizes() const;
    int InitFrameScaleParameter();
    int InitFrameScale();
    void AllocScaleContext();
    void FreeScaleContext();
    int CmptScreenState() const;
    int CmptBlackPixel(int row, int column, int lumaThreshold, int chromaThreshold) const;
    bool SourceChanged() const;
    bool UsesResizeStep() const;
    void JoinWorkers();

    std::unique_ptr<DecodeInfo> decodeInfo;
    std::unique_ptr<std::thread> mDecodeThread;
    std::unique_ptr<std::thread> mScaleThread;
    PlayCallback mPlayCallback;
    FirstFrameCallback mFirstFrameCallback;
    WidthHeightCallback mWidthHeightCallback;
    std::deque<DecodeDataType> mDecodeQueue;
    std::mutex mDecodeMutex;
    std::condition_variable mDecodeCond;
    bool mDecodeExit = false;
    std::deque<ScaleDataType> mScaleQueue;
    std::mutex mScaleQueueMutex;
    std::condition_variable mScaleCond;
    bool mScaleExit = false;
    std::atomic<bool> mStop{false};
    int mScaleMode = 1;
    CountingSemaphore mHalfDone;
    CountingSemaphore mHalfStart;
    std::unique_ptr<std::thread> mSubScaleThread;

    // Held while the codec objects are freed or the codec is opened anew.
    std::mutex mContextMutex;
    // The current cast; raised by ResetCast under mDecodeMutex. A unit or frame of an earlier
    // cast is dropped, and the codec is opened anew for the first unit of a new one.
    std::atomic<uint64_t> mCast{0};
    uint64_t mCodecCast = 0;  // decode thread only: the cast the open codec serves
    // Decode thread only: units the codec took and pictures it gave since it was opened or
    // flushed (their difference is what it holds back), the rotation of the last unit, and
    // whether units are dropped until a key frame (after a drain, which loses the references),
    // the phone has been asked for it, and the key frame that ended the wait came alone so far.
    uint64_t mUnitsSent = 0;
    uint64_t mFramesReceived = 0;
    uint32_t mLastRotation = 0;
    bool mAwaitKeyFrame = false;
    bool mKeyFrameAsked = false;
    bool mLoneKeyFrame = false;
    uint64_t mDroppedUnits = 0;
    // Held while the display frame, the sizes, the scaling contexts and the callbacks are used.
    mutable std::mutex mScaleMutex;
    // Mirrors decodeInfo->firstFrame == 1 for the decode thread.
    std::atomic<bool> mBlackHold{true};
    // Guarded by mScaleMutex.
    IPictureTarget* mPictureTarget = nullptr;
    std::mutex mRequesterMutex;
    IKeyFrameRequest* mKeyFrameRequester = nullptr;
};

}  // namespace Nevra

#endif  // NEVRA_VIDEODECODER_H
