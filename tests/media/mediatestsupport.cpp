/*
 * Makes H.264 clips and reference pictures by running ffmpeg, scores how close two pictures are,
 * and records what a decoder's callbacks deliver. A test feeds a clip to a decoder whose callbacks
 * call Display, waits on Display from its own thread, then compares the recorded pictures with the
 * references. One mutex guards Display's records and hold flags, and one condition variable wakes
 * both waiting tests and a held callback. DrivenClock stands apart, with its own mutex and a time
 * that changes when a test moves it.
 */
#include "mediatestsupport.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "numberedclip.h"
#include "testutils.h"

namespace MediaTest {

std::string MakeClip(const std::string& dir, const std::string& name, int width, int height,
                     int frames, int keyInterval, int bFrames, const std::string& filter)
{
    std::string path = dir + "/" + name + ".h264";
    // The path is in single quotes but the filter is not, so neither may contain characters that
    // would split the command. With -y, a second clip of the same name replaces the first.
    std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
        std::to_string(width) + "x" + std::to_string(height) +
        ":rate=30 " + (filter.empty() ? "" : "-vf " + filter + " ") +
        "-frames:v " + std::to_string(frames) +
        " -c:v libx264 -preset ultrafast -bf " + std::to_string(bFrames) + " -g " + std::to_string(keyInterval) +
        " -pix_fmt yuv420p -f h264 '" + path + "'";
    int status = -1;
    NevraTest::RunCommand(command, &status);
    if (status != 0) {
        throw std::runtime_error("ffmpeg could not make " + path);
    }
    return path;
}

int FrameNumber(const Picture& picture)
{
    // Brightness as qGray weighs it.
    return NevraTest::FrameNumber(picture.width, picture.height, [&](int x, int y) {
        const size_t at = (static_cast<size_t>(y) * picture.width + x) * 3;
        // The weights add up to 32, so the result stays within 0 to 255: white gives 255 * 32 / 32
        // = 255.
        return (picture.rgb[at] * 11 + picture.rgb[at + 1] * 16 + picture.rgb[at + 2] * 5) / 32;
    });
}

std::vector<Bytes> ReferenceRgb(const std::string& clip, int width, int height)
{
    // The size is part of the name, so references of one clip at two sizes do not overwrite each
    // other.
    std::string out = clip + "." + std::to_string(width) + "x" + std::to_string(height) + ".rgb";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clip +
                          "' -fps_mode passthrough -vf scale=" + std::to_string(width) + ":" +
                          std::to_string(height) +
                          ":flags=bilinear -pix_fmt rgb24 -f rawvideo '" + out + "'";
    int status = -1;
    NevraTest::RunCommand(command, &status);
    if (status != 0) {
        throw std::runtime_error("ffmpeg could not scale " + clip);
    }
    Bytes all = NevraTest::ReadFileBytes(out);
    size_t size = static_cast<size_t>(width) * height * 3;
    std::vector<Bytes> pictures;
    // The raw output has no headers, so pictures are cut by size alone: 360x780 takes 842400
    // bytes. An incomplete picture at the end is dropped.
    for (size_t offset = 0; offset + size <= all.size(); offset += size) {
        pictures.emplace_back(all.begin() + offset, all.begin() + offset + size);
    }
    return pictures;
}

double Psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    double mse = sum / static_cast<double>(a.size());
    if (mse == 0.0) {
        return 1000.0;
    }
    // If every byte is off by 1, mse is 1 and the result about 48.1 dB; off by 5, mse is 25 and it
    // is about 34.2 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

size_t ClosestFrame(const Bytes& picture, const std::vector<Bytes>& references)
{
    size_t best = 0;
    // Below the lowest score Psnr gives, so the first reference is taken even at 0 dB. Ties keep
    // the earlier index, and an empty list also yields 0.
    double bestPsnr = -1.0;
    for (size_t i = 0; i < references.size(); ++i) {
        double p = Psnr(picture, references[i]);
        if (p > bestPsnr) {
            bestPsnr = p;
            best = i;
        }
    }
    return best;
}

void Display::OnPlay(const unsigned char* rgb, int width, int height)
{
    std::unique_lock<std::mutex> lock(mMutex);
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.assign(rgb, rgb + static_cast<size_t>(width) * height * 3);
    picture.thread = std::this_thread::get_id();
    picture.at = std::chrono::steady_clock::now();
    // The match runs with the mutex held, so it must not call back into Display. Clearing it makes
    // the hold trigger once.
    if (mHoldOn && mHoldOn(picture)) {
        mHoldOn = nullptr;
        mHold = true;
    }
    mPictures.push_back(std::move(picture));
    mCond.notify_all();
    if (mHold) {
        mHeld = true;
        mCond.notify_all();
        // Waiting gives up the mutex, so tests can still read the records and call Release while
        // this callback is blocked.
        mCond.wait(lock, [this] { return !mHold; });
    }
}

void Display::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPictures.clear();
    mFirstFrames.clear();
    mScreenStates.clear();
}

