// Decoding and scaling against ffmpeg's own decoding and bilinear scaling of real libx264 clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>

#include "annexb.h"
#include "errorcode.h"
#include "mediatestsupport.h"
#include "tempdir.h"
#include "testutils.h"
#include "videodecoder/framebacklog.h"
#include "videodecoder/videodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace MediaTest;
using NevraTest::ReadFileBytes;
using NevraTest::SplitAccessUnits;
using NevraTest::TempDir;
using Nevra::FrameBacklogRule;
using Nevra::VideoDecoder;

namespace {

constexpr double kMinPsnr = 35.0;
constexpr int kClipFrames = 8;
// Pictures the decoder holds back for reordering in the clips with B-frames (two in a row, and
// x264's pyramid of three, whose middle one the other two refer to).
constexpr size_t kHeld = 2;
const char* const kPyramid = "bframes=3:b-pyramid=normal";

// A phone's side of key-frame requests: it counts them, and answers the first with the key frame
// it was given, while it is given one (by default it ignores them, as a phone may). The answer
// goes into its stream: to the decoder that asked and to another one that watches the same
// stream, if given.
class CountingRequests : public Nevra::IKeyFrameRequest {
public:
    void AnswerWith(VideoDecoder* decoder, const Bytes& keyUnit, VideoDecoder* watching = nullptr)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDecoder = decoder;
        mWatching = watching;
        mKeyUnit = keyUnit;
    }
    int RequestKeyFrame() override
    {
        VideoDecoder* answering = nullptr;
        VideoDecoder* watching = nullptr;
        Bytes keyUnit;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCount;
            std::swap(answering, mDecoder);
            std::swap(watching, mWatching);
            keyUnit = mKeyUnit;
        }
        mCond.notify_all();
        for (VideoDecoder* decoder : {answering, watching}) {
            if (decoder != nullptr) {
                decoder->PushDecodePacket(keyUnit.data(), static_cast<unsigned>(keyUnit.size()),
                                          0, 0);
            }
        }
        return 1;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    bool WaitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(60000)), [&] { return mCount >= count; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    int mCount = 0;
    VideoDecoder* mDecoder = nullptr;
    VideoDecoder* mWatching = nullptr;
    Bytes mKeyUnit;
};

// The parameter sets that open a key unit, without its slices.
Bytes ParameterSets(const Bytes& unit)
{
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return Bytes(unit.begin(), unit.begin() + static_cast<long>(i));
        }
    }
    return unit;
}

// Whether the unit carries an IDR slice.
bool IsKeyUnit(const Bytes& unit)
{
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

// A row of the pause table (APauseAnywhereInAGroupShowsTheNewestFrame).
struct PauseRow {
    const char* clip;
    size_t held;      // pictures the decoder holds back in this clip
    size_t group;     // 0: the stream's first group of pictures, 1: the next
    size_t sent;      // units of that group sent before the pause
    int pauseMs;
    bool answers;     // the phone answers a key-frame request (with a key frame)
    bool ordered;     // the order of what was sent is proven: the newest frame shows
};

struct Clip {
    std::string path;
    std::vector<Bytes> units;
};

class VideoDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new TempDir();
        sClips = new std::map<std::string, Clip>();
    }
    static void TearDownTestSuite()
    {
        delete sClips;
        sClips = nullptr;
        delete sDir;
        sDir = nullptr;
    }

    // A clip of the table below, made when a test first asks for it: ctest runs the suite in
    // parts, each of which needs only some of them. Rows that run side by side may ask at once.
    static const Clip& GetClip(const std::string& name)
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        auto known = sClips->find(name);
        if (known != sClips->end()) {
            return known->second;
        }
        auto make = [](const std::string& name, int w, int h, int bFrames,
                       int frames = kClipFrames, int keyInterval = 250) {
            Clip clip;
            clip.path = MakeClip(sDir->Path(), name, w, h, frames, keyInterval, bFrames);
            clip.units = SplitAccessUnits(ReadFileBytes(clip.path));
            return clip;
        };
        // Frames that carry their number, with B-frames (or as given): three groups of pictures
        // of 20 frames, two B-frames in a row, three in x264's pyramid, and none...
        auto numbered = [](const std::string& name, int frames, int keyInterval,
                           int bFrames = 2, const std::string& params = "") {
            Clip clip;
            clip.path = MakeNumberedClip(sDir->Path(), name, 240, 520, frames, 30, bFrames,
                                         keyInterval, params);
            clip.units = SplitAccessUnits(ReadFileBytes(clip.path));
            return clip;
        };
        const std::map<std::string, std::function<Clip()>> recipes = {
            {"portrait", [&] { return make("portrait", 540, 1170, 0); }},
            {"landscape", [&] { return make("landscape", 1170, 540, 0); }},
            {"oddtarget", [&] { return make("oddtarget", 240, 522, 0); }},
            {"bframes", [&] { return make("bframes", 240, 522, 2); }},
            {"groups", [&] { return numbered("groups", 60, 20); }},
            {"groups-pyramid", [&] { return numbered("groups-pyramid", 60, 20, 3, kPyramid); }},
            {"groups-plain", [&] { return numbered("groups-plain", 60, 20, 0); }},
            {"long-plain", [&] { return numbered("long-plain", 180, 60, 0); }},
            // ...a single long group, with each of them...
            {"slow", [&] { return numbered("slow", 30, 250); }},
            {"slow-pyramid", [&] { return numbered("slow-pyramid", 30, 250, 3, kPyramid); }},
            {"slow-plain", [&] { return numbered("slow-plain", 30, 250, 0); }},
            // ...and bursts, short and long, each followed by a key frame.
            {"burst-short", [&] { return numbered("burst-short", 11, 10); }},
            {"burst-long", [&] { return numbered("burst-long", 41, 40); }},
        };
        return sClips->emplace(name, recipes.at(name)()).first->second;
    }

    // A display's pace here would be the test machine's, which a busy machine lowers: these rows
    // run on a clock that stands still, so that no frame gives way to it, only to memory. The
    // rows of the display's pace drive a clock of their own.
    void Attach(VideoDecoder& decoder, Display& display)
    {
        decoder.SetFrameClock(&mStillClock);
        decoder.RegisterPlayCallback([&display](unsigned char* rgb, int w, int h) {
            display.OnPlay(rgb, w, h);
        });
        decoder.RegisterFirstFrameCallback([&display](int w, int h, int state) {
            display.OnFirstFrame(w, h, state);
        });
        decoder.RegisterWidthHeightCallback([&display](int state) {
            display.OnScreenState(state);
        });
    }

    static void Push(VideoDecoder& decoder, const std::vector<Bytes>& units, int rotation)
    {
        long pts = 0;
        for (const Bytes& unit : units) {
            ASSERT_EQ(decoder.PushDecodePacket(unit.data(), static_cast<unsigned>(unit.size()),
                                               pts, rotation),
                      0);
            pts += 33333;
        }
    }

    // One unit at a time, each after the previous picture was shown: a display that keeps up.
    static void PushInStep(VideoDecoder& decoder, const std::vector<Bytes>& units, int rotation,
                           Display& display)
    {
        size_t shown = display.Pictures().size();
        for (const Bytes& unit : units) {
            Push(decoder, {unit}, rotation);
            ASSERT_TRUE(display.WaitForPictures(++shown));
        }
    }

    // Units of a stream with B-frames, one at a time: each unit from the third on releases a
    // picture, and the display keeps up with them. The last kHeld pictures stay in the decoder.
    static void PushReordered(VideoDecoder& decoder, const std::vector<Bytes>& units,
                              Display& display)
    {
        const size_t shown = display.Pictures().size();
        for (size_t i = 0; i < units.size(); ++i) {
            Push(decoder, {units[i]}, 0);
            if (i >= kHeld) {
                ASSERT_TRUE(display.WaitForPictures(shown + i + 1 - kHeld));
            }
        }
    }

    // Returns once a decoder whose stream went quiet before the call has been quiet for longer
    // than the bound after which held frames are shown: a second decoder, fed a stream with
    // B-frames from now on, has shown its own.
    void WaitOutTheQuietBound()
    {
        Display display;
        VideoDecoder witness;
        Attach(witness, display);
        ASSERT_EQ(witness.Start(), 0);
        PushReordered(witness, GetClip("bframes").units, display);
        ASSERT_TRUE(display.WaitForPictures(GetClip("bframes").units.size()));
        witness.Stop();
    }

    // The rows of a pause table (below), and the median over them of how much later the first
    // new frame comes with the quiet path than without it.
    void PauseRows(const std::vector<PauseRow>& rows);
    // The rows of the table of pauses at every place of a first group (below), for clips of one
    // encoder setting, with and without the reordering depth in their parameter sets.
    void EveryPlaceRows(const std::string& setting, int bFrames, const std::string& params);

    static void ExpectMatches(const std::vector<Picture>& pictures, size_t from, size_t count,
                              const std::string& clip, int width, int height,
                              double minPsnr = kMinPsnr)
    {
        std::vector<Bytes> reference = ReferenceRgb(GetClip(clip).path, width, height);
        ASSERT_EQ(reference.size(), count);
        for (size_t i = 0; i < count; ++i) {
            const Picture& picture = pictures.at(from + i);
            ASSERT_EQ(picture.width, width);
            ASSERT_EQ(picture.height, height);
            EXPECT_GE(Psnr(picture.rgb, reference[i]), minPsnr) << clip << " frame " << i;
        }
    }

    static TempDir* sDir;
    DrivenClock mStillClock;  // outlives the rows' decoders
    static std::map<std::string, Clip>* sClips;
};

TempDir* VideoDecoderTest::sDir = nullptr;
std::map<std::string, Clip>* VideoDecoderTest::sClips = nullptr;

TEST_F(VideoDecoderTest, PacketAdmission)
{
    VideoDecoder decoder;
    const auto invalid = Nevra::ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER;
    Bytes big(VideoDecoder::MAX_PACKET_LEN + 1, 0);
    struct Case {
        const unsigned char* data;
        unsigned len;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 1, invalid},
        {big.data(), 0, invalid},
        {big.data(), 10000000, invalid},
        {big.data(), 9999999, 0},
        {big.data(), 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoder.PushDecodePacket(c.data, c.len, 0, 0), c.expected) << c.len;
    }
    // Once stopped, packets are refused instead of piling up where nothing frees them,
    // and a new start brings no workers back.
    EXPECT_EQ(decoder.Stop(), 0);
    EXPECT_EQ(decoder.PushDecodePacket(big.data(), 1, 0, 0),
              Nevra::ErrorCode::CommonStatus::EXIT_DECODEORSHOW_PROCESS);
    EXPECT_EQ(decoder.Start(), 0);
    EXPECT_EQ(decoder.PushDecodePacket(big.data(), 1, 0, 0),
              Nevra::ErrorCode::CommonStatus::EXIT_DECODEORSHOW_PROCESS);
    EXPECT_EQ(decoder.Stop(), 0);
}

