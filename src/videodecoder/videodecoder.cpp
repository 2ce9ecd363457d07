#include "videodecoder/videodecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include "discovery/codetext.h"
#include "errorcode.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_VIDEODECODER"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::AvdecodeStatus;

namespace {

int Down4(int x)
{
    return x - (x % 4);
}

// Phone-side pictures are normal size; 64-bit products keep large desktops from overflowing.
int MulDiv(int a, int b, int c)
{
    if (c == 0) {
        return 0;
    }
    return static_cast<int>(static_cast<int64_t>(a) * b / c);
}

bool IsPlanar420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// libswscale converts a picture to RGB at its own size with a converter of its own, which is right
// only for widths that are a multiple of 16: for the others it leaves the last columns unwritten
// or writes up to eight pixels past the picture's last line. Its exact path is slower, and right
// for every width.
int SameSizeFlags(int width, int fast)
{
    return width % 16 == 0 ? fast : SWS_BILINEAR | SWS_ACCURATE_RND;
}

// What an Annex-B access unit carries: an IDR slice (from which a decoder without reference
// pictures decodes correctly again), and any slice at all (a unit of parameter sets has none).
struct UnitKind {
    bool keyFrame = false;
    bool slices = false;
};

UnitKind ScanUnit(const uint8_t* data, uint32_t len)
{
    UnitKind kind;
    for (uint32_t i = 0; i + 3 < len; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const int type = data[i + 3] & 0x1F;
            kind.keyFrame = kind.keyFrame || type == 5;
            kind.slices = kind.slices || type == 1 || type == 5;
            i += 2;
        }
    }
    return kind;
}

// The next picture the codec has ready, or null (none, or no memory for it).
AVFrame* NextFrame(AVCodecContext* codecCtx)
{
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        LOG_ERROR("allocate pFrame failed, detail: %s", CodeText(NEW_FAILED).c_str());
        return nullptr;
    }
    if (avcodec_receive_frame(codecCtx, frame) < 0) {
        av_frame_free(&frame);
    }
    return frame;
}

constexpr int kBlackLuma = 17;
constexpr int kBlackChroma = 2;
constexpr int kBlackRowStep = 20;
constexpr float kBlackBorderShare = 0.48f;

}  // namespace

VideoDecoder::VideoDecoder() : decodeInfo(new DecodeInfo()) {}

VideoDecoder::~VideoDecoder()
{
    LOG_DEBUG("VideoDecoder Server End");
    // The workers end only once stopped; stopping here keeps destruction from blocking.
    Stop();
    JoinWorkers();
    ClearBuffer();
    ForgetStream();
}

int VideoDecoder::Start()
{
    DecodeInfo* info = decodeInfo.get();
    if (mStop.load()) {
        // A stopped decoder stays stopped; its threads are not started again.
        return ACTION_SUCCESS;
    }
    if (info->codecCtx == nullptr) {
        info->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (info->codec != nullptr) {
            info->codecCtx = avcodec_alloc_context3(info->codec);
        }
        if (info->codec == nullptr || info->codecCtx == nullptr) {
            LOG_ERROR("init avcodec failed or allocate AVCodecConetext failed or open codec "
                      "failed, detail: %s", CodeText(INVALID_INPUT_PARAMETER).c_str());
            ClearBuffer();
            return INVALID_INPUT_PARAMETER;
        }
        mHeld.Watch(info->codecCtx);
        if (avcodec_open2(info->codecCtx, info->codec, nullptr) < 0) {
            LOG_ERROR("open codec failed, detail: %s", CodeText(INVALID_INPUT_PARAMETER).c_str());
            ClearBuffer();
            return INVALID_INPUT_PARAMETER;
        }
        info->pFrameYUV = av_frame_alloc();
        info->pFrameScale = av_frame_alloc();
        info->pFrameRGB = av_frame_alloc();
        if (info->pFrameYUV == nullptr || info->pFrameScale == nullptr ||
            info->pFrameRGB == nullptr) {
            LOG_ERROR("allocate pFrameYUV or pFrameScale or pFrameRGB failed, detail: %s",
                      CodeText(NEW_FAILED).c_str());
            ClearBuffer();
            return NEW_FAILED;
        }
        info->packet = av_packet_alloc();
        if (info->packet == nullptr) {
            LOG_ERROR("allocate packet failed, detail: %s", CodeText(NEW_FAILED).c_str());
            ClearBuffer();
            return NEW_FAILED;
        }
    }
    VideoDecodeProc();
    return ACTION_SUCCESS;
}

void VideoDecoder::VideoDecodeProc()
{
    if (!mDecodeThread) {
        mDecodeThread.reset(new std::thread(&VideoDecoder::PopAndDecode, this));
    }
    if (!mScaleThread) {
        mScaleThread.reset(new std::thread(&VideoDecoder::PopAndScale, this));
    }
    if (!mSubScaleThread) {
        mSubScaleThread.reset(new std::thread(&VideoDecoder::SubScale1, this));
    }
}

void VideoDecoder::ClearBuffer()
{
    std::lock_guard<std::mutex> lock(mContextMutex);
    DecodeInfo* info = decodeInfo.get();
    avcodec_free_context(&info->codecCtx);
    av_frame_free(&info->pFrameYUV);
    av_frame_free(&info->pFrameScale);
    av_frame_free(&info->pFrameRGB);
    av_packet_free(&info->packet);
    av_freep(&info->yuvBuffer);
    av_freep(&info->rgbBuffer);
    FreeScaleContext();
    sws_freeContext(info->targetSwsCtx);
    info->targetSwsCtx = nullptr;
}