void Display::OnFirstFrame(int width, int height, int screenState)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFirstFrames.push_back({width, height, screenState});
}

void Display::OnScreenState(int screenState)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScreenStates.push_back(screenState);
}

bool Display::WaitForPictures(size_t count, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, limit * NevraTest::TimeScale(), [&] { return mPictures.size() >= count; });
}

bool Display::WaitForPicture(const std::function<bool(const Picture&)>& match,
                             std::chrono::seconds limit)
{
    return WaitForPictureUntil(
        match, std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit * NevraTest::TimeScale()));
}

bool Display::WaitForPictureUntil(const std::function<bool(const Picture&)>& match,
                                  std::chrono::steady_clock::time_point deadline)
{
    // Counts pictures already judged, as an index into mPictures. Clear must not run during the
    // wait, or new pictures below this index would be passed over.
    size_t judged = 0;
    for (;;) {
        std::vector<Picture> fresh;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // The predicate is checked even when the deadline has passed, so pictures already
            // recorded are still judged before this gives up.
            if (!mCond.wait_until(lock, deadline, [&] { return mPictures.size() > judged; })) {
                return false;
            }
            fresh.assign(mPictures.begin() + static_cast<std::ptrdiff_t>(judged), mPictures.end());
            judged = mPictures.size();
        }
        for (const Picture& picture : fresh) {
            if (match(picture)) {
                return true;
            }
        }
    }
}

std::vector<Picture> Display::Pictures()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPictures;
}

std::vector<std::vector<int>> Display::FirstFrames()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFirstFrames;
}

std::vector<int> Display::ScreenStates()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScreenStates;
}

void Display::HoldAfterFirst()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = true;
}

void Display::HoldOn(const std::function<bool(const Picture&)>& match)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldOn = match;
}

bool Display::WaitUntilHeld()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // mHeld stays true once set, so a call after Release also succeeds at once.
    return mCond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(60000)), [this] { return mHeld; });
}

// A held callback waits without a time limit, so the thread that runs it cannot go on until this
// is called.
void Display::Release()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = false;
    mCond.notify_all();
}

std::vector<std::string> JsonStrings(const std::string& json, const std::string& key)
{
    std::vector<std::string> strings;
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) {
        return strings;
    }
    // For key k in {"k":["a","b"]}, at is 5 and end is 13. The loop takes a, moves at to 9, takes
    // b, and stops with at equal to end. A closing bracket inside a string would end the array
    // early.
    at = json.find('[', at);
    size_t end = json.find(']', at);
    while (at != std::string::npos && at < end) {
        size_t open = json.find('"', at);
        if (open == std::string::npos || open > end) {
            break;
        }
        size_t close = json.find('"', open + 1);
        strings.push_back(json.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return strings;
}

DrivenClock::Clock::time_point DrivenClock::Now() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
}

void DrivenClock::Set(Clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // After Advance has carried the clock to 24 ms, setting it to 16 ms leaves it at 24 ms.
    mNow = std::max(mNow, at);
}

void DrivenClock::Advance(Clock::duration by)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mNow += by;
}

}  // namespace MediaTest