TEST_F(VideoDecoderTest, DestroyingARunningDecoderDoesNotBlock)
{
    auto decoder = std::make_unique<VideoDecoder>();
    ASSERT_EQ(decoder->Start(), 0);
    const Clip& clip = GetClip("portrait");
    Push(*decoder, clip.units, 0);
    decoder.reset();
}

struct SizeCase {
    const char* clip;
    int rotation;
    bool fullScreen;
    int availableHeight;
    int desktopWidth;
    int desktopHeight;
    int width;
    int height;
    double minPsnr;
};

TEST_F(VideoDecoderTest, EveryFrameAtItsSizeMatchesFfmpeg)
{
    const SizeCase cases[] = {
        // Window sizes: 360 on the short side, both halves converted at once.
        {"portrait", 0, false, 976, 1920, 1080, 360, 780, kMinPsnr},
        {"portrait", 2, false, 976, 1920, 1080, 360, 780, kMinPsnr},
        {"landscape", 1, false, 976, 1920, 1080, 780, 360, kMinPsnr},
        {"landscape", 3, false, 976, 1920, 1080, 780, 360, kMinPsnr},
        // An odd target height: converted in one piece.
        {"oddtarget", 0, false, 976, 1920, 1080, 360, 783, kMinPsnr},
        // Full screen: the available height for portrait, the desktop width for landscape...
        {"portrait", 0, true, 976, 1920, 1080, 448, 976, kMinPsnr},
        {"portrait", 0, true, 975, 1920, 1080, 448, 975, kMinPsnr},
        {"landscape", 1, true, 976, 1920, 1080, 1920, 886, kMinPsnr},
        // ...odd sizes after the resize step (no plane may run into another)...
        {"landscape", 1, true, 975, 1369, 1080, 1369, 631, kMinPsnr},
        {"landscape", 1, true, 975, 1368, 1080, 1368, 631, kMinPsnr},
        // ...widths that are no multiple of 8, converted at their own size: every column is
        // converted, and nothing past the picture...
        {"landscape", 1, true, 740, 1366, 768, 1366, 630, kMinPsnr},
        {"portrait", 0, true, 1170, 1920, 1200, 540, 1170, kMinPsnr},
        // ...and the desktop height when the width would make the picture too tall. Shrinking,
        // the resize step's two-tap bilinear filter parts a little from libswscale's.
        {"landscape", 1, true, 700, 1000, 400, 864, 400, 30.0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " rotation " + std::to_string(c.rotation) +
                     (c.fullScreen ? " full screen " : " window ") + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        Display display;
        VideoDecoder decoder;
        Attach(decoder, display);
        decoder.RegisterInitFullScreenParCallback(c.availableHeight, c.desktopWidth,
                                                  c.desktopHeight);
        decoder.FullScreenSignalScale(c.fullScreen);
        ASSERT_EQ(decoder.Start(), 0);
        const Clip& clip = GetClip(c.clip);
        PushInStep(decoder, clip.units, c.rotation, display);
        decoder.Stop();
        std::vector<Picture> pictures = display.Pictures();
        ASSERT_EQ(pictures.size(), clip.units.size());
        ExpectMatches(pictures, 0, pictures.size(), c.clip, c.width, c.height, c.minPsnr);
        std::vector<std::vector<int>> first = display.FirstFrames();
        ASSERT_EQ(first.size(), 1u);
        bool landscape = std::string(c.clip) == "landscape";
        int frameW = landscape ? 1170 : (std::string(c.clip) == "oddtarget" ? 240 : 540);
        int frameH = landscape ? 540 : (std::string(c.clip) == "oddtarget" ? 522 : 1170);
        EXPECT_EQ(first[0], (std::vector<int>{frameW, frameH, landscape ? 1 : 0}));
        EXPECT_TRUE(display.ScreenStates().empty());
    }
}

TEST_F(VideoDecoderTest, TurningAndFullScreenSwitch)
{
    Display display;
    VideoDecoder decoder;
    Attach(decoder, display);
    decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
    ASSERT_EQ(decoder.Start(), 0);
    const Clip& portrait = GetClip("portrait");
    const Clip& landscape = GetClip("landscape");
    PushInStep(decoder, portrait.units, 0, display);
    PushInStep(decoder, landscape.units, 1, display);
    const size_t cast = portrait.units.size() + landscape.units.size();

    // Switching to full screen re-delivers the current picture at once, on this thread.
    decoder.FullScreenSignalScale(true);
    std::vector<Picture> pictures = display.Pictures();
    ASSERT_EQ(pictures.size(), cast + 1);
    EXPECT_EQ(pictures.back().thread, std::this_thread::get_id());
    EXPECT_EQ(pictures.back().width, 1920);
    EXPECT_EQ(pictures.back().height, 886);
    std::vector<Bytes> fullReference = ReferenceRgb(landscape.path, 1920, 886);
    EXPECT_GE(Psnr(pictures.back().rgb, fullReference.back()), kMinPsnr);
    decoder.Stop();
    // A stopped decoder has no lower-half worker left: switching only records the mode.
    for (bool fullScreen : {false, true, false}) {
        decoder.FullScreenSignalScale(fullScreen);
    }
    EXPECT_EQ(display.Pictures().size(), cast + 1);

    ExpectMatches(pictures, 0, portrait.units.size(), "portrait", 360, 780);
    ExpectMatches(pictures, portrait.units.size(), landscape.units.size(), "landscape", 780, 360);
    EXPECT_EQ(display.FirstFrames(), (std::vector<std::vector<int>>{{540, 1170, 0}}));
    EXPECT_EQ(display.ScreenStates(), std::vector<int>{1});
}

// A cast whose stream reorders frames leaves frames held in the decoder and raises its
// reordering depth. The next cast must start as if it were the first: none of those frames,
// its own first-frame size, and every frame of its own shown as soon as it is decoded.
TEST_F(VideoDecoderTest, EachCastStartsWithAFreshDecoder)
{
    const Clip& reordered = GetClip("bframes");
    const Clip& portrait = GetClip("portrait");
    Display display;
    VideoDecoder decoder;
    Attach(decoder, display);
    ASSERT_EQ(decoder.Start(), 0);
    decoder.ResetCast();
    const size_t held = 2;
    for (size_t i = 0; i < reordered.units.size(); ++i) {
        Push(decoder, {reordered.units[i]}, 0);
        if (i >= held) {
            ASSERT_TRUE(display.WaitForPictures(i + 1 - held));
        }
    }
    ASSERT_EQ(display.FirstFrames(), (std::vector<std::vector<int>>{{240, 522, 0}}));

    decoder.ResetCast();
    display.Clear();
    PushInStep(decoder, portrait.units, 0, display);
    decoder.Stop();
    std::vector<Picture> pictures = display.Pictures();
    ASSERT_EQ(pictures.size(), portrait.units.size());
    ExpectMatches(pictures, 0, pictures.size(), "portrait", 360, 780);
    EXPECT_EQ(display.FirstFrames(), (std::vector<std::vector<int>>{{540, 1170, 0}}));
}

// The window's first-frame callback makes a bus call, which may take long. Decoding goes on
// meanwhile: the units after the first one (here: ending with a refused one, whose key-frame
// request tells that decoding got there) are decoded while the callback still runs.
TEST_F(VideoDecoderTest, DecodingGoesOnWhileTheFirstFrameCallbackRuns)
{
    const Clip& clip = GetClip("portrait");
    Display display;
    CountingRequests requests;
    VideoDecoder decoder;
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    std::atomic<bool> decodedMeanwhile{false};
    decoder.RegisterPlayCallback([&display](unsigned char* rgb, int w, int h) {
        display.OnPlay(rgb, w, h);
    });
    decoder.RegisterFirstFrameCallback([&](int, int, int) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
        }
        cond.notify_all();
        decodedMeanwhile.store(requests.WaitFor(1));
    });
    decoder.SetKeyFrameRequester(&requests);
    ASSERT_EQ(decoder.Start(), 0);
    Push(decoder, {clip.units[0]}, 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(60000)), [&] { return entered; }));
    }
    Push(decoder, {clip.units[1], ParameterSets(clip.units[0])}, 0);
    ASSERT_TRUE(display.WaitForPictures(2));
    decoder.Stop();
    EXPECT_TRUE(decodedMeanwhile.load());
}

// A picture target standing in for the window: it draws at a size of its choice (or the
// decoder's) and keeps each picture as RGB24 for the comparison, its fourth bytes apart. Bytes
// that follow the picture in its buffer are not the decoder's to write: it notes any that change.
class PictureStore : public Nevra::IPictureTarget {
public:
    uint8_t* BeginPicture(int& width, int& height, int& stride) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDrawn.first > 0) {
            width = mDrawn.first;
            height = mDrawn.second;
        }
        // Rows padded, as a window's image rows may be, or not, as those of its 32-bit images.
        stride = width * 4 + mPadding;
        mBuffer.assign(static_cast<size_t>(stride) * height + kBeyond, 0);
        std::fill(mBuffer.end() - kBeyond, mBuffer.end(), kUntouched);
        mWidth = width;
        mHeight = height;
        mStride = stride;
        return mBuffer.data();
    }
    void EndPicture(bool written) override
    {
        ASSERT_TRUE(written);
        const bool beyond = std::any_of(mBuffer.end() - kBeyond, mBuffer.end(),
                                        [](uint8_t b) { return b != kUntouched; });
        Picture picture;
        picture.width = mWidth;
        picture.height = mHeight;
        picture.thread = std::this_thread::get_id();
        bool opaque = true;
        for (int y = 0; y < mHeight; ++y) {
            const uint8_t* row = mBuffer.data() + static_cast<size_t>(y) * mStride;
            for (int x = 0; x < mWidth; ++x) {
                // B, G, R, 0xFF in memory.
                picture.rgb.push_back(row[4 * x + 2]);
                picture.rgb.push_back(row[4 * x + 1]);
                picture.rgb.push_back(row[4 * x]);
                opaque = opaque && row[4 * x + 3] == 0xFF;
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mPictures.push_back(std::move(picture));
        mOpaque = mOpaque && opaque;
        mWrittenBeyond = mWrittenBeyond || beyond;
        mCond.notify_all();
    }
    void DrawAt(int width, int height, int padding = 12)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDrawn = {width, height};
        mPadding = padding;
    }
    bool WaitForPictures(size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(60000)),
                              [&] { return mPictures.size() >= count; });
    }
    std::vector<Picture> Pictures()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPictures;
    }
    bool Opaque()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOpaque;
    }
    bool WrittenBeyondThePicture()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWrittenBeyond;
    }