int VideoDecoder::Stop()
{
    mStop.store(true);
    {
        std::lock_guard<std::mutex> lock(mDecodeMutex);
        mDecodeExit = true;
    }
    mDecodeCond.notify_one();
    for (;;) {
        DecodeDataType item;
        {
            std::lock_guard<std::mutex> lock(mDecodeMutex);
            if (mDecodeQueue.empty()) {
                break;
            }
            item = mDecodeQueue.front();
            mDecodeQueue.pop_front();
        }
        av_free(item.data);
    }
    {
        std::lock_guard<std::mutex> lock(mScaleQueueMutex);
        mScaleExit = true;
    }
    mScaleCond.notify_one();
    for (;;) {
        ScaleDataType item;
        {
            std::lock_guard<std::mutex> lock(mScaleQueueMutex);
            if (mScaleQueue.empty()) {
                break;
            }
            item = mScaleQueue.front();
            mScaleQueue.pop_front();
        }
        av_frame_free(&item.frame);
    }
    JoinWorkers();
    return ACTION_SUCCESS;
}

void VideoDecoder::JoinWorkers()
{
    // A callback running on a worker may stop the decoder; that worker is joined later.
    for (std::unique_ptr<std::thread>* worker : {&mDecodeThread, &mScaleThread, &mSubScaleThread}) {
        if (*worker && (*worker)->joinable() &&
            (*worker)->get_id() != std::this_thread::get_id()) {
            (*worker)->join();
        }
    }
}

