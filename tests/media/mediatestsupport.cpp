#include "mediatestsupport.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "testutils.h"

namespace MediaTest {

std::string MakeClip(const std::string& dir, const std::string& name, int width, int height,
                     int frames, int keyInterval, int bFrames, const std::string& filter)
{
    std::string path = dir + "/" + name + ".h264";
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

std::vector<Bytes> ReferenceRgb(const std::string& clip, int width, int height)
{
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
    for (size_t offset = 0; offset + size <= all.size(); offset += size) {
        pictures.emplace_back(all.begin() + offset, all.begin() + offset + size);
    }
    return pictures;
}

namespace {

// Offsets of the NAL headers (the byte after each 00 00 01) and where their start codes begin.
struct Nal {
    size_t start;
    size_t header;
};

std::vector<Nal> FindNals(const Bytes& s)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back(Nal{start, i + 3});
            i += 2;
        }
    }
    return nals;
}

}  // namespace

std::vector<Bytes> SplitAccessUnits(const Bytes& stream)
{
    // A unit ends where, after a slice, parameter sets, SEI or a delimiter come, or a slice
    // whose first macroblock is 0 (a new picture).
    std::vector<Bytes> units;
    size_t unitStart = 0;
    bool seenSlice = false;
    for (const Nal& nal : FindNals(stream)) {
        if (nal.header >= stream.size()) {
            break;
        }
        int type = stream[nal.header] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool firstSlice = slice && nal.header + 1 < stream.size() &&
                          (stream[nal.header + 1] & 0x80) != 0;
        bool boundary = seenSlice && (type == 6 || type == 7 || type == 8 || type == 9 ||
                                      firstSlice);
        if (boundary && nal.start > unitStart) {
            units.emplace_back(stream.begin() + unitStart, stream.begin() + nal.start);
            unitStart = nal.start;
            seenSlice = false;
        }
        seenSlice = seenSlice || slice;
    }
    if (unitStart < stream.size()) {
        units.emplace_back(stream.begin() + unitStart, stream.end());
    }
    return units;
}

bool HasSequenceParameterSet(const Bytes& unit)
{
    for (const Nal& nal : FindNals(unit)) {
        if (nal.header < unit.size() && (unit[nal.header] & 0x1F) == 7) {
            return true;
        }
    }
    return false;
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
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

size_t ClosestFrame(const Bytes& picture, const std::vector<Bytes>& references)
{
    size_t best = 0;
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
    mPictures.push_back(std::move(picture));
    mCond.notify_all();
    if (mHold) {
        mHeld = true;
        mCond.notify_all();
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
    return mCond.wait_for(lock, limit, [&] { return mPictures.size() >= count; });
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

bool Display::WaitUntilHeld()
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::seconds(60), [this] { return mHeld; });
}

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

}  // namespace MediaTest