private:
    static constexpr ptrdiff_t kBeyond = 256;
    static constexpr uint8_t kUntouched = 0xA5;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::pair<int, int> mDrawn{0, 0};
    int mPadding = 12;
    bool mWrittenBeyond = false;
    std::vector<uint8_t> mBuffer;
    int mWidth = 0;
    int mHeight = 0;
    int mStride = 0;
    std::vector<Picture> mPictures;
    bool mOpaque = true;
};

// With a picture target, each frame goes from the decoded picture into the target's buffer in
// one conversion, at the size the target draws it: the same picture as ffmpeg's own decoding and
// bilinear scaling to that size, and nothing written past it in the buffer (at the decoded size
// too, whose width is no multiple of 16 here). Without a play callback no RGB24 picture is made
// at all.
TEST_F(VideoDecoderTest, PicturesGoStraightIntoTheTarget)
{
    struct TargetCase {
        const char* clip;
        int rotation;
        bool fullScreen;
        int drawnWidth;  // 0: the decoder's size
        int drawnHeight;
        int width;
        int height;
        int padding = 12;  // bytes after each row
    };
    const TargetCase cases[] = {
        {"portrait", 0, false, 0, 0, 360, 780},
        {"landscape", 1, false, 0, 0, 780, 360},
        {"oddtarget", 0, false, 0, 0, 360, 783},
        {"portrait", 0, true, 0, 0, 448, 976},
        {"landscape", 1, true, 0, 0, 1920, 886},
        {"portrait", 0, false, 301, 651, 301, 651},
        {"portrait", 0, false, 540, 1170, 540, 1170},
        {"portrait", 0, false, 540, 1170, 540, 1170, 0},
        {"landscape", 1, false, 1170, 540, 1170, 540, 0},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + (c.fullScreen ? " full screen " : " window ") +
                     std::to_string(c.width) + "x" + std::to_string(c.height) + ", rows padded by " +
                     std::to_string(c.padding));
        Display display;
        PictureStore store;
        store.DrawAt(c.drawnWidth, c.drawnHeight, c.padding);
        VideoDecoder decoder;
        decoder.RegisterFirstFrameCallback([&display](int w, int h, int state) {
            display.OnFirstFrame(w, h, state);
        });
        decoder.SetPictureTarget(&store);
        decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
        decoder.FullScreenSignalScale(c.fullScreen);
        ASSERT_EQ(decoder.Start(), 0);
        const Clip& clip = GetClip(c.clip);
        size_t shown = 0;
        for (const Bytes& unit : clip.units) {
            Push(decoder, {unit}, c.rotation);
            ASSERT_TRUE(store.WaitForPictures(++shown));
        }
        decoder.Stop();
        std::vector<Picture> pictures = store.Pictures();
        ASSERT_EQ(pictures.size(), clip.units.size());
        ExpectMatches(pictures, 0, pictures.size(), c.clip, c.width, c.height);
        EXPECT_TRUE(store.Opaque());
        EXPECT_FALSE(store.WrittenBeyondThePicture());
        EXPECT_EQ(display.FirstFrames().size(), 1u);
        EXPECT_TRUE(display.Pictures().empty());
    }
    {
        SCOPED_TRACE("a full-screen switch re-delivers the picture at once, on the caller's thread");
        PictureStore store;
        VideoDecoder decoder;
        decoder.SetPictureTarget(&store);
        decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
        ASSERT_EQ(decoder.Start(), 0);
        const Clip& clip = GetClip("portrait");
        Push(decoder, {clip.units[0]}, 0);
        ASSERT_TRUE(store.WaitForPictures(1));
        decoder.FullScreenSignalScale(true);
        std::vector<Picture> pictures = store.Pictures();
        ASSERT_EQ(pictures.size(), 2u);
        EXPECT_EQ(pictures[1].thread, std::this_thread::get_id());
        std::vector<Bytes> reference = ReferenceRgb(clip.path, 448, 976);
        ASSERT_EQ(pictures[1].width, 448);
        ASSERT_EQ(pictures[1].height, 976);
        EXPECT_GE(Psnr(pictures[1].rgb, reference[0]), kMinPsnr);
        decoder.SetPictureTarget(nullptr);
        decoder.Stop();
    }
}

// A portrait picture announced as landscape: one request per unit.
TEST_F(VideoDecoderTest, KeyFrameRequests)
{
    const Clip& clip = GetClip("portrait");
    Display display;
    CountingRequests requests;
    VideoDecoder decoder;
    Attach(decoder, display);
    decoder.SetKeyFrameRequester(&requests);
    ASSERT_EQ(decoder.Start(), 0);
    Push(decoder, clip.units, 1);
    ASSERT_TRUE(requests.WaitFor(static_cast<int>(clip.units.size())));
    decoder.Stop();
    EXPECT_EQ(requests.Count(), static_cast<int>(clip.units.size()));
    EXPECT_TRUE(display.Pictures().empty());
}

// A stream with B-frames: while its units come, the decoder only wants more input (no failure,
// no request) and holds the newest pictures back for reordering. Once the stream goes quiet
// (the phone's screen stands still) those pictures are shown too, the last frame sent included,
// without asking the phone for anything; also when the parameter sets come in a unit of their
// own, as some phones send them.
TEST_F(VideoDecoderTest, AQuietStreamShowsTheFramesHeldForReordering)
{
    const Clip& reordered = GetClip("bframes");
    for (bool setsApart : {false, true}) {
        SCOPED_TRACE(setsApart ? "parameter sets apart" : "parameter sets with the key frame");
        Display display;
        CountingRequests requests;
        VideoDecoder decoder;
        Attach(decoder, display);
        decoder.SetKeyFrameRequester(&requests);
        ASSERT_EQ(decoder.Start(), 0);
        std::vector<Bytes> units = reordered.units;
        if (setsApart) {
            const Bytes sets = ParameterSets(units[0]);
            ASSERT_LT(sets.size(), units[0].size());
            units[0].erase(units[0].begin(), units[0].begin() + static_cast<long>(sets.size()));
            // A unit opens with a four-byte start code, as phones send it (three bytes followed
            // by the NAL header would read as a length prefix).
            units[0].insert(units[0].begin(), 0);
            Push(decoder, {sets}, 0);
        }
        PushReordered(decoder, units, display);
        const int streaming = requests.Count();
        ASSERT_TRUE(display.WaitForPictures(units.size()));
        // Stopped, the decode thread has ended: every request it made is counted. The quiet
        // spell asks for nothing. A unit of parameter sets alone, which makes no picture, is
        // refused by the codec and asks for one; a busy machine that holds the stream up among
        // its first pictures, before their order can be told, may ask for one more.
        decoder.Stop();
        EXPECT_EQ(requests.Count(), streaming);
        EXPECT_GE(streaming, setsApart ? 1 : 0);
        EXPECT_LE(streaming, setsApart ? 2 : 1);
        std::vector<Picture> pictures = display.Pictures();
        ASSERT_EQ(pictures.size(), units.size());
        ExpectMatches(pictures, 0, pictures.size(), "bframes", 360, 783);
        EXPECT_EQ(display.FirstFrames(), (std::vector<std::vector<int>>{{240, 522, 0}}));
    }
}

// A plain stream gives each picture out with its unit, so a quiet one has nothing to drain: no
// key frame is asked for, and a unit that comes after the silence decodes on from the earlier
// ones.
TEST_F(VideoDecoderTest, AQuietPlainStreamIsLeftAlone)
{
    const Clip& plain = GetClip("portrait");
    Display display;
    CountingRequests requests;
    VideoDecoder decoder;
    Attach(decoder, display);
    decoder.SetKeyFrameRequester(&requests);
    ASSERT_EQ(decoder.Start(), 0);
    const std::vector<Bytes> head(plain.units.begin(), plain.units.end() - 1);
    PushInStep(decoder, head, 0, display);
    WaitOutTheQuietBound();
    EXPECT_EQ(requests.Count(), 0);
    EXPECT_EQ(display.Pictures().size(), head.size());

    // The last unit is no key frame: it needs the pictures decoded before the silence.
    ASSERT_FALSE(IsKeyUnit(plain.units.back()));
    PushInStep(decoder, {plain.units.back()}, 0, display);
    decoder.Stop();
    EXPECT_EQ(requests.Count(), 0);
    std::vector<Picture> pictures = display.Pictures();
    ASSERT_EQ(pictures.size(), plain.units.size());
    ExpectMatches(pictures, 0, pictures.size(), "portrait", 360, 780);
}

// The numbers the pictures carry, in the order shown.
std::vector<int> Numbers(const std::vector<Picture>& pictures)
{
    std::vector<int> numbers;
    for (const Picture& picture : pictures) {
        numbers.push_back(FrameNumber(picture));
    }
    return numbers;
}

std::string Joined(const std::vector<int>& numbers)
{
    std::string text;
    for (int number : numbers) {
        text += " " + std::to_string(number);
    }
    return text;
}

long long Milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A decoder with its display and its phone's side of key-frame requests.
struct Side {
    Display display;
    CountingRequests requests;
    VideoDecoder decoder;
};

// Units one after the other at the pace of a phone sending interval apart, each to every side at
// once; returns when the first went. The stream is the one whose first unit was first: a unit
// waits, if need be, until each display keeps up with the pictures of the units before it (all
// but the held newest), so that a busy machine does not make a display skip frames.
std::chrono::steady_clock::time_point PushPaced(const std::vector<Side*>& sides,
                                                const std::vector<Bytes>& units, size_t first,
                                                std::chrono::milliseconds interval,
                                                size_t held = kHeld)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + interval * static_cast<int>(i));
        for (Side* side : sides) {
            if (first + i > held) {
                EXPECT_TRUE(side->display.WaitForPictures(first + i - held));
            }
        }
        for (Side* side : sides) {
            EXPECT_EQ(side->decoder.PushDecodePacket(
                          units[i].data(), static_cast<unsigned>(units[i].size()), 0, 0),
                      0);
        }
    }
    return start;
}