int VideoDecoder::PushDecodePacket(const unsigned char* data, unsigned int len, long pts,
                                   int screenState)
{
    if (data == nullptr || len == 0 || len > MAX_PACKET_LEN) {
        LOG_ERROR("input param error: %s", CodeText(INVALID_INPUT_PARAMETER).c_str());
        return INVALID_INPUT_PARAMETER;
    }
    // The decoder reads a few bytes past the end; the padding must be there and zero.
    auto* copy = static_cast<uint8_t*>(av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (copy == nullptr) {
        LOG_ERROR("malloc error, detail: %s", CodeText(NEW_FAILED).c_str());
        return NEW_FAILED;
    }
    if (memcpy_s(copy, len, data, len) != 0) {
        av_free(copy);
        LOG_ERROR("memcpy_s error, detail: %s", CodeText(MEMCPY_FAILED).c_str());
        return MEMCPY_FAILED;
    }
    std::memset(copy + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    {
        std::lock_guard<std::mutex> lock(mDecodeMutex);
        if (mDecodeExit) {
            // Nobody would ever decode or free it.
            av_free(copy);
            LOG_ERROR("decoder stopped, packet refused, detail: %s",
                      CodeText(EXIT_DECODEORSHOW_PROCESS).c_str());
            return EXIT_DECODEORSHOW_PROCESS;
        }
        mDecodeQueue.push_back(DecodeDataType{copy, len, static_cast<uint32_t>(screenState),
                                              pts, mCast.load()});
        mLastArrival = std::chrono::steady_clock::now();
    }
    mDecodeCond.notify_one();
    return ACTION_SUCCESS;
}

void VideoDecoder::PopAndDecode()
{
    while (!mStop.load()) {
        DecodeDataType item;
        bool quiet = false;
        {
            std::unique_lock<std::mutex> lock(mDecodeMutex);
            auto ready = [this] { return mDecodeExit || !mDecodeQueue.empty(); };
            if (HoldsFrames()) {
                // Held frames come out only with more input: a stream that stays quiet gets
                // them shown otherwise. Quiet counts from the last unit's arrival, however long
                // decoding it took. Without held frames the thread sleeps until a unit comes.
                quiet = !mDecodeCond.wait_until(lock, mLastArrival + QUIET_STREAM_AFTER, ready);
            } else {
                mDecodeCond.wait(lock, ready);
            }
            if (mDecodeExit) {
                LOG_INFO("Notify to exit, detail: %s",
                         CodeText(EXIT_DECODEORSHOW_PROCESS).c_str());
                return;
            }
            if (!quiet) {
                item = mDecodeQueue.front();
                mDecodeQueue.pop_front();
            }
        }
        if (quiet) {
            ShowHeldFrames();
            continue;
        }
        int ret = ACTION_SUCCESS;
        if (item.cast != mCodecCast) {
            // The codec keeps reference pictures, reordering depth and held frames from the
            // previous cast; a new cast starts from a decoder that has seen nothing.
            mCodecCast = item.cast;
            ForgetStream();
            ret = ReopenCodec();
        }
        if (ret == ACTION_SUCCESS) {
            ret = FrameDecode(item);
        }
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("Decode error, detail: %s", CodeText(ret).c_str());
            RequestKeyFrame();
        }
        av_free(item.data);
    }
}

bool VideoDecoder::HoldsFrames() const
{
    // Only a stream that reorders keeps pictures back; a plain stream gives each one out with
    // its unit. A quiet spell is seen once: after it the thread sleeps until the next unit.
    const AVCodecContext* codecCtx = decodeInfo->codecCtx;
    return mShowHeldWhenQuiet.load() && codecCtx != nullptr && codecCtx->has_b_frames > 0 &&
           !mQuietSeen && mHeld.Waiting();
}

void VideoDecoder::ShowHeldFrames()
{
    mQuietSeen = true;
    if (mCast.load() != mCodecCast) {
        // The held frames belong to a cast that has ended; its successor opens the codec anew.
        return;
    }
    const std::vector<AVFrame*> shown = mHeld.TakeShowable();
    for (AVFrame* frame : shown) {
        QueueDecodedFrame(frame, mLastRotation, mCodecCast, ScaleDataType::Release::ShownAhead);
    }
    if (!shown.empty()) {
        LOG_INFO("stream quiet, %zu held frames shown", shown.size());
    }
    if (!mHeld.NeedsKeyFrame()) {
        // Shown, or the rest waits for units still to come, which bring it out.
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (mLastQuietRequest != std::chrono::steady_clock::time_point() &&
        now - mLastQuietRequest < QUIET_REQUEST_EVERY) {
        return;
    }
    mLastQuietRequest = now;
    // Their order cannot be told yet: the phone's key frame brings them out (or, if it never
    // answers, the next unit does).
    LOG_INFO("stream quiet, held frames wait for a key frame");
    RequestKeyFrame();
}

void VideoDecoder::DrainBeforeKeyFrame(uint64_t cast)
{
    // An IDR picture ends every reference and is shown after all pictures before it, so the
    // codec may give those out now and start afresh: the units that follow need nothing older.
    AVCodecContext* codecCtx = decodeInfo->codecCtx;
    int shown = 0;
    if (avcodec_send_packet(codecCtx, nullptr) == 0) {
        while (AVFrame* frame = NextFrame(codecCtx)) {
            ++shown;
            PassOnFrame(frame, mLastRotation, cast, true);
        }
    }
    avcodec_flush_buffers(codecCtx);
    mHeld.Clear();
    LOG_INFO("key frame after a quiet stream, %d held frames given out first", shown);
}

int VideoDecoder::PassOnFrame(AVFrame* frame, uint32_t rotation, uint64_t cast, bool drained)
{
    const bool shown = mHeld.GivenOut(frame, drained);
    CameOut(frame->pts, drained);
    if (shown) {
        av_frame_free(&frame);  // a quiet spell showed it already
        return ACTION_SUCCESS;
    }
    return QueueDecodedFrame(frame, rotation, cast,
                             drained ? ScaleDataType::Release::Drained
                                     : ScaleDataType::Release::Decoded);
}

void VideoDecoder::NoteHeldUse()
{
    std::lock_guard<std::mutex> lock(mHeldUseMutex);
    mHeldPeak.pictures = std::max(mHeldPeak.pictures, mHeld.Count());
    mHeldPeak.bytes = std::max(mHeldPeak.bytes, mHeld.Bytes());
}

VideoDecoder::HeldUse VideoDecoder::HeldPicturesPeak()
{
    std::lock_guard<std::mutex> lock(mHeldUseMutex);
    return mHeldPeak;
}

void VideoDecoder::ForgetStream()
{
    mHeld.Reset();
    mOrder.Reset();
    mQuietSeen = false;
}

void VideoDecoder::CameOut(int64_t seq, bool drained)
{
    using Release = ScaleDataType::Release;
    std::deque<ScaleDataType> dropped;
    {
        std::lock_guard<std::mutex> lock(mScaleQueueMutex);
        for (ScaleDataType& waiting : mScaleQueue) {
            if (waiting.release == Release::ShownAhead && waiting.frame->pts == seq) {
                // The decoder's own copy: a plain decoder would give this picture out now (or,
                // by the drain, later still).
                waiting.release = drained ? Release::Drained : Release::Decoded;
            } else if (waiting.release == Release::Drained && !drained) {
                // The decoder gives out its pictures in display order, and nothing it held
                // before the drain: a plain decoder would have given the drained ones out by now.
                waiting.release = Release::Decoded;
            }
        }
        TrimWaiting(mFrameClock->Now(), dropped);
    }
    FreeDropped(dropped);
}

void VideoDecoder::TrimWaiting(FrameClock::Clock::time_point now, std::deque<ScaleDataType>& dropped)
{
    // What waits is fed to FrameBacklogRule as the window model feeds it: a display that works a
    // backlog off soon enough shows every frame, a burst included; one that does not gets the
    // newest, so that the picture stays current, and no more wait than memory allows. A picture that a quiet stream brings out early counts only
    // from when a plain decoder would give it out, so it never pushes out one that the decoder
    // gave out before it (a plain decoder would have shown that one first), whatever the
    // display's pace. Those early pictures are bounded too: a stream of key frames each after a
    // quiet spell brings out a few with no later unit's.
    using Release = ScaleDataType::Release;
    size_t counted = static_cast<size_t>(
        std::count_if(mScaleQueue.begin(), mScaleQueue.end(),
                      [](const ScaleDataType& w) { return w.release == Release::Decoded; }));
    while (!mScaleQueue.empty() &&
           (mPace.OldestGivesWay(now, counted, MOST_WAITING_FRAMES) ||
            mScaleQueue.size() > MOST_WAITING_FRAMES + MAX_EARLY_FRAMES)) {
        if (mScaleQueue.front().release == Release::Decoded) {
            --counted;
        }
        dropped.push_back(mScaleQueue.front());
        mScaleQueue.pop_front();
    }
}

void VideoDecoder::FreeDropped(std::deque<ScaleDataType>& dropped)
{
    for (ScaleDataType& old : dropped) {
        LOG_DEBUG("display behind, decoded frame dropped");
        av_frame_free(&old.frame);
    }
}

int VideoDecoder::ReopenCodec()
{
    std::lock_guard<std::mutex> lock(mContextMutex);
    DecodeInfo* info = decodeInfo.get();
    avcodec_free_context(&info->codecCtx);
    if (info->codec == nullptr) {
        return INVALID_INPUT_PARAMETER;
    }
    info->codecCtx = avcodec_alloc_context3(info->codec);
    if (info->codecCtx != nullptr) {
        mHeld.Watch(info->codecCtx);
    }
    if (info->codecCtx == nullptr || avcodec_open2(info->codecCtx, info->codec, nullptr) < 0) {
        avcodec_free_context(&info->codecCtx);
        LOG_ERROR("open codec failed, detail: %s", CodeText(INVALID_INPUT_PARAMETER).c_str());
        return INVALID_INPUT_PARAMETER;
    }
    return ACTION_SUCCESS;
}

void VideoDecoder::RequestKeyFrame()
{
    std::lock_guard<std::mutex> lock(mRequesterMutex);
    if (mKeyFrameRequester != nullptr) {
        mKeyFrameRequester->RequestKeyFrame();
    }
}

int VideoDecoder::FrameDecode(DecodeDataType& item)
{
    DecodeInfo* info = decodeInfo.get();
    AVPacket* packet = info->packet;
    if (info->codecCtx == nullptr || packet == nullptr) {
        // The codec could not be opened for this cast; each unit asks for a key frame again.
        return DECODE_FAILED;
    }
    const UnitKind kind = ScanUnit(item.data, item.len);
    const DisplayPlace place = mOrder.Read(item.data, item.len, kind.keyFrame);
    const bool afterQuiet = kind.keyFrame && mQuietSeen && mHeld.Waiting();
    if (afterQuiet) {
        // Most likely the key frame asked for: the pictures held over the quiet spell go first.
        DrainBeforeKeyFrame(item.cast);
    }
    mQuietSeen = false;
    // The packet takes over the copy (padding included), so the decoder need not copy it again.
    packet->buf = av_buffer_create(item.data, item.len + AV_INPUT_BUFFER_PADDING_SIZE,
                                   av_buffer_default_free, nullptr, 0);
    if (packet->buf == nullptr) {
        LOG_ERROR("allocate packet failed, detail: %s", CodeText(NEW_FAILED).c_str());
        return NEW_FAILED;
    }
    item.data = nullptr;
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(item.len);
    const int64_t seq = ++mUnitSeq;
    packet->pts = seq;
    mHeld.BeginUnit();
    int ret = avcodec_send_packet(info->codecCtx, packet);
    av_packet_unref(packet);
    mHeld.EndUnit(seq, place, DisplayStep::TakenOf(ret < 0, kind.slices), info->codecCtx->width,
                  info->codecCtx->height, info->codecCtx->has_b_frames);
    NoteHeldUse();
    if (ret < 0) {
        LOG_ERROR("packet decode error, detail: %s", CodeText(DECODE_FAILED).c_str());
        return DECODE_FAILED;
    }
    mLastRotation = item.screenState;
    // One packet may complete several frames; a decoder that wants more input is no failure.
    int result = ACTION_SUCCESS;
    for (;;) {
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            LOG_ERROR("allocate pFrame failed, detail: %s", CodeText(NEW_FAILED).c_str());
            return NEW_FAILED;
        }
        ret = avcodec_receive_frame(info->codecCtx, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            av_frame_free(&frame);
            break;
        }
        if (ret < 0) {
            LOG_ERROR("allocate pFrame failed, detail: %s", CodeText(DECODE_FAILED).c_str());
            av_frame_free(&frame);
            return DECODE_FAILED;
        }
        int accepted = PassOnFrame(frame, item.screenState, item.cast, false);
        if (accepted != ACTION_SUCCESS) {
            result = accepted;
        }
    }
    if (afterQuiet) {
        // Nothing comes before the key frame now, and the stream likely still stands (the phone
        // answered a request): it shows at once rather than after another quiet spell.
        for (AVFrame* frame : mHeld.TakeShowable()) {
            QueueDecodedFrame(frame, item.screenState, item.cast,
                              ScaleDataType::Release::ShownAhead);
        }
    }
    return result;
}

int VideoDecoder::QueueDecodedFrame(AVFrame* frame, uint32_t rotation, uint64_t cast,
                                    ScaleDataType::Release release)
{
    DecodeInfo* info = decodeInfo.get();
    if (mBlackHold.load()) {
        // Start-up black hold. Checked first without the scale lock, which a slow display
        // holds for long; the decoder must keep decoding meanwhile.
        std::lock_guard<std::mutex> lock(mScaleMutex);
        if (info->firstFrame == 1 && CmptScreenState() == -1) {
            av_frame_free(&frame);
            return ACTION_SUCCESS;
        }
    }
    int orientation = ((rotation & ~2u) == 1u) ? 1 : 0;
    bool fits = (orientation == 1) ? frame->width >= frame->height
                                   : frame->width <= frame->height;
    if (!fits) {
        LOG_ERROR("Screen state error, Screen state:%d, pFrame->width:%d, pFrame->height:%d",
                  orientation, frame->width, frame->height);
        av_frame_free(&frame);
        return DECODE_FAILED;
    }
    std::deque<ScaleDataType> dropped;
    {
        std::lock_guard<std::mutex> lock(mScaleQueueMutex);
        if (mScaleExit || cast != mCast.load()) {
            av_frame_free(&frame);
            return ACTION_SUCCESS;
        }
        mScaleQueue.push_back(ScaleDataType{frame, orientation, cast, release});
        ++mRoad.came;
        const auto now = mFrameClock->Now();
        mPace.FrameCame(now);
        TrimWaiting(now, dropped);
    }
    mScaleCond.notify_one();
    FreeDropped(dropped);
    return ACTION_SUCCESS;
}

void VideoDecoder::SetFrameClock(const FrameClock* clock)
{
    std::lock_guard<std::mutex> lock(mScaleQueueMutex);
    mFrameClock = clock != nullptr ? clock : &FrameClock::Steady();
}

VideoDecoder::FrameRoad VideoDecoder::Road()
{
    std::lock_guard<std::mutex> lock(mScaleQueueMutex);
    FrameRoad road = mRoad;
    road.waiting = mScaleQueue.size();
    return road;
}

void VideoDecoder::SetKeyFrameRequester(IKeyFrameRequest* requester)
{
    std::lock_guard<std::mutex> lock(mRequesterMutex);
    mKeyFrameRequester = requester;
}

void VideoDecoder::ShowHeldPicturesWhenQuiet(bool on)
{
    mShowHeldWhenQuiet.store(on);
}

void VideoDecoder::ResetCast()
{
    std::deque<DecodeDataType> units;
    {
        std::lock_guard<std::mutex> lock(mDecodeMutex);
        mCast.fetch_add(1);
        units.swap(mDecodeQueue);
    }
    std::deque<ScaleDataType> frames;
    {
        std::lock_guard<std::mutex> lock(mScaleQueueMutex);
        frames.swap(mScaleQueue);
        mPace.Reset();
    }
    for (DecodeDataType& unit : units) {
        av_free(unit.data);
    }
    for (ScaleDataType& frame : frames) {
        av_frame_free(&frame.frame);
    }
    std::lock_guard<std::mutex> lock(mScaleMutex);
    DecodeInfo* info = decodeInfo.get();
    info->firstFrame = 1;
    mBlackHold.store(true);
    info->screenState = 0;
    info->lastScreenState = 0;
    info->shortSide = 0;
    info->longSide = 0;
    if (info->pFrameYUV != nullptr) {
        av_frame_unref(info->pFrameYUV);
    }
}

// ---- scaling ----

void VideoDecoder::RegisterPlayCallback(const PlayCallback& callback)
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    mPlayCallback = callback;
}

