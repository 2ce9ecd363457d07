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
#include "videodecoder/displayorder.h"
#include "videodecoder/displaypace.h"
#include "videodecoder/frameclock.h"
#include "videodecoder/heldpictures.h"
#include "videodecoder/ikeyframerequest.h"
#include "videodecoder/ipicturetarget.h"

namespace Nevra {

// Turns the phone's H.264 access units into pictures for the mirror window: packed RGB24 for a
// play callback, or the window's own 32-bit pixels written into a picture target.
// Three workers: the decode thread, the scale thread and the lower-half scale thread (which
// helps with the RGB24 picture only). A stream with B-frames that goes quiet has the pictures
// the decoder holds back for reordering shown as far as they follow the last one shown
// (HeldPictures), without decoding anything again or disturbing the decoder. Only where their
// order cannot be told (the stream's first pictures) is the phone asked for a key frame, which
// brings them out. No unit is ever dropped for it.
// One instance per process: SingletonNew<Nevra::VideoDecoder>::GetInstance().
class VideoDecoder : public IService, public IDecoderControl {
public:
    using PlayCallback = std::function<void(unsigned char* rgb24, int width, int height)>;
    using FirstFrameCallback = std::function<void(int width, int height, int screenState)>;
    using WidthHeightCallback = std::function<void(int screenState)>;

    // Decoded frames allowed to wait for the scale thread, for the memory they hold (a decoded
    // phone picture is a few megabytes): a burst after a quarter of a second's stall at 60 fps
    // fits, and a display that keeps up with room to spare shows it whole. A display that does
    // not work them off soon enough keeps fewer (FrameBacklogRule): the picture stays current. Pictures that a quiet
    // stream brings out early count only from when a plain decoder would give them out.
    static constexpr size_t MOST_WAITING_FRAMES = 16;
    // Those early pictures waiting at most: all that a decoder holds back (16 at most, and
    // HeldPictures' spare ones) and a key frame.
    static constexpr size_t MAX_EARLY_FRAMES =
        HeldPictures::kDeepest + HeldPictures::kSparePictures + 1;
    // Largest access unit accepted (exclusive bound is 10,000,000 bytes).
    static constexpr uint32_t MAX_PACKET_LEN = 9999999;
    // A stream that reorders frames (B-frames) keeps its newest pictures inside the decoder
    // until more units come. When no unit has come for this long, the stream is taken as quiet
    // (the phone's screen stands still) and those pictures are shown. It is several
    // frame intervals of a 30 fps stream, so a late unit on a busy link is not mistaken for
    // silence, and still short enough that the last picture of a burst shows without a
    // noticeable wait.
    static constexpr std::chrono::milliseconds QUIET_STREAM_AFTER{250};
    // A quiet stream whose held pictures cannot be shown asks for a key frame at most this often:
    // a slow stream is quiet between any two units.
    static constexpr std::chrono::milliseconds QUIET_REQUEST_EVERY{1000};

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
    // Where the frames waiting for the scale thread take their time from, for which of them give
    // way (null: the steady clock, as shipped). It must outlive the decoder's use of it.
    void SetFrameClock(const FrameClock* clock);
    // The frames that came for the display since the decoder was made, those waiting for it now
    // and those it took: what a row that drives the clock waits on before it moves the clock on.
    struct FrameRoad {
        size_t came = 0;
        size_t waiting = 0;
        size_t taken = 0;
    };
    FrameRoad Road();
    // Where key-frame requests go (the sink adapter; null sends none).
    void SetKeyFrameRequester(IKeyFrameRequest* requester);
    // A new cast: whatever the previous cast left queued is dropped, its next unit is decoded
    // by a freshly opened decoder, and its first frame fixes the picture sizes anew.
    void ResetCast();
    // Whether a quiet stream's held pictures are shown (the default). Off, they wait for the
    // stream to go on, as a plain decoder has them wait: for comparisons.
    void ShowHeldPicturesWhenQuiet(bool on);
    // The most pictures held back for a quiet stream at once since the decoder was made, and
    // the most bytes of the codec's buffers they kept: whatever the stream, a few pictures.
    struct HeldUse {
        size_t pictures = 0;
        size_t bytes = 0;
    };
    HeldUse HeldPicturesPeak();

private:
    void VideoDecodeProc();
    void PopAndDecode();
    int FrameDecode(DecodeDataType& item);
    int QueueDecodedFrame(AVFrame* frame, uint32_t rotation, uint64_t cast,
                          ScaleDataType::Release release = ScaleDataType::Release::Decoded);
    int ReopenCodec();
    bool HoldsFrames() const;
    void ShowHeldFrames();
    void DrainBeforeKeyFrame(uint64_t cast);
    int PassOnFrame(AVFrame* frame, uint32_t rotation, uint64_t cast, bool drained);
    void NoteHeldUse();
    void ForgetStream();
    // The decoder gave out the picture of unit seq (by the drain, or as units came).
    void CameOut(int64_t seq, bool drained);
    void TrimWaiting(FrameClock::Clock::time_point now, std::deque<ScaleDataType>& dropped);
    static void FreeDropped(std::deque<ScaleDataType>& dropped);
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
    std::chrono::steady_clock::time_point mLastArrival;  // of the newest unit, under mDecodeMutex
    std::deque<ScaleDataType> mScaleQueue;
    std::mutex mScaleQueueMutex;
    std::condition_variable mScaleCond;
    bool mScaleExit = false;
    DisplayPace mPace;  // guarded by mScaleQueueMutex
    const FrameClock* mFrameClock = &FrameClock::Steady();  // guarded by mScaleQueueMutex
    FrameRoad mRoad;  // came and taken, guarded by mScaleQueueMutex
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
    // Decode thread only. Each unit the codec takes is numbered (the number goes in as its time
    // stamp and comes back on its picture); mOrder reads each unit's place in display order and
    // mHeld keeps the pictures the codec holds back; mQuietSeen: the stream went quiet after the
    // last unit; mLastQuietRequest: when a quiet stream last asked for a key frame.
    int64_t mUnitSeq = 0;
    DisplayOrder mOrder;
    HeldPictures mHeld;
    bool mQuietSeen = false;
    std::chrono::steady_clock::time_point mLastQuietRequest;
    std::atomic<bool> mShowHeldWhenQuiet{true};
    std::mutex mHeldUseMutex;
    HeldUse mHeldPeak;  // guarded by mHeldUseMutex
    uint32_t mLastRotation = 0;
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