// Once the newest frame sent has shown, the decoder stops: every frame sent showed, once and in
// order.
void ExpectShowsEverySent(Side& side, const std::set<int>& sent)
{
    const int newest = *sent.rbegin();
    EXPECT_TRUE(side.display.WaitForPicture(
        [&](const Picture& p) { return FrameNumber(p) == newest; }));
    side.decoder.Stop();
    const std::vector<int> numbers = Numbers(side.display.Pictures());
    EXPECT_EQ(numbers, std::vector<int>(sent.begin(), sent.end())) << "shown:" << Joined(numbers);
}

// What libavcodec's decoder, taking the units one at a time as the decode thread does, gives out:
// the numbers of the frames in its order, how many it has given out once each unit was taken,
// and how many only the stream's end (a drain) brings out.
struct CodecOrder {
    std::vector<int> numbers;
    std::vector<size_t> afterUnit;
    size_t drained = 0;
};

CodecOrder DecodeOneByOne(const std::vector<Bytes>& units)
{
    CodecOrder order;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (ctx == nullptr || packet == nullptr || frame == nullptr) {
        ADD_FAILURE() << "libavcodec: no memory";
    } else {
        ctx->thread_type = FF_THREAD_SLICE;  // as the decoder opens it
        EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        auto takeOut = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                order.numbers.push_back(NevraTest::FrameNumber(
                    frame->width, frame->height,
                    [&](int x, int y) { return frame->data[0][y * frame->linesize[0] + x]; }));
                av_frame_unref(frame);
            }
        };
        for (const Bytes& unit : units) {
            if (av_new_packet(packet, static_cast<int>(unit.size())) == 0) {
                std::copy(unit.begin(), unit.end(), packet->data);
                avcodec_send_packet(ctx, packet);
                av_packet_unref(packet);
            }
            takeOut();
            order.afterUnit.push_back(order.numbers.size());
        }
        avcodec_send_packet(ctx, nullptr);
        takeOut();
        order.drained = order.numbers.size() - order.afterUnit.back();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return order;
}

// The numbers of the frames that these units carry: libavcodec's own decoding of them alone.
std::set<int> FramesOf(const std::vector<Bytes>& units)
{
    const CodecOrder order = DecodeOneByOne(units);
    return std::set<int>(order.numbers.begin(), order.numbers.end());
}

// The first picture shown at or after a moment whose number passes the test, with its time.
const Picture* FirstShown(const std::vector<Picture>& pictures,
                          std::chrono::steady_clock::time_point from,
                          const std::function<bool(int)>& wanted)
{
    for (const Picture& picture : pictures) {
        if (picture.at >= from && wanted(FrameNumber(picture))) {
            return &picture;
        }
    }
    return nullptr;
}

// A phone whose stream stops for a while (its screen stands still, or its link stalls) at some
// place in a group of pictures, then goes on: with two B-frames in a row, with x264's pyramid of
// three, and without B-frames. Each row runs two decoders side by side on the same units at the
// same moments, one of them with the quiet path switched off. With the quiet path, the newest
// frame whose predecessors have all come shows while the stream is quiet (how soon is the media
// bench's figure, not a check here: a busy machine may take seconds), whether
// or not the phone answers key-frame requests, and without one, wherever the decoder has given
// out two pictures one after the other, which tell how far apart neighbouring pictures are; a
// later key frame that brings the same parameter sets keeps what was learnt. Where it has not
// (the stream's key frame and its first pictures), only what is proven to come next shows: the
// key frame itself; the phone is asked for a key frame, and one that answers goes on from that
// key frame (the next group's). No unit is dropped and no reference lost: every frame sent
// shows once, in order (without the quiet path, all but those that the stream's end leaves held).
// The quiet path holds nothing up: the first frame of what the phone sends after the pause comes
// no later than without it, but for one unit's decoding.
// The table runs in parts, which ctest runs side by side.
TEST_F(VideoDecoderTest, APauseAnywhereInAGroupShowsTheNewestFrame)
{
    // Two B-frames: I0 P3 B1 B2 P6 B4 B5...
    PauseRows({
        {"groups", kHeld, 0, 1, 1000, false, true},    // the key frame alone
        {"groups", kHeld, 0, 2, 1000, true, false},    // I P: nothing given out yet
        {"groups", kHeld, 0, 3, 1000, false, false},   // I P B: one picture given out
        {"groups", kHeld, 0, 4, 300, false, true},     // I P B B: two, one after the other
        {"groups", kHeld, 0, 13, 300, true, true},     // between two runs of B-frames
        {"groups", kHeld, 0, 20, 1000, true, true},    // the group's end
    });
}

TEST_F(VideoDecoderTest, APauseAnywhereInALaterGroupShowsTheNewestFrame)
{
    PauseRows({
        {"groups", kHeld, 1, 1, 300, false, true},     // a later key frame alone
        // The same parameter sets as the first group's: what was learnt of the stream holds.
        {"groups", kHeld, 1, 2, 1000, false, true},    // I P: the key frame shows, the P waits
        {"groups", kHeld, 1, 3, 300, true, true},      // I P B: the B shows
        // No B-frames: each picture comes out with its unit.
        {"groups-plain", 0, 0, 2, 1000, false, true},
        {"groups-plain", 0, 1, 5, 300, true, true},
    });
}

TEST_F(VideoDecoderTest, APauseAnywhereInAPyramidGroupShowsTheNewestFrame)
{
    // x264's pyramid: I0 P4 B2 B1 B3 P8 B6 B5 B7...
    PauseRows({
        {"groups-pyramid", kHeld, 0, 3, 1000, false, false},  // I P B: B1 still to come
        {"groups-pyramid", kHeld, 0, 4, 1000, false, true},   // I P B B: 2 shows, P4 waits for 3
        {"groups-pyramid", kHeld, 0, 7, 300, true, true},     // P8 B6: 6 waits for 5
        {"groups-pyramid", kHeld, 1, 3, 1000, true, true},  // I P B: 21 still to come
    });
}