void VideoDecoder::RegisterFirstFrameCallback(const FirstFrameCallback& callback)
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    mFirstFrameCallback = callback;
}

void VideoDecoder::RegisterWidthHeightCallback(const WidthHeightCallback& callback)
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    mWidthHeightCallback = callback;
}

void VideoDecoder::RegisterInitFullScreenParCallback(int availableHeight, int screenWidth,
                                                     int screenHeight) const
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    DecodeInfo* info = decodeInfo.get();
    info->desktopAvailableHeight = availableHeight;
    info->desktopWidth = screenWidth;
    info->desktopHeight = screenHeight;
    info->fullPortraitHeight = availableHeight;
    info->fullLandscapeWidth = screenWidth;
    info->fullLandscapeHeight = screenHeight;
    if (info->shortSide != 0) {
        // Registered after the first frame: the full-screen sizes follow that frame's shape.
        InitFullScreenSizes();
    }
}

void VideoDecoder::PopAndScale()
{
    while (!mStop.load()) {
        ScaleDataType item;
        std::deque<ScaleDataType> dropped;
        {
            std::unique_lock<std::mutex> lock(mScaleQueueMutex);
            mScaleCond.wait(lock, [this] { return mScaleExit || !mScaleQueue.empty(); });
            if (mScaleExit) {
                LOG_INFO("Notify to exit, detail: %s",
                         CodeText(EXIT_DECODEORSHOW_PROCESS).c_str());
                break;
            }
            // The display's pace is known better now than when these frames came.
            const auto now = mFrameClock->Now();
            TrimWaiting(now, dropped);
            item = mScaleQueue.front();
            mScaleQueue.pop_front();
            ++mRoad.taken;
            mPace.FrameTaken(now, !mScaleQueue.empty());
        }
        FreeDropped(dropped);
        int ret = FrameScale(item);
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("Scale error, detail: %s", CodeText(ret).c_str());
        }
        av_frame_free(&item.frame);
    }
    // Wakes the lower-half thread so that it sees the stop and ends.
    mHalfStart.Post();
}

