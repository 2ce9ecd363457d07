#ifndef NEVRA_TESTS_MEDIATESTSUPPORT_H
#define NEVRA_TESTS_MEDIATESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "numberedclip.h"
#include "videodecoder/frameclock.h"

namespace MediaTest {

using Bytes = std::vector<uint8_t>;

// Encodes a moving test pattern with libx264 into a raw Annex-B file (a key frame, which
// starts with its parameter sets, every keyInterval frames, bFrames B-frames in a row).
// A filter (ffmpeg -vf) may reshape the pattern, e.g. pad it with black borders.
std::string MakeClip(const std::string& dir, const std::string& name, int width, int height,
                     int frames, int keyInterval = 250, int bFrames = 0,
                     const std::string& filter = "");
// A clip whose frames carry their number (tests/support/numberedclip.sh), frames at fps.
using NevraTest::MakeNumberedClip;
// ffmpeg's own decoding of the clip, scaled bilinearly to RGB24 at width x height.
std::vector<Bytes> ReferenceRgb(const std::string& clip, int width, int height);
// Peak signal-to-noise ratio over all bytes, in dB (1000 for identical pictures).
double Psnr(const Bytes& a, const Bytes& b);
// Index of the reference picture closest to the picture.
size_t ClosestFrame(const Bytes& picture, const std::vector<Bytes>& references);

struct Picture {
    int width = 0;
    int height = 0;
    Bytes rgb;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;  // when the play callback handed it over
};

// The number a picture of a numbered clip carries (packed RGB24), or -1.
int FrameNumber(const Picture& picture);

// Collects what a decoder hands to its callbacks.
class Display {
public:
    void OnPlay(const unsigned char* rgb, int width, int height);
    void Clear();
    void OnFirstFrame(int width, int height, int screenState);
    void OnScreenState(int screenState);
    // Waits (generously) until at least count pictures have arrived; false if they never do.
    bool WaitForPictures(size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits (generously) until a picture that match accepts has arrived, those already there
    // included; false if none does. Pictures are judged outside the lock, so that a slow
    // judgement never holds up the decoder's play callback.
    bool WaitForPicture(const std::function<bool(const Picture&)>& match,
                        std::chrono::seconds limit = std::chrono::seconds(60));
    // The same, until a given moment (not stretched).
    bool WaitForPictureUntil(const std::function<bool(const Picture&)>& match,
                             std::chrono::steady_clock::time_point deadline);
    std::vector<Picture> Pictures();
    std::vector<std::vector<int>> FirstFrames();
    std::vector<int> ScreenStates();
    // Makes the play callback block until Release (the display falling behind): from the next
    // picture on, or from the first picture that match accepts.
    void HoldAfterFirst();
    void HoldOn(const std::function<bool(const Picture&)>& match);
    bool WaitUntilHeld();
    void Release();

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Picture> mPictures;
    std::vector<std::vector<int>> mFirstFrames;
    std::vector<int> mScreenStates;
    bool mHold = false;
    std::function<bool(const Picture&)> mHoldOn;
    bool mHeld = false;
};

// A clock a row drives for the decoder's frames (VideoDecoder::SetFrameClock), so that which of
// them give way is the same on any machine at any load. A row moves it on only at moments it
// controls, once the decoder has settled (VideoDecoder::Road), never by how often it is read.
class DrivenClock : public Nevra::FrameClock {
public:
    Clock::time_point Now() const override;
    // Moves the clock on to at (never back) or by a while.
    void Set(Clock::time_point at);
    void Advance(Clock::duration by);

private:
    mutable std::mutex mMutex;
    Clock::time_point mNow;
};

// The strings of the first array named key in a JSON text (plain strings without escapes).
std::vector<std::string> JsonStrings(const std::string& json, const std::string& key);

}  // namespace MediaTest

#endif