void VideoDecoderTest::PauseRows(const std::vector<PauseRow>& rows)
{
    const size_t group = 20;
    const auto interval = std::chrono::milliseconds(33);

    // One unit's decoding (and showing) time on this machine now, from a plain decode.
    double unitMs = 0;
    {
        const Clip& clip = GetClip("groups");
        Side plain;
        Attach(plain.decoder, plain.display);
        plain.decoder.ShowHeldPicturesWhenQuiet(false);
        ASSERT_EQ(plain.decoder.Start(), 0);
        const auto start = std::chrono::steady_clock::now();
        Push(plain.decoder, clip.units, 0);
        // The display skips frames it cannot keep up with; the last it gets shows the end.
        const int end = static_cast<int>(clip.units.size() - kHeld) - 1;
        ASSERT_TRUE(plain.display.WaitForPicture([&](const Picture& p) { return FrameNumber(p) == end; }));
        unitMs = static_cast<double>(Milliseconds(std::chrono::steady_clock::now() - start)) /
                 static_cast<double>(clip.units.size());
        plain.decoder.Stop();
    }

    std::vector<long long> laterBy;  // first new frame with the quiet path less without it
    for (const PauseRow& row : rows) {
        const std::string what = std::string(row.clip) + ", group " + std::to_string(row.group) +
                                 " after " + std::to_string(row.sent) + " units, " +
                                 std::to_string(row.pauseMs) + " ms, phone " +
                                 (row.answers ? "answers" : "ignores");
        SCOPED_TRACE(what);
        const Clip& clip = GetClip(row.clip);
        ASSERT_EQ(clip.units.size(), 3 * group);
        ASSERT_TRUE(IsKeyUnit(clip.units[group]));
        ASSERT_TRUE(IsKeyUnit(clip.units[2 * group]));
        const size_t before = row.group * group + row.sent;
        const std::vector<Bytes> head(clip.units.begin(), clip.units.begin() + before);
        // Asked for a key frame in the pause, a phone that answers goes on from the one it sent:
        // the next group's.
        const bool answered = row.answers && !row.ordered;
        const size_t answerAt = (row.group + 1) * group;
        const std::vector<Bytes> answer =
            answered ? std::vector<Bytes>{clip.units[answerAt]} : std::vector<Bytes>{};
        const std::vector<Bytes> tail(clip.units.begin() + (answered ? answerAt + 1 : before),
                                      clip.units.end());
        std::vector<Bytes> whole = head;
        whole.insert(whole.end(), answer.begin(), answer.end());
        const std::set<int> sent = FramesOf(head);
        const std::set<int> sentInPause =
            answered ? FramesOf(whole) : sent;
        whole.insert(whole.end(), tail.begin(), tail.end());
        const std::set<int> allSent = FramesOf(whole);
        int newest = -1;  // the newest frame whose predecessors have all been sent
        while (sent.count(newest + 1) > 0) {
            ++newest;
        }
        const int shows = row.ordered ? newest : static_cast<int>(row.group * group);

        Side quiet;
        Side plain;
        for (Side* side : {&quiet, &plain}) {
            Attach(side->decoder, side->display);
            side->decoder.SetKeyFrameRequester(&side->requests);
        }
        plain.decoder.ShowHeldPicturesWhenQuiet(false);
        ASSERT_EQ(quiet.decoder.Start(), 0);
        ASSERT_EQ(plain.decoder.Start(), 0);
        PushPaced({&quiet, &plain}, head, 0, interval, row.held);
        const auto stopped = std::chrono::steady_clock::now();
        // A phone answers while its screen stands still; while it streams, its answer would come
        // after the units it has sent already, which a fixed clip cannot play. (A busy machine
        // may hold the stream up for longer than the quiet bound among the first pictures after
        // a key frame, which asks for a key frame.)
        const int requestsBefore = quiet.requests.Count();
        if (row.answers) {
            // Only the quiet path asks; the answer reaches both, which watch the same stream.
            quiet.requests.AnswerWith(&quiet.decoder, clip.units[answerAt], &plain.decoder);
        }
        if (row.pauseMs >= 1000) {
            // A pause that outlasts the quiet bound shows its frame before the return. A busy
            // machine may take seconds to, so the phone stays quiet until that frame (or the key
            // frame it answered with) shows, or long past any machine's delay: a decoder that
            // shows it only at the return still fails below.
            const int awaited = answered ? static_cast<int>(answerAt) : shows;
            quiet.display.WaitForPictureUntil(
                [&](const Picture& p) { return FrameNumber(p) == awaited; },
                stopped + std::chrono::milliseconds(NevraTest::Scaled(10000)));
        }
        std::this_thread::sleep_until(stopped + std::chrono::milliseconds(row.pauseMs));
        quiet.requests.AnswerWith(nullptr, {});
        const int requestsInPause = quiet.requests.Count() - requestsBefore;
        const int requestsUpToReturn = quiet.requests.Count();
        const auto back = PushPaced({&quiet, &plain}, tail, before, interval, row.held);
        // The last frames come out once the stream is quiet at its end; without the quiet path
        // they stay held.
        const int last = static_cast<int>(clip.units.size()) - 1;
        quiet.display.WaitForPicture([&](const Picture& p) { return FrameNumber(p) == last; });
        plain.display.WaitForPictures(allSent.size() - row.held);
        quiet.decoder.Stop();
        plain.decoder.Stop();

        std::vector<int> all(allSent.begin(), allSent.end());
        const std::vector<Picture> pictures = quiet.display.Pictures();
        const std::vector<int> numbers = Numbers(pictures);
        EXPECT_EQ(numbers, all) << "shown:" << Joined(numbers);
        const std::vector<Picture> plainPictures = plain.display.Pictures();
        const std::vector<int> plainNumbers = Numbers(plainPictures);
        all.resize(all.size() - row.held);
        EXPECT_EQ(plainNumbers, all) << "shown without the quiet path:" << Joined(plainNumbers);

        // What shows while the stream is quiet, and when.
        int newestShown = -1;
        for (size_t i = 0; i < pictures.size() && pictures[i].at < back; ++i) {
            newestShown = std::max(newestShown, numbers[i]);
        }
        // Counted from the last unit before the pause (0 if it showed before).
        const Picture* newestPicture = FirstShown(pictures, std::chrono::steady_clock::time_point(),
                                                  [&](int number) { return number == shows; });
        const long long shownMs =
            newestPicture == nullptr ? -1
                                     : std::max(0LL, Milliseconds(newestPicture->at - stopped));
        if (row.pauseMs >= 1000) {
            // The pause outlasts the quiet bound: it shows before the return, and so does a key
            // frame the phone answered with.
            EXPECT_EQ(newestShown, answered ? static_cast<int>(answerAt) : shows);
        }
        EXPECT_GE(shownMs, 0);
        if (row.ordered) {
            EXPECT_EQ(requestsInPause, 0);
        } else {
            // At most one a second, counted from the pause: one asked before it (a busy machine
            // holding the stream up) may have taken the pause's place, but it has been asked.
            EXPECT_LE(requestsInPause, 1);
            EXPECT_GE(requestsUpToReturn, 1);
        }
        long long answerMs = -1;
        if (answered) {
            // The key frame a phone answers with shows as soon.
            const Picture* key = FirstShown(pictures, stopped, [&](int number) {
                return number == static_cast<int>(answerAt);
            });
            ASSERT_NE(key, nullptr);
            answerMs = Milliseconds(key->at - stopped);
        }
        EXPECT_EQ(plain.requests.Count(), 0);

        // The first frame of what the phone sends after the pause, with and without; and when
        // the newest frame whose predecessors had all come before the pause shows.
        auto fresh = [&](int number) { return sentInPause.count(number) == 0; };
        const Picture* first = FirstShown(pictures, back, fresh);
        const Picture* plainFirst = FirstShown(plainPictures, back, fresh);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(plainFirst, nullptr);
        const long long firstMs = Milliseconds(first->at - back);
        const long long plainFirstMs = Milliseconds(plainFirst->at - back);
        laterBy.push_back(firstMs - plainFirstMs);
        // Frames sent before the pause that showed only after the return, and by when.
        std::string late;
        long long lateMs = -1;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (pictures[i].at >= back && sent.count(numbers[i]) > 0) {
                late += " " + std::to_string(numbers[i]);
                lateMs = Milliseconds(pictures[i].at - back);
            }
        }
        std::cout << "pause: " << what << ": frame " << shows << " shown " << shownMs
                  << " ms after the last unit, newest before the return " << newestShown
                  << "; sent before, shown after the return:" << (late.empty() ? " none" : late)
                  << (late.empty() ? "" : " by " + std::to_string(lateMs) + " ms")
                  << (answered ? "; the key frame answered shown " + std::to_string(answerMs) +
                                     " ms after the last unit"
                               : "")
                  << "; first new frame " << firstMs
                  << " ms after the return, " << plainFirstMs
                  << " ms without the quiet path; key-frame requests " << requestsInPause
                  << " in the pause, " << quiet.requests.Count() << " in all" << std::endl;
    }
    std::sort(laterBy.begin(), laterBy.end());
    const long long median = laterBy[laterBy.size() / 2];
    std::cout << "pause: one unit's decoding " << unitMs << " ms; first new frame later by "
              << "(median over the rows) " << median << " ms with the quiet path" << std::endl;
    EXPECT_LE(static_cast<double>(median), unitMs + NevraTest::Scaled(50));
}

// A phone that pauses once, at any place of its stream's first group of pictures, and ignores
// key-frame requests: x264's pyramid of three (normal, strict, and with open groups of pictures),
// two B-frames in a row and none, each as x264 writes it and without the reordering depth in its
// parameter sets (as many hardware encoders write them), where a decoder learns the depth as the
// pictures come and gives out what comes early before it knows better. With the quiet path, no
// frame that the decoder gives out is lost or shown twice, and all show in its order: while the
// decoder's depth may still grow, nothing is shown ahead of it. The stream's end shows its last
// frames where it gives the depth. A setting's rows run side by side; the settings run in parts, which
// ctest runs side by side.
TEST_F(VideoDecoderTest, APauseAtAnyPlaceOfAPyramidsFirstGroupLosesNoFrame)
{
    EveryPlaceRows("pyramid", 3, "bframes=3:b-pyramid=normal");
}

TEST_F(VideoDecoderTest, APauseAtAnyPlaceOfAStrictPyramidsFirstGroupLosesNoFrame)
{
    EveryPlaceRows("pyramid-strict", 3, "bframes=3:b-pyramid=strict");
}

TEST_F(VideoDecoderTest, APauseAtAnyPlaceOfAnOpenPyramidsFirstGroupLosesNoFrame)
{
    EveryPlaceRows("pyramid-open", 3, "bframes=3:b-pyramid=normal:open-gop=1");
}

TEST_F(VideoDecoderTest, APauseAtAnyPlaceOfTheFirstGroupOfTwoBFramesLosesNoFrame)
{
    EveryPlaceRows("two-b", 2, "");
}

TEST_F(VideoDecoderTest, APauseAtAnyPlaceOfThePlainFirstGroupLosesNoFrame)
{
    EveryPlaceRows("no-b", 0, "");
}

void VideoDecoderTest::EveryPlaceRows(const std::string& setting, int bFrames,
                                      const std::string& params)
{
    const int group = 16;
    const auto interval = std::chrono::milliseconds(10);
    const auto pause = std::chrono::milliseconds(300);  // longer than the quiet bound
    for (bool hint : {true, false}) {
        const std::string name = setting + (hint ? "" : "-no-depth-hint");
        SCOPED_TRACE(name);
        Clip clip;
        // Small pictures: the table decodes many streams at once.
        clip.path = MakeNumberedClip(sDir->Path(), "every-" + name, 160, 320, 2 * group, 30,
                                     bFrames, group, params, hint);
        clip.units = SplitAccessUnits(ReadFileBytes(clip.path));
        ASSERT_EQ(clip.units.size(), static_cast<size_t>(2 * group));
        const CodecOrder order = DecodeOneByOne(clip.units);
        ASSERT_FALSE(order.numbers.empty());
        ASSERT_TRUE(std::is_sorted(order.numbers.begin(), order.numbers.end()))
            << Joined(order.numbers);
        if (hint) {
            std::vector<int> all(clip.units.size());
            std::iota(all.begin(), all.end(), 0);
            ASSERT_EQ(order.numbers, all);
        }
        // Without the depth the last frames stay held as the decoder holds them: their order is
        // not proven, and the phone does not answer with a key frame.
        const std::vector<int> shows(order.numbers.begin(),
                                     order.numbers.end() - (hint ? 0 : order.drained));
        std::mutex reportMutex;
        std::vector<std::string> report(group + 1);
        auto row = [&](size_t sent) {
            const std::string what = name + ", pause after " + std::to_string(sent) + " units";
            Side quiet;
            Attach(quiet.decoder, quiet.display);
            quiet.decoder.SetKeyFrameRequester(&quiet.requests);
            EXPECT_EQ(quiet.decoder.Start(), 0) << what;
            std::chrono::steady_clock::time_point paused;
            std::chrono::steady_clock::time_point back;
            for (size_t i = 0; i < clip.units.size(); ++i) {
                if (i == sent) {
                    paused = std::chrono::steady_clock::now();
                    std::this_thread::sleep_for(pause);
                    back = std::chrono::steady_clock::now();
                } else if (i > 0) {
                    std::this_thread::sleep_for(interval);
                }
                // A display that keeps up: it has what the decoder gave out so far.
                if (i > 0) {
                    EXPECT_TRUE(quiet.display.WaitForPictures(order.afterUnit[i - 1]))
                        << what << ", unit " << i;
                }
                EXPECT_EQ(quiet.decoder.PushDecodePacket(
                              clip.units[i].data(), static_cast<unsigned>(clip.units[i].size()),
                              0, 0),
                          0);
            }
            // The stream's end is quiet: its last frames show where their order is proven.
            EXPECT_TRUE(quiet.display.WaitForPictures(shows.size())) << what;
            if (!hint) {
                WaitOutTheQuietBound();  // nothing more comes
            }
            quiet.decoder.Stop();
            const std::vector<Picture> pictures = quiet.display.Pictures();
            const std::vector<int> numbers = Numbers(pictures);
            EXPECT_EQ(numbers, shows) << what << ", shown:" << Joined(numbers);
            std::string inPause;
            for (size_t i = 0; i < pictures.size(); ++i) {
                if (pictures[i].at >= paused && pictures[i].at < back) {
                    inPause += " " + std::to_string(numbers[i]);
                }
            }
            std::lock_guard<std::mutex> lock(reportMutex);
            report[sent] = "every place: " + what + ": shown in the pause:" +
                           (inPause.empty() ? " none" : inPause) + " (the decoder had given out " +
                           std::to_string(order.afterUnit[sent - 1]) + "); key-frame requests " +
                           std::to_string(quiet.requests.Count());
        };
        std::vector<std::thread> rows;
        for (size_t sent = 1; sent <= static_cast<size_t>(group); ++sent) {
            rows.emplace_back(row, sent);
        }
        for (std::thread& t : rows) {
            t.join();
        }
        std::cout << "every place: " << name << ": libavcodec gives out" << Joined(order.numbers)
                  << " (the last " << order.drained << " at the end)" << std::endl;
        for (const std::string& line : report) {
            if (!line.empty()) {
                std::cout << line << std::endl;
            }
        }
    }
}