bool VideoDecoder::UsesResizeStep() const
{
    const DecodeInfo* info = decodeInfo.get();
    // libyuv resizes planar 4:2:0 only; any other layout goes through one conversion.
    return info->fullScreen && info->screenState == 1 && IsPlanar420(info->pFrameYUV->format);
}

bool VideoDecoder::SourceChanged() const
{
    const DecodeInfo* info = decodeInfo.get();
    return info->pFrameYUV->width != info->scaleSrcWidth ||
           info->pFrameYUV->height != info->scaleSrcHeight ||
           info->pFrameYUV->format != info->scaleSrcFormat;
}

int VideoDecoder::FrameScale(ScaleDataType& item)
{
    std::unique_lock<std::mutex> lock(mScaleMutex);
    DecodeInfo* info = decodeInfo.get();
    if (item.cast != mCast.load()) {
        return ACTION_SUCCESS;  // taken just before a new cast began
    }
    info->screenState = item.screenState;
    av_frame_unref(info->pFrameYUV);
    if (av_frame_ref(info->pFrameYUV, item.frame) < 0) {
        LOG_ERROR("packet decode error, detail: %s", CodeText(DECODE_FAILED).c_str());
        return DECODE_FAILED;
    }
    int ret = ACTION_SUCCESS;
    if (info->firstFrame == 1) {
        InitFirstFrameParameter();
        ret = InitFrameScale();
    } else if (info->screenState != info->lastScreenState ||
               info->fullScreen != info->lastFullScreen || info->swsCtx == nullptr ||
               info->rgbBuffer == nullptr || SourceChanged()) {
        // A new source size (the phone changed its encoding) needs new contexts as well:
        // the old ones would read past the smaller picture.
        ret = InitFrameScale();
    }
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    // The RGB24 picture is only made for a play callback.
    const bool rgb24 = static_cast<bool>(mPlayCallback);
    if (rgb24) {
        SingleFrameScale();
    }
    // The window's callbacks may block (a bus call); run under the scale lock they would hold
    // up the decode thread's black hold and a full-screen switch. They run after it is released.
    WidthHeightCallback turned;
    if (mWidthHeightCallback && info->screenState != info->lastScreenState &&
        info->firstFrame == 0) {
        LOG_INFO("Notify UI! Screen state:%d, Full screen:%d", info->screenState,
                 info->fullScreen ? 1 : 0);
        turned = mWidthHeightCallback;
    }
    FirstFrameCallback first;
    if (mFirstFrameCallback && info->firstFrame == 1) {
        first = mFirstFrameCallback;
        info->firstFrame = 0;
        mBlackHold.store(false);
    }
    const int frameWidth = info->pFrameYUV->width;
    const int frameHeight = info->pFrameYUV->height;
    const int screenState = info->screenState;
    info->lastScreenState = info->screenState;
    info->lastFullScreen = info->fullScreen;
    if (turned || first) {
        lock.unlock();
        if (turned) {
            turned(screenState);
        }
        if (first) {
            first(frameWidth, frameHeight, screenState);
        }
        lock.lock();
        if (item.cast != mCast.load()) {
            return ACTION_SUCCESS;  // a new cast began meanwhile: this picture is no longer its
        }
    }
    DeliverPicture();
    if (rgb24 && mPlayCallback) {
        mPlayCallback(info->rgbBuffer, info->width, info->height);
    }
    return ACTION_SUCCESS;
}