// A display that stalls just before a pause (a busy machine starving the scale thread) while
// the decoder gives out more pictures; the quiet spell then shows the held pictures ahead of the
// decoder (and, with a phone that answers, gives out the rest before the key frame it sends,
// which shows at once). Once the display goes on it gets every frame: pictures brought out early
// take no place among the frames waiting for a slow display, so they push out none that the
// decoder gave out before them.
TEST_F(VideoDecoderTest, AStalledDisplayLosesNoFrameShownAhead)
{
    const size_t group = 20;
    struct StallRow {
        const char* clip;
        size_t sent;     // units sent before the pause
        int stallsOn;    // the frame the display stalls on
        bool answers;    // the phone answers with the next group's key frame
    };
    const StallRow rows[] = {
        {"groups", 3 * group, 56, false},          // the stream's end: ... P58 B56 B57 P59
        {"groups-pyramid", 3 * group, 56, false},  // ... P56 B54 B53 B55 P59 B57 B58
        {"groups", 3, 0, true},                    // I0 P3 B1, the key frame 20 asked for
        {"groups-pyramid", 3, 0, true},            // I0 P4 B2, the key frame 20 asked for
    };
    for (const StallRow& row : rows) {
        SCOPED_TRACE(std::string(row.clip) + " after " + std::to_string(row.sent) +
                     " units, the display stalled on frame " + std::to_string(row.stallsOn));
        const Clip& clip = GetClip(row.clip);
        const size_t answerAt = (row.sent / group + 1) * group;
        const std::vector<Bytes> head(clip.units.begin(), clip.units.begin() + row.sent);
        std::vector<Bytes> whole = head;
        if (row.answers) {
            whole.push_back(clip.units[answerAt]);
        }
        const std::set<int> sent = FramesOf(whole);

        Side side;
        Attach(side.decoder, side.display);
        side.decoder.SetKeyFrameRequester(&side.requests);
        side.display.HoldOn([&](const Picture& p) { return FrameNumber(p) == row.stallsOn; });
        if (row.answers) {
            side.requests.AnswerWith(&side.decoder, clip.units[answerAt]);
        }
        ASSERT_EQ(side.decoder.Start(), 0);
        // The stalled picture counts as shown: the units after it go on at the phone's pace.
        PushPaced({&side}, head, 0, std::chrono::milliseconds(33));
        ASSERT_TRUE(side.display.WaitUntilHeld());
        if (row.answers) {
            ASSERT_TRUE(side.requests.WaitFor(1));
        }
        WaitOutTheQuietBound();
        side.display.Release();
        ExpectShowsEverySent(side, sent);
    }
}

// A phone that answers a key-frame request after its key frame and first P-frame: the drain
// before the key frame it sends gives out those two one after the other, though the B-frames
// between them were never sent, so their distance is no step of the stream. The phone then pauses
// again after the new group's key frame and first P-frame, and ignores requests: the P-frame may
// not be shown ahead on that distance, which would lose the B-frames before it. Every frame sent
// shows, once and in order.
TEST_F(VideoDecoderTest, PicturesTheDrainGivesOutTeachNoStep)
{
    const size_t group = 20;
    const auto interval = std::chrono::milliseconds(33);
    for (const char* name : {"groups", "groups-pyramid"}) {
        SCOPED_TRACE(name);
        const Clip& clip = GetClip(name);
        const std::vector<Bytes> head(clip.units.begin(), clip.units.begin() + 2);  // I0 P
        const Bytes& answer = clip.units[group];
        const std::vector<Bytes> tail(clip.units.begin() + group + 1, clip.units.end());
        std::vector<Bytes> whole = head;
        whole.push_back(answer);
        whole.insert(whole.end(), tail.begin(), tail.end());
        const std::set<int> sent = FramesOf(whole);

        Side side;
        Attach(side.decoder, side.display);
        side.decoder.SetKeyFrameRequester(&side.requests);
        side.requests.AnswerWith(&side.decoder, answer);
        ASSERT_EQ(side.decoder.Start(), 0);
        PushPaced({&side}, head, 0, interval);
        ASSERT_TRUE(side.requests.WaitFor(1));
        ASSERT_TRUE(side.display.WaitForPicture(
            [&](const Picture& p) { return FrameNumber(p) == static_cast<int>(group); }));
        // The new group's P-frame, then a pause past the quiet bound.
        PushPaced({&side}, {tail.front()}, 0, interval);
        WaitOutTheQuietBound();
        // The rest at the phone's pace, each unit once the display has what a decoder that lost
        // nothing would have given out by then; a display that falls behind for good ends the
        // waiting (the row fails below).
        bool keptUp = true;
        const size_t shownBefore = side.display.Pictures().size();
        for (size_t i = 1; i < tail.size(); ++i) {
            std::this_thread::sleep_for(interval);
            if (keptUp && i > kHeld) {
                keptUp = side.display.WaitForPictures(shownBefore + i - kHeld - 1,
                                                      std::chrono::seconds(20));
            }
            EXPECT_EQ(side.decoder.PushDecodePacket(tail[i].data(),
                                                    static_cast<unsigned>(tail[i].size()), 0, 0),
                      0);
        }
        ExpectShowsEverySent(side, sent);
    }
}

// A stream that comes at 3 frames a second is quiet between any two of its units (a phone whose
// screen hardly moves): with two B-frames in a row, with x264's pyramid of three, and without
// B-frames. With a phone that ignores key-frame requests, every frame still shows, once and in
// order, the last ones included, and the phone is asked for a key frame at most once a second.
// Each stream has its own decoder and display; the three run side by side, as they mostly wait.
TEST_F(VideoDecoderTest, ASlowStreamWithBFramesShowsItsFrames)
{
    const std::vector<std::string> names = {"slow", "slow-pyramid", "slow-plain"};
    for (const std::string& name : names) {
        ASSERT_EQ(GetClip(name).units.size(), 30u) << name;
    }
    std::mutex reportMutex;
    auto row = [&](const std::string& name) {
        const Clip& clip = GetClip(name);
        const size_t held = name == "slow-plain" ? 0 : kHeld;
        Side side;
        Attach(side.decoder, side.display);
        side.decoder.SetKeyFrameRequester(&side.requests);
        EXPECT_EQ(side.decoder.Start(), 0) << name;
        const auto interval = std::chrono::milliseconds(333);
        const auto start = PushPaced({&side}, clip.units, 0, interval, held);
        const int last = static_cast<int>(clip.units.size()) - 1;
        EXPECT_TRUE(
            side.display.WaitForPicture([&](const Picture& p) { return FrameNumber(p) == last; }))
            << name;
        side.decoder.Stop();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<int> numbers = Numbers(side.display.Pictures());
        {
            std::lock_guard<std::mutex> lock(reportMutex);
            std::cout << "quiet stream: 3 fps, " << name << ", frames shown " << numbers.size()
                      << " of " << clip.units.size() << ", key-frame requests "
                      << side.requests.Count() << " in " << seconds << " s" << std::endl;
        }
        std::vector<int> all(clip.units.size());
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(numbers, all) << name << ", shown:" << Joined(numbers);
        EXPECT_LE(side.requests.Count(), static_cast<int>(seconds)) << name;
    };
    std::vector<std::thread> rows;
    for (const std::string& name : names) {
        rows.emplace_back(row, name);
    }
    for (std::thread& t : rows) {
        t.join();
    }
}

// A burst that silence follows, with a phone that would answer a key-frame request at once: the
// burst's last frame shows soon after its last unit, however many units came since the key frame,
// and nothing is asked of the phone.
TEST_F(VideoDecoderTest, ABurstEndsWithItsLastFrame)
{
    for (const char* name : {"burst-short", "burst-long"}) {
        SCOPED_TRACE(name);
        const Clip& clip = GetClip(name);
        const std::vector<Bytes> burst(clip.units.begin(), clip.units.end() - 1);
        ASSERT_TRUE(IsKeyUnit(clip.units.back()));
        Side side;
        Attach(side.decoder, side.display);
        side.decoder.SetKeyFrameRequester(&side.requests);
        ASSERT_EQ(side.decoder.Start(), 0);
        Push(side.decoder, burst, 0);
        const auto lastUnit = std::chrono::steady_clock::now();
        // The phone answers while its screen stands still (a busy machine that holds the burst up
        // among its first pictures may have made it ask before).
        const int streaming = side.requests.Count();
        side.requests.AnswerWith(&side.decoder, clip.units.back());
        const int last = static_cast<int>(burst.size()) - 1;
        ASSERT_TRUE(
            side.display.WaitForPicture([&](const Picture& p) { return FrameNumber(p) == last; }));
        WaitOutTheQuietBound();
        side.decoder.Stop();
        std::vector<Picture> pictures = side.display.Pictures();
        std::vector<int> numbers = Numbers(pictures);
        long long delayMs = -1;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (numbers[i] == last) {
                delayMs = Milliseconds(pictures[i].at - lastUnit);
            }
        }
        std::cout << "quiet stream: burst of " << burst.size() << " units, last frame shown "
                  << delayMs << " ms after the last unit, key-frame requests "
                  << side.requests.Count() << std::endl;
        // A display that cannot keep up with a burst skips frames; those it shows are in order.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                    std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
            << "shown:" << Joined(numbers);
        EXPECT_EQ(numbers.back(), last) << "shown:" << Joined(numbers);
        EXPECT_EQ(side.requests.Count(), streaming);
        EXPECT_LE(delayMs, NevraTest::Scaled(2000));
    }
}