void VideoDecoder::DeliverPicture()
{
    DecodeInfo* info = decodeInfo.get();
    const AVFrame* src = info->pFrameYUV;
    if (mPictureTarget == nullptr || src == nullptr || src->data[0] == nullptr) {
        return;
    }
    int width = info->width;
    int height = info->height;
    int stride = 0;
    uint8_t* pixels = mPictureTarget->BeginPicture(width, height, stride);
    if (pixels == nullptr) {
        return;
    }
    bool written = false;
    const bool sameSize = width == src->width && height == src->height;
    if (width > 0 && height > 0 && stride >= 4 * width && sameSize && IsPlanar420(src->format)) {
        // At the decoded size only the colours change: libyuv converts any width whole, and
        // nothing past the picture (SameSizeFlags).
        const auto convert = src->format == AV_PIX_FMT_YUVJ420P ? libyuv::J420ToARGB : libyuv::I420ToARGB;
        written = convert(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                          src->linesize[2], pixels, stride, width, height) == 0;
    } else if (width > 0 && height > 0 && stride >= 4 * width) {
        // One pass: libswscale scales the decoded planes line by line and converts each line
        // straight into the target's pixels; the context is made again only when a size changes.
        info->targetSwsCtx = sws_getCachedContext(
            info->targetSwsCtx, src->width, src->height, static_cast<AVPixelFormat>(src->format),
            width, height, AV_PIX_FMT_BGRA, sameSize ? SameSizeFlags(width, SWS_BILINEAR) : SWS_BILINEAR,
            nullptr, nullptr, nullptr);
        if (info->targetSwsCtx != nullptr) {
            uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
            int strides[4] = {stride, 0, 0, 0};
            written = sws_scale(info->targetSwsCtx, src->data, src->linesize, 0, src->height,
                                planes, strides) == height;
        }
    }
    if (!written) {
        LOG_ERROR("picture conversion to %dx%d failed", width, height);
    }
    mPictureTarget->EndPicture(written);
}

void VideoDecoder::SetPictureTarget(IPictureTarget* target)
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    mPictureTarget = target;
}

void VideoDecoder::InitFirstFrameParameter()
{
    DecodeInfo* info = decodeInfo.get();
    int w = info->pFrameYUV->width;
    int h = info->pFrameYUV->height;
    info->longSide = std::max(w, h);
    info->shortSide = std::min(w, h);
    int longSide = info->longSide;
    int shortSide = info->shortSide;
    info->portraitWidth = 360;
    info->portraitHeight = MulDiv(longSide, 360, shortSide);
    info->landscapeWidth = Down4(MulDiv(longSide, 360, shortSide));
    info->landscapeHeight = 360;
    InitFullScreenSizes();
}

void VideoDecoder::InitFullScreenSizes() const
{
    DecodeInfo* info = decodeInfo.get();
    int longSide = info->longSide;
    int shortSide = info->shortSide;
    info->fullPortraitHeight = info->desktopAvailableHeight;
    info->fullLandscapeWidth = info->desktopWidth;
    info->fullLandscapeHeight = info->desktopHeight;
    if (info->fullPortraitHeight != 0) {
        info->fullPortraitWidth = Down4(MulDiv(shortSide, info->fullPortraitHeight, longSide));
    }
    if (info->fullLandscapeWidth != 0) {
        int h = MulDiv(shortSide, info->fullLandscapeWidth, longSide);
        if (h < info->fullLandscapeHeight) {
            info->fullLandscapeHeight = h;
        } else {
            info->fullLandscapeWidth =
                Down4(MulDiv(longSide, info->fullLandscapeHeight, shortSide));
        }
    }
}

int VideoDecoder::InitFrameScaleParameter()
{
    DecodeInfo* info = decodeInfo.get();
    if (!info->fullScreen) {
        info->width = info->screenState == 0 ? info->portraitWidth : info->landscapeWidth;
        info->height = info->screenState == 0 ? info->portraitHeight : info->landscapeHeight;
    } else {
        info->width = info->screenState == 0 ? info->fullPortraitWidth : info->fullLandscapeWidth;
        info->height =
            info->screenState == 0 ? info->fullPortraitHeight : info->fullLandscapeHeight;
    }
    LOG_INFO("screen state:%d, full screen:%d, target %dx%d, frame %dx%d", info->screenState,
             info->fullScreen ? 1 : 0, info->width, info->height, info->pFrameYUV->width,
             info->pFrameYUV->height);
    if (info->width <= 0 || info->height <= 0) {
        info->ySize = 0;
        LOG_ERROR("scale size error, detail: %s", CodeText(RESIZE_ERROR).c_str());
        return RESIZE_ERROR;
    }
    info->yuvBufferSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, info->width, info->height, 1);
    info->rgbBufferSize = av_image_get_buffer_size(AV_PIX_FMT_RGB24, info->width, info->height, 1);
    info->ySize = info->width * info->height;
    // Each chroma plane covers the rounded-up half of both sides, odd sizes included.
    info->uvSize = ((info->width + 1) / 2) * ((info->height + 1) / 2);
    av_freep(&info->yuvBuffer);
    av_freep(&info->rgbBuffer);
    return ACTION_SUCCESS;
}

int VideoDecoder::InitFrameScale()
{
    DecodeInfo* info = decodeInfo.get();
    int ret = InitFrameScaleParameter();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    if (info->yuvBufferSize <= 0 || info->rgbBufferSize <= 0) {
        LOG_ERROR("scale size error, detail: %s", CodeText(RESIZE_ERROR).c_str());
        return RESIZE_ERROR;
    }
    info->yuvBuffer = static_cast<uint8_t*>(av_malloc(info->yuvBufferSize));
    info->rgbBuffer = static_cast<uint8_t*>(av_malloc(info->rgbBufferSize));
    if (info->yuvBuffer == nullptr || info->rgbBuffer == nullptr) {
        av_freep(&info->yuvBuffer);
        av_freep(&info->rgbBuffer);
        LOG_ERROR("malloc error, detail: %s", CodeText(NEW_FAILED).c_str());
        return NEW_FAILED;
    }
    FreeScaleContext();
    av_frame_unref(info->pFrameRGB);
    av_frame_unref(info->pFrameScale);
    av_image_fill_arrays(info->pFrameRGB->data, info->pFrameRGB->linesize, info->rgbBuffer,
                         AV_PIX_FMT_RGB24, info->width, info->height, 1);
    info->pFrameRGB->width = info->width;
    info->pFrameRGB->height = info->height;
    info->pFrameRGB->format = AV_PIX_FMT_RGB24;
    info->scaleSrcWidth = info->pFrameYUV->width;
    info->scaleSrcHeight = info->pFrameYUV->height;
    info->scaleSrcFormat = info->pFrameYUV->format;
    if (UsesResizeStep()) {
        info->pFrameScale->width = info->width;
        info->pFrameScale->height = info->height;
        info->pFrameScale->format = AV_PIX_FMT_YUV420P;
        info->pFrameScale->linesize[0] = info->width;
        info->pFrameScale->linesize[1] = (info->width + 1) / 2;
        info->pFrameScale->linesize[2] = (info->width + 1) / 2;
        // Same-size colour conversion: fast bilinear where libswscale's converter is right.
        int flags = SameSizeFlags(info->width, SWS_FAST_BILINEAR);
        info->swsCtx = sws_getContext(info->width, info->height, AV_PIX_FMT_YUV420P, info->width,
                                      info->height, AV_PIX_FMT_RGB24, flags, nullptr, nullptr,
                                      nullptr);
    } else {
        AllocScaleContext();
    }
    if (info->swsCtx == nullptr ||
        (!UsesResizeStep() && mScaleMode == 2 && info->swsCtx2 == nullptr)) {
        LOG_ERROR("scale context error, detail: %s", CodeText(NEW_FAILED).c_str());
        FreeScaleContext();
        info->scaleSrcFormat = -1;
        return NEW_FAILED;
    }
    return ACTION_SUCCESS;
}

void VideoDecoder::AllocScaleContext()
{
    DecodeInfo* info = decodeInfo.get();
    int sw = info->pFrameYUV->width;
    int sh = info->pFrameYUV->height;
    auto srcFormat = static_cast<AVPixelFormat>(info->pFrameYUV->format);
    const int flags = sw == info->width && sh == info->height ? SameSizeFlags(sw, SWS_BILINEAR) : SWS_BILINEAR;
    if (sh % 2 != 0 || info->height % 2 != 0) {
        mScaleMode = 1;
        info->swsCtx = sws_getContext(sw, sh, srcFormat, info->width, info->height,
                                      AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr);
    } else {
        mScaleMode = 2;
        info->swsCtx = sws_getContext(sw, sh / 2, srcFormat, info->width, info->height / 2,
                                      AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr);
        info->swsCtx2 = sws_getContext(sw, sh / 2, srcFormat, info->width, info->height / 2,
                                       AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr);
    }
}

void VideoDecoder::FreeScaleContext()
{
    DecodeInfo* info = decodeInfo.get();
    sws_freeContext(info->swsCtx);
    info->swsCtx = nullptr;
    sws_freeContext(info->swsCtx2);
    info->swsCtx2 = nullptr;
}