// Whatever a phone sends, the pictures held back for a quiet stream stay within what reordering
// needs: the stream's reordering depth and a few more, in number and in the decoder's buffers
// they keep. A stream whose key frame never came (a phone that starts mid-group and ignores the
// key-frame requests) and one of broken units give no picture out, so nothing but that bound
// trims what they leave; a whole stream is shown to its end as before (with two B-frames in a
// row, with x264's pyramid of three, without B-frames, and with a quiet spell after each of its
// first units, which shows held pictures ahead of the decoder). The phone then sends a fresh
// group of pictures, which shows to its last frame once all that came before is decoded.
TEST_F(VideoDecoderTest, HeldPicturesStayWithinTheReorderingDepth)
{
    const int width = 160;
    const int height = 352;
    const int frames = 600;
    auto make = [&](const std::string& name, int bFrames, const std::string& params) {
        const std::string path = MakeNumberedClip(sDir->Path(), name, width, height, frames, 30,
                                                  bFrames, frames, params);
        return SplitAccessUnits(ReadFileBytes(path));
    };
    const std::vector<Bytes> clip = make("long", 2, "");
    const std::vector<Bytes> pyramid = make("long-pyramid", 3, kPyramid);
    const std::vector<Bytes> plain = make("long-plain", 0, "");
    ASSERT_EQ(clip.size(), static_cast<size_t>(frames));
    ASSERT_EQ(pyramid.size(), static_cast<size_t>(frames));
    ASSERT_EQ(plain.size(), static_cast<size_t>(frames));
    ASSERT_TRUE(IsKeyUnit(clip[0]));
    // Slices whose bytes after their headers are scrambled: they decode into garbage.
    auto broken = [](Bytes unit) {
        for (size_t i = 0; i + 3 < unit.size(); ++i) {
            const int type = unit[i + 3] & 0x1F;
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (type == 1 || type == 5)) {
                for (size_t j = i + 12; j < unit.size() && j < i + 400; j += 7) {
                    unit[j] ^= 0x5A;
                }
            }
        }
        return unit;
    };
    std::vector<Bytes> noKeyFrame = clip;
    noKeyFrame[0] = ParameterSets(clip[0]);
    std::vector<Bytes> allBroken = {ParameterSets(clip[0])};
    for (const Bytes& unit : clip) {
        allBroken.push_back(broken(unit));
    }
    // The key frame and nine runs of a P-frame and its two B-frames: frames 0 to 27.
    const size_t group = 28;
    for (std::vector<Bytes>* hostile : {&noKeyFrame, &allBroken}) {
        hostile->insert(hostile->end(), clip.begin(), clip.begin() + group);
    }
    struct StreamRow {
        const char* what;
        const std::vector<Bytes>& units;
        int last;        // the frame shown last
        size_t held;     // the stream's reordering depth
        size_t quietAfter;  // units at the start each followed by a quiet spell
    };
    const StreamRow rows[] = {
        {"no key frame for 600 units", noKeyFrame, group - 1, kHeld, 0},
        {"only broken units", allBroken, group - 1, kHeld, 0},
        {"a whole stream", clip, frames - 1, kHeld, 0},
        {"a whole pyramid stream", pyramid, frames - 1, kHeld, 0},
        {"a whole stream without B-frames", plain, frames - 1, 0, 0},
        {"a pyramid stream quiet after each of its first 13 units", pyramid, frames - 1, kHeld, 13},
    };
    // A decoder buffer of a picture of this size is its planes with some padding.
    const size_t pictureBytes = static_cast<size_t>(width) * height * 3 / 2;
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t cap = row.held + Nevra::HeldPictures::kSparePictures;
        Side side;
        Attach(side.decoder, side.display);
        side.decoder.SetKeyFrameRequester(&side.requests);
        ASSERT_EQ(side.decoder.Start(), 0);
        const std::vector<Bytes> quietly(row.units.begin(), row.units.begin() + row.quietAfter);
        // Longer apart than the quiet bound (a busy machine may see fewer quiet spells).
        PushPaced({&side}, quietly, 0, std::chrono::milliseconds(350), row.held);
        Push(side.decoder, std::vector<Bytes>(row.units.begin() + row.quietAfter, row.units.end()),
             0);
        EXPECT_TRUE(side.display.WaitForPicture(
            [&](const Picture& p) { return FrameNumber(p) == row.last; }));
        side.decoder.Stop();
        const VideoDecoder::HeldUse peak = side.decoder.HeldPicturesPeak();
        std::cout << "held pictures: " << row.what << ": at most " << peak.pictures
                  << " pictures, " << peak.bytes << " bytes" << std::endl;
        EXPECT_GE(peak.pictures, 1u);
        EXPECT_LE(peak.pictures, cap);
        EXPECT_LE(peak.bytes, cap * 2 * pictureBytes);
    }
}

// Until the first-frame callback has run (here: never, none is registered), a decoded frame
// is dropped while the picture on display has a black border of more than 48 % of its width.
TEST_F(VideoDecoderTest, BlackBorderHoldBeforeTheFirstFrameCallback)
{
    struct BorderCase {
        const char* name;
        int patternWidth;
        const char* pad;
        bool nextShown;
    };
    const BorderCase cases[] = {
        {"black from the left edge to 60 %", 96, "pad=240:522:144:0:black", false},
        {"black on the right up to 40 %", 144, "pad=240:522:0:0:black", true},
        {"no border", 240, "null", true},
    };
    std::vector<Bytes> plain =
        SplitAccessUnits(ReadFileBytes(MakeClip(sDir->Path(), "plain", 240, 522, 2, 1)));
    ASSERT_EQ(plain.size(), 2u);
    for (const BorderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> bordered = SplitAccessUnits(ReadFileBytes(
            MakeClip(sDir->Path(), "border", c.patternWidth, 522, 1, 1, 0, c.pad)));
        ASSERT_EQ(bordered.size(), 1u);
        Display display;
        CountingRequests requests;
        VideoDecoder decoder;
        decoder.RegisterPlayCallback([&display](unsigned char* rgb, int w, int h) {
            display.OnPlay(rgb, w, h);
        });
        decoder.SetKeyFrameRequester(&requests);
        ASSERT_EQ(decoder.Start(), 0);
        PushInStep(decoder, {plain[0], bordered[0]}, 0, display);
        // The bordered picture is on display now; the next frame passes only without a border.
        // Parameter sets alone, which the decoder refuses, mark the end of decoding.
        Push(decoder, {plain[1]}, 0);
        Push(decoder, {ParameterSets(plain[0])}, 0);
        ASSERT_TRUE(requests.WaitFor(1));
        if (c.nextShown) {
            ASSERT_TRUE(display.WaitForPictures(3));
        }
        decoder.Stop();
        EXPECT_EQ(display.Pictures().size(), c.nextShown ? 3u : 2u);
        EXPECT_EQ(requests.Count(), 1);
    }
}

// A display stuck on a picture while more frames are decoded than may wait (a window that stopped
// painting): once it goes on, it shows the newest of them, in turn.
TEST_F(VideoDecoderTest, ASlowDisplayGetsTheNewestFrames)
{
    const Clip& clip = GetClip("groups-plain");
    const size_t most = VideoDecoder::MOST_WAITING_FRAMES;
    const size_t decoded = most + 4;
    ASSERT_LT(decoded + 1, clip.units.size());
    Display display;
    CountingRequests requests;
    VideoDecoder decoder;
    Attach(decoder, display);
    decoder.SetKeyFrameRequester(&requests);
    display.HoldAfterFirst();
    ASSERT_EQ(decoder.Start(), 0);
    Push(decoder, {clip.units.front()}, 0);
    ASSERT_TRUE(display.WaitUntilHeld());
    // While the display is stuck on the first picture, the next units are decoded. The one after
    // them is announced as landscape: its key-frame request tells that decoding is through.
    Push(decoder, std::vector<Bytes>(clip.units.begin() + 1, clip.units.begin() + 1 + decoded), 0);
    Push(decoder, {clip.units[decoded + 1]}, 1);
    ASSERT_TRUE(requests.WaitFor(1));
    display.Release();
    // The newest decoded frame never gives way; those before it may, besides to memory, to a
    // display that a loaded machine makes slower than the stream.
    const auto newestShown = [&] {
        const std::vector<Picture> pictures = display.Pictures();
        return !pictures.empty() && FrameNumber(pictures.back()) == static_cast<int>(decoded);
    };
    ASSERT_TRUE(NevraTest::WaitFor(newestShown, 60000)) << "shown:" << Joined(Numbers(display.Pictures()));
    decoder.Stop();
    // The oldest waiting frames gave way: after the first, the display goes on with the newest
    // decoded ones, in order, and never with one of those that more than memory allows pushed out.
    const std::vector<int> numbers = Numbers(display.Pictures());
    ASSERT_GE(numbers.size(), 2U) << "shown:" << Joined(numbers);
    EXPECT_EQ(numbers.front(), 0) << "shown:" << Joined(numbers);
    EXPECT_GT(numbers[1], static_cast<int>(decoded - most)) << "shown:" << Joined(numbers);
    for (size_t i = 2; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], numbers[i - 1]) << "shown:" << Joined(numbers);
    }
}

// A picture as it reached the display, and how many units the phone had sent by then.
struct Reached {
    int number;
    size_t sent;
    // Counted in frames: the units the phone had sent after it.
    int Age() const { return static_cast<int>(sent) - 1 - number; }
};

std::string Ages(const std::vector<Reached>& reached)
{
    std::string text;
    for (const Reached& r : reached) {
        text += " " + std::to_string(r.number) + "@" + std::to_string(r.Age());
    }
    return text;
}

// Sends the clip as a phone at 60 fps does, on a clock the row drives, to a decoder whose display
// takes busyFor(number) ticks of half a frame interval for each picture. The clock moves on a tick
// at a time, and only once the decoder has queued the unit's picture and the display is busy with
// a picture or has taken every frame: which frames give way is the same on any machine at any
// load. A unit is sent right after its tick has let the display go on. Returns the pictures as
// they reached the display, once the last one has.
std::vector<Reached> ShowAtPhonePace(const std::vector<Bytes>& units,
                                     const std::function<size_t(int number)>& busyFor)
{
    constexpr size_t kTicksPerUnit = 2;
    const auto tick = std::chrono::microseconds(16667) / kTicksPerUnit;
    DrivenClock clock;
    const DrivenClock::Clock::time_point start = clock.Now();
    std::mutex mutex;
    std::condition_variable cond;
    size_t ticks = 0;
    size_t sent = 0;
    bool through = false;
    bool busy = false;  // the display is in its callback
    size_t until = 0;   // the tick the display goes on at
    std::vector<Reached> reached;
    VideoDecoder decoder;
    decoder.SetFrameClock(&clock);
    // As the window does: the first frame ends the start-up hold.
    decoder.RegisterFirstFrameCallback([](int, int, int) {});
    decoder.RegisterPlayCallback([&](unsigned char* rgb, int w, int h) {
        Picture picture;
        picture.width = w;
        picture.height = h;
        picture.rgb.assign(rgb, rgb + static_cast<size_t>(w) * h * 3);
        const int number = FrameNumber(picture);
        std::unique_lock<std::mutex> lock(mutex);
        reached.push_back({number, sent});
        busy = true;
        until = ticks + busyFor(number);
        cond.wait(lock, [&] { return through || ticks >= until; });
        busy = false;
    });
    // The display works on a picture until a later tick, or has taken every frame and none
    // waits: nothing reads the clock until the row moves it on.
    const auto settled = [&] {
        size_t shown = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (busy) {
                return ticks < until;
            }
            shown = reached.size();
        }
        const VideoDecoder::FrameRoad road = decoder.Road();
        return road.waiting == 0 && road.taken == shown;
    };
    const auto lastReached = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !reached.empty() && reached.back().number == static_cast<int>(units.size()) - 1;
    };
    EXPECT_EQ(decoder.Start(), 0);
    // After the last unit, the display may still work off what waits: a few seconds of ticks.
    const size_t lastTick = units.size() * kTicksPerUnit + 600;
    for (size_t t = 0; t < lastTick && !lastReached(); ++t) {
        clock.Set(start + tick * static_cast<int>(t));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ticks = t;
        }
        cond.notify_all();
        if (!NevraTest::WaitFor(settled, 30000)) {
            ADD_FAILURE() << "the display never settled at tick " << t;
            break;
        }
        const size_t unit = t / kTicksPerUnit;
        if (t % kTicksPerUnit != 0 || unit >= units.size()) {
            continue;
        }
        {
            // Counted before it goes: its picture never reaches the display before it is.
            std::lock_guard<std::mutex> lock(mutex);
            ++sent;
        }
        EXPECT_EQ(decoder.PushDecodePacket(units[unit].data(), static_cast<unsigned>(units[unit].size()), 0, 0), 0);
        if (!NevraTest::WaitFor([&] { return decoder.Road().came > unit; }, 30000) ||
            !NevraTest::WaitFor(settled, 30000)) {
            ADD_FAILURE() << "unit " << unit << " never settled";
            break;
        }
    }
    EXPECT_TRUE(lastReached());
    {
        std::lock_guard<std::mutex> lock(mutex);
        through = true;
    }
    cond.notify_all();
    decoder.Stop();
    return reached;
}

// A display slower than the stream for good (a window that paints slowly on a busy desktop): the
// picture stays current rather than falling further behind with every frame. The display takes
// as long for each picture as the stream takes for three more units (50 ms). Each picture's age is
// counted in frames.
TEST_F(VideoDecoderTest, ADisplaySlowerThanTheStreamStaysCurrent)
{
    const size_t slower = 6;  // ticks of half a frame interval the display works on one picture
    const std::vector<Reached> reached =
        ShowAtPhonePace(GetClip("long-plain").units, [&](int) { return slower; });
    const std::string ages = Ages(reached);
    int oldest = 0;
    // The first second: the display's pace is learnt.
    const size_t learnt = 60;
    for (const Reached& r : reached) {
        if (r.sent > learnt) {
            oldest = std::max(oldest, r.Age());
        }
    }
    // Shown in order, each once, and the display was never starved: it went on with the next
    // frame but one, never skipping more than the newest's age allows.
    ASSERT_FALSE(reached.empty());
    for (size_t i = 1; i < reached.size(); ++i) {
        EXPECT_GT(reached[i].number, reached[i - 1].number) << "shown (number@age):" << ages;
    }
    // The newest frame waits behind at most kIntervalsBehind older ones; beside them, the
    // picture on its way through the display and the unit being decoded.
    EXPECT_LE(oldest, static_cast<int>(FrameBacklogRule::kIntervalsBehind) + 2)
        << "shown (number@age):" << ages;
}

// A display that keeps up with room to spare (8.3 ms a frame at 60 fps) stalls once (a window
// moved, a machine busy for a moment), then keeps up again: its pictures are current again within
// half a second, and it shows in order what waited meanwhile, all that may wait for it: nothing
// else is lost. A quarter of a second's stall at 60 fps fits: every frame shows. The stall is
// counted in units the phone sends at 60 fps after the frame the display stalls on.
TEST_F(VideoDecoderTest, ADisplayThatStallsOnceIsSoonCurrentAgain)
{
    const std::vector<Bytes>& units = GetClip("long-plain").units;
    const int stallsOn = 30;
    const size_t most = VideoDecoder::MOST_WAITING_FRAMES;
    struct StallRow {
        const char* what;
        size_t units;
    };
    const StallRow rows[] = {
        {"a quarter of a second", 15},
        {"a second", 60},
    };
    for (const StallRow& row : rows) {
        SCOPED_TRACE(std::string("a stall of ") + row.what);
        const size_t stallEnds = static_cast<size_t>(stallsOn) + 1 + row.units;
        ASSERT_LT(stallEnds + 30, units.size());
        // In ticks of half a frame interval: the display goes on as unit stallEnds - 1 is sent.
        const std::vector<Reached> reached = ShowAtPhonePace(units, [&](int number) -> size_t {
            return number == stallsOn ? 2 * row.units : 1;
        });
        const std::string ages = " (number@age):" + Ages(reached);
        ASSERT_FALSE(reached.empty());
        for (size_t i = 1; i < reached.size(); ++i) {
            ASSERT_GT(reached[i].number, reached[i - 1].number) << "not in order" << ages;
        }
        // Lost: only frames that came during the stall, the oldest of them, and only once more
        // waited than may: the display went on with the oldest of those that may wait.
        std::vector<int> lost;
        for (int n = 0, i = 0; n < static_cast<int>(units.size()); ++n) {
            if (i < static_cast<int>(reached.size()) && reached[i].number == n) {
                ++i;
            } else {
                lost.push_back(n);
            }
        }
        if (row.units < most) {
            EXPECT_TRUE(lost.empty()) << "lost:" << Joined(lost) << ages;
        }
        if (!lost.empty()) {
            EXPECT_EQ(lost.front(), stallsOn + 1) << "lost:" << Joined(lost) << ages;
            EXPECT_EQ(lost.back() - lost.front() + 1, static_cast<int>(lost.size()))
                << "lost:" << Joined(lost) << ages;
            const auto after = std::find_if(reached.begin(), reached.end(),
                                            [&](const Reached& r) { return r.number > lost.back(); });
            ASSERT_NE(after, reached.end());
            EXPECT_GE(after->Age(), static_cast<int>(most) - 1) << "lost:" << Joined(lost) << ages;
        }
        // After the stall the picture becomes as current as before it (the newest frame waits
        // behind at most kIntervalsBehind older ones) within half a second, and stays so, with
        // the slack of the slow display's row.
        const auto current = std::find_if(reached.begin(), reached.end(), [&](const Reached& r) {
            return r.sent > stallEnds && r.Age() <= static_cast<int>(FrameBacklogRule::kIntervalsBehind);
        });
        ASSERT_NE(current, reached.end()) << "never current again" << ages;
        EXPECT_LE(current->sent - stallEnds, 30U) << "current again only then" << ages;
        for (auto r = current; r != reached.end(); ++r) {
            EXPECT_LE(r->Age(), static_cast<int>(FrameBacklogRule::kIntervalsBehind) + 2)
                << "frame " << r->number << ages;
        }
    }
}

// A phone (or its link) that stalls, then sends what it held back at once, while the display is
// busy with a picture, on a stream without B-frames, to a display with room to spare (8 ms a
// frame on the row's clock): the display shows every frame of the burst, in order. The clock
// stands still while the decoder works, so its verdict is the same on any machine.
TEST_F(VideoDecoderTest, ABurstReachesADisplayThatKeepsUp)
{
    const Clip& clip = GetClip("groups-plain");
    const size_t most = VideoDecoder::MOST_WAITING_FRAMES;
    const size_t heldOn = 9;
    const auto interval = std::chrono::microseconds(16667);
    struct BurstRow {
        size_t burst;  // units sent at once while the display is busy with frame heldOn
    };
    const BurstRow rows[] = {
        {4},  // the latency bench's phone after a stall of 120 ms at 30 fps
        {most},
    };
    for (const BurstRow& row : rows) {
        SCOPED_TRACE("a burst of " + std::to_string(row.burst) + " units");
        const size_t marker = heldOn + 1 + row.burst;
        ASSERT_LT(marker, clip.units.size());
        DrivenClock clock;
        const DrivenClock::Clock::time_point start = clock.Now();
        Side side;
        side.decoder.SetFrameClock(&clock);
        side.decoder.RegisterPlayCallback([&](unsigned char* rgb, int w, int h) {
            side.display.OnPlay(rgb, w, h);
            clock.Advance(std::chrono::milliseconds(8));
        });
        side.decoder.RegisterFirstFrameCallback([&](int w, int h, int state) {
            side.display.OnFirstFrame(w, h, state);
        });
        side.decoder.RegisterWidthHeightCallback([&](int state) { side.display.OnScreenState(state); });
        side.decoder.SetKeyFrameRequester(&side.requests);
        side.display.HoldOn([&](const Picture& p) { return FrameNumber(p) == static_cast<int>(heldOn); });
        ASSERT_EQ(side.decoder.Start(), 0);
        size_t shown = 0;
        const auto inStep = [&](size_t from, size_t to) {
            for (size_t k = from; k < to; ++k) {
                clock.Set(start + interval * static_cast<int>(k));
                Push(side.decoder, {clip.units[k]}, 0);
                ASSERT_TRUE(side.display.WaitForPictures(++shown));
            }
        };
        inStep(0, heldOn + 1);
        ASSERT_TRUE(side.display.WaitUntilHeld());
        // The phone held the burst back: it comes at once, when the last of it was due.
        clock.Set(start + interval * static_cast<int>(marker - 1));
        Push(side.decoder, std::vector<Bytes>(clip.units.begin() + heldOn + 1, clip.units.begin() + marker), 0);
        // The next unit announced as landscape is refused: its key-frame request tells that the
        // burst is decoded.
        Push(side.decoder, {clip.units[marker]}, 1);
        ASSERT_TRUE(side.requests.WaitFor(1));
        side.display.Release();
        shown = heldOn + 1 + row.burst;
        ASSERT_TRUE(side.display.WaitForPictures(shown));
        inStep(marker + 1, clip.units.size());
        std::set<int> sent;
        for (size_t n = 0; n < clip.units.size(); ++n) {
            if (n != marker) {
                sent.insert(static_cast<int>(n));
            }
        }
        ExpectShowsEverySent(side, sent);
    }
}

}  // namespace