void VideoDecoder::SingleFrameScale()
{
    DecodeInfo* info = decodeInfo.get();
    AVFrame* src = info->pFrameYUV;
    const int dstW = info->width;
    const int dstH = info->height;
    if (UsesResizeStep()) {
        const int chromaStride = (dstW + 1) / 2;
        uint8_t* dstY = info->yuvBuffer;
        uint8_t* dstU = dstY + info->ySize;
        uint8_t* dstV = dstU + info->uvSize;
        libyuv::I420Scale(src->data[0], src->linesize[0], src->data[1], src->linesize[1],
                          src->data[2], src->linesize[2], src->width, src->height, dstY, dstW,
                          dstU, chromaStride, dstV, chromaStride, dstW, dstH,
                          libyuv::kFilterBilinear);
        uint8_t* planes[4] = {dstY, dstU, dstV, nullptr};
        int strides[4] = {dstW, chromaStride, chromaStride, 0};
        uint8_t* rgb[4] = {info->rgbBuffer, nullptr, nullptr, nullptr};
        int rgbStride[4] = {3 * dstW, 0, 0, 0};
        info->pFrameScale->data[0] = dstY;
        info->pFrameScale->data[1] = dstU;
        info->pFrameScale->data[2] = dstV;
        int rows = sws_scale(info->swsCtx, planes, strides, 0, dstH, rgb, rgbStride);
        info->pFrameScale->data[0] = nullptr;
        info->pFrameScale->data[1] = nullptr;
        info->pFrameScale->data[2] = nullptr;
        if (rows < 1) {
            LOG_ERROR("retScale = %d decodeInfo->height = %d\n", rows, dstH);
        }
        return;
    }
    if (src->width == dstW && src->height == dstH && IsPlanar420(src->format)) {
        // At the picture's own size only the colours change: libyuv converts any width whole, in
        // one pass, and nothing past the picture (SameSizeFlags). Its RAW is RGB24, red first.
        const auto convert = src->format == AV_PIX_FMT_YUVJ420P ? libyuv::J420ToRAW : libyuv::I420ToRAW;
        if (convert(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                    src->linesize[2], info->rgbBuffer, 3 * dstW, dstW, dstH) != 0) {
            LOG_ERROR("picture conversion at %dx%d failed", dstW, dstH);
        }
        return;
    }
    const int mode = mScaleMode;
    if (mode == 2) {
        mHalfStart.Post();
    }
    AVFrame* upper = av_frame_clone(src);
    if (upper == nullptr) {
        LOG_ERROR("the clone frame is null !!");
    } else {
        upper->crop_bottom = static_cast<size_t>((mode - 1) * src->height / mode);
        av_frame_apply_cropping(upper, AV_FRAME_CROP_UNALIGNED);
        uint8_t* rgb[4] = {info->rgbBuffer, nullptr, nullptr, nullptr};
        int rgbStride[4] = {3 * dstW, 0, 0, 0};
        int rows = sws_scale(info->swsCtx, upper->data, upper->linesize, 0, upper->height, rgb,
                             rgbStride);
        if (rows < 1) {
            LOG_ERROR("retScale = %d decodeInfo->height = %d\n", rows, dstH);
        }
        av_frame_free(&upper);
    }
    if (mode == 2) {
        mHalfDone.Wait();
    }
}

void VideoDecoder::SubScale1()
{
    DecodeInfo* info = decodeInfo.get();
    for (;;) {
        mHalfStart.Wait();
        if (mStop.load()) {
            mHalfDone.Post();
            return;
        }
        // Runs only between the scale thread's post and its wait, under its scale lock.
        AVFrame* lower = av_frame_clone(info->pFrameYUV);
        if (lower == nullptr) {
            LOG_ERROR("the clone frame is null !!");
            mHalfDone.Post();
            continue;
        }
        lower->crop_top = static_cast<size_t>(lower->height / 2);
        av_frame_apply_cropping(lower, AV_FRAME_CROP_UNALIGNED);
        uint8_t* rgb[4] = {info->rgbBuffer + info->rgbBufferSize / 2, nullptr, nullptr, nullptr};
        int rgbStride[4] = {3 * info->width, 0, 0, 0};
        int rows = sws_scale(info->swsCtx2, lower->data, lower->linesize, 0, lower->height, rgb,
                             rgbStride);
        int halfHeight = lower->height;
        av_frame_free(&lower);
        mHalfDone.Post();
        if (rows < 1) {
            LOG_ERROR("retScale1 = %d height=%d\n", rows, halfHeight);
        }
    }
}

void VideoDecoder::FullScreenSignalScale(bool fullScreen)
{
    std::lock_guard<std::mutex> lock(mScaleMutex);
    DecodeInfo* info = decodeInfo.get();
    info->fullScreen = fullScreen;
    if (mStop.load()) {
        // The lower-half worker is gone: a split conversion would wait for it for ever.
        return;
    }
    if (info->pFrameYUV == nullptr || info->pFrameYUV->data[0] == nullptr) {
        // Nothing shown yet (or the decoder not started): the next frame picks the mode up.
        LOG_ERROR("scale size error, detail: %s", CodeText(RESIZE_ERROR).c_str());
        return;
    }
    if (InitFrameScale() == ACTION_SUCCESS) {
        if (mPlayCallback) {
            SingleFrameScale();
            mPlayCallback(info->rgbBuffer, info->width, info->height);
        }
        DeliverPicture();
    }
}

int VideoDecoder::CmptBlackPixel(int row, int column, int lumaThreshold,
                                 int chromaThreshold) const
{
    const AVFrame* f = decodeInfo->pFrameYUV;
    int luma = f->data[0][row * f->linesize[0] + column];
    int cb = f->data[1][(row * f->linesize[1] + column) / 2];
    int cr = f->data[2][(row * f->linesize[2] + column) / 2];
    bool black = luma <= lumaThreshold && std::abs(cb - 127) < chromaThreshold &&
                 std::abs(cr - 127) < chromaThreshold;
    return black ? 0 : 1;
}

int VideoDecoder::CmptScreenState() const
{
    const AVFrame* f = decodeInfo->pFrameYUV;
    if (f == nullptr || f->data[0] == nullptr || !IsPlanar420(f->format)) {
        return 1;
    }
    const int w = f->width;
    const int h = f->height;
    const int half = w / 2;
    int left = half;
    int rightStop = half;
    bool anyRow = false;
    for (int row = 0; row < h; row += kBlackRowStep) {
        int count = 0;
        while (count < half && CmptBlackPixel(row, count, kBlackLuma, kBlackChroma) == 0) {
            ++count;
        }
        int column = w - 1;
        while (column > half && CmptBlackPixel(row, column, kBlackLuma, kBlackChroma) == 0) {
            --column;
        }
        if (!anyRow) {
            left = count;
            rightStop = column;
            anyRow = true;
        } else {
            left = std::min(left, count);
            rightStop = std::max(rightStop, column);
        }
    }
    int right = w - 1 - rightStop;
    int border = std::max(left, right);
    return static_cast<float>(border) > kBlackBorderShare * static_cast<float>(w) ? -1 : 1;
}

}  // namespace Nevra
