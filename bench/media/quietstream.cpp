// A phone's stream with B-frames that stops and goes on, on the video decoder as it ships:
//
// - pauses of 300 ms and 1 s at several places in a group of pictures: how long after the
//   stream's return the first frame of what the phone sends then shows, with the decoder's quiet
//   path and without it, side by side on the same units at the same moments;
// - a still screen at each of several places in a group, with a phone that ignores key-frame
//   requests: how long after the last unit the newest frame whose predecessors have all come
//   shows (nan: not within the pause), and the requests made;
// - a stream of 3 frames a second (quiet between any two units): frames shown in order, the
//   process's CPU time beside a decoder without the quiet path, and the requests made; with two
//   B-frames in a row, and with x264's pyramid of three (frames shown, in order, and requests).
//
// The clip carries each frame's number (tests/support/numberedclip.sh); which unit holds which
// frame comes from libavcodec's own decoding of the whole clip. A decoder without a switch for
// its quiet path prints nan for the figures without it.
#include "quietstream.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "annexb.h"
#include "numberedclip.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Switches the quiet path where the decoder has a switch; whether the wanted mode is in force.
template <typename Decoder>
auto SwitchQuietPath(Decoder& decoder, bool on, int)
    -> decltype(decoder.ShowHeldPicturesWhenQuiet(on), bool())
{
    decoder.ShowHeldPicturesWhenQuiet(on);
    return true;
}
template <typename Decoder>
bool SwitchQuietPath(Decoder&, bool on, long)
{
    return on;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    if (values.empty()) {
        return kNan;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The number each unit's picture carries: its place in libavcodec's display order; the time
// the decoding took, in *ms.
std::vector<int> FrameOfUnit(const std::vector<Bytes>& units, double* ms)
{
    const auto start = Clock::now();
    std::vector<int> frame(units.size(), -1);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    if (ctx == nullptr || packet == nullptr || picture == nullptr ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "libavcodec could not decode the clip\n");
        std::exit(1);
    }
    int shown = 0;
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, picture) == 0) {
            frame[static_cast<size_t>(picture->pts)] = shown++;
            av_frame_unref(picture);
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        Bytes padded(units[i]);
        padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = padded.data();
        packet->size = static_cast<int>(units[i].size());
        packet->pts = static_cast<int64_t>(i);
        if (avcodec_send_packet(ctx, packet) == 0) {
            receive();
        }
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
    *ms = Ms(Clock::now() - start);
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return frame;
}

// The newest frame whose predecessors all belong to the first count units.
int NewestAfter(const std::vector<int>& frameOfUnit, size_t count)
{
    std::vector<bool> sent(frameOfUnit.size(), false);
    for (size_t i = 0; i < count; ++i) {
        if (frameOfUnit[i] >= 0) {
            sent[static_cast<size_t>(frameOfUnit[i])] = true;
        }
    }
    int newest = -1;
    while (newest + 1 < static_cast<int>(sent.size()) && sent[static_cast<size_t>(newest + 1)]) {
        ++newest;
    }
    return newest;
}

// One decoder with what it showed (each picture's number and time) and the requests it made.
class Side : public Nevra::IKeyFrameRequest {
public:
    explicit Side(bool quietPath)
    {
        mSwitched = SwitchQuietPath(mDecoder, quietPath, 0);
        mDecoder.RegisterPlayCallback([this](unsigned char* rgb, int w, int h) {
            const int number = NevraTest::FrameNumber(w, h, [&](int x, int y) {
                const unsigned char* p = rgb + (static_cast<size_t>(y) * w + x) * 3;
                return (p[0] * 11 + p[1] * 16 + p[2] * 5) / 32;
            });
            std::lock_guard<std::mutex> lock(mMutex);
            mShown.push_back({number, Clock::now()});
            mCond.notify_all();
        });
        mDecoder.SetKeyFrameRequester(this);
        mStarted = mDecoder.Start() == 0;
    }
    ~Side() override { mDecoder.Stop(); }
    int RequestKeyFrame() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRequests;
        return 0;
    }
    bool Usable() const { return mSwitched && mStarted; }
    void Push(const Bytes& unit)
    {
        mDecoder.PushDecodePacket(unit.data(), static_cast<unsigned>(unit.size()), 0, 0);
    }
    // Waits (at most limit) until a picture with this number has shown; its time.
    bool WaitFor(int number, Clock::duration limit, Clock::time_point* at = nullptr)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const auto found = [&] {
            return std::find_if(mShown.begin(), mShown.end(),
                                [&](const Shown& s) { return s.number == number; });
        };
        if (!mCond.wait_for(lock, limit, [&] { return found() != mShown.end(); })) {
            return false;
        }
        if (at != nullptr) {
            *at = found()->at;
        }
        return true;
    }
    // Waits (at most limit) until count pictures have shown.
    void WaitForCount(size_t count, Clock::duration limit)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait_for(lock, limit, [&] { return mShown.size() >= count; });
    }
    // The first picture at or after from whose number is not in before; nan if none.
    double FirstNewAfter(Clock::time_point from, const std::vector<bool>& before)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Shown& s : mShown) {
            if (s.at >= from && s.number >= 0 && !before[static_cast<size_t>(s.number)]) {
                return Ms(s.at - from);
            }
        }
        return kNan;
    }
    std::vector<int> Numbers()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> numbers;
        for (const Shown& s : mShown) {
            numbers.push_back(s.number);
        }
        return numbers;
    }
    int Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

private:
    struct Shown {
        int number;
        Clock::time_point at;
    };
    Nevra::VideoDecoder mDecoder;
    bool mSwitched = false;
    bool mStarted = false;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Shown> mShown;
    int mRequests = 0;
};

// Units interval apart from start on, each to every side at once; the time the first went.
Clock::time_point PushPaced(const std::vector<Side*>& sides, const std::vector<Bytes>& units,
                            size_t from, size_t to, std::chrono::milliseconds interval)
{
    const auto start = Clock::now();
    for (size_t i = from; i < to; ++i) {
        std::this_thread::sleep_until(start + interval * static_cast<int>(i - from));
        for (Side* side : sides) {
            side->Push(units[i]);
        }
    }
    return start;
}

void Print(const std::string& name, double value, const char* unit)
{
    if (std::isnan(value)) {
        std::printf("%s: nan %s\n", name.c_str(), unit);
    } else {
        std::printf("%s: %.1f %s\n", name.c_str(), value, unit);
    }
}

}  // namespace

int RunQuietStream(const std::string& folder, bool smoke)
{
    // A phone's picture and pace; two groups of pictures with two B-frames in a row.
    const int width = smoke ? 240 : 1080;
    const int height = smoke ? 520 : 2340;
    const size_t group = smoke ? 10 : 60;
    std::string clip;
    std::string slowClip;
    std::string slowPyramidClip;
    const size_t slowFrames = smoke ? 6 : 30;
    try {
        clip = NevraTest::MakeNumberedClip(folder, "numbered", width, height,
                                           static_cast<int>(2 * group), 30, 2,
                                           static_cast<int>(group));
        // 3 frames a second, quiet between any two units: one group with B-frames.
        slowClip = NevraTest::MakeNumberedClip(folder, "slow", width, height,
                                               static_cast<int>(slowFrames), 3, 2, 250);
        slowPyramidClip = NevraTest::MakeNumberedClip(folder, "slow-pyramid", width, height,
                                                      static_cast<int>(slowFrames), 3, 3, 250,
                                                      "bframes=3:b-pyramid=normal");
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const std::vector<Bytes> units = NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(clip));
    double decodeMs = 0;
    const std::vector<int> frameOf = FrameOfUnit(units, &decodeMs);
    const auto interval = std::chrono::milliseconds(33);
    const auto limit = std::chrono::seconds(10);
    std::printf("quiet clip: %dx%d, %zu frames, groups of %zu, 2 B-frames\n", width, height,
                units.size(), group);
    Print("decoding_time_per_unit", decodeMs / static_cast<double>(units.size()), "ms");

    // Pauses: the first new frame after the return, side by side, at places in the second group
    // (units since its key frame).
    const std::vector<size_t> places =
        smoke ? std::vector<size_t>{3} : std::vector<size_t>{3, 8, 14, 31, 45};
    for (int pauseMs : {300, 1000}) {
        const std::string name = "first_new_frame_after_" + std::to_string(pauseMs) + "ms_pause";
        std::vector<double> quiet;
        std::vector<double> plain;
        for (size_t place : places) {
            const size_t before = group + place;
            Side withPath(true);
            Side without(false);
            std::vector<Side*> sides = {&withPath};
            if (without.Usable()) {
                sides.push_back(&without);
            }
            PushPaced(sides, units, 0, before, interval);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            std::vector<bool> sent(units.size(), false);
            for (size_t i = 0; i < before; ++i) {
                if (frameOf[i] >= 0) {
                    sent[static_cast<size_t>(frameOf[i])] = true;
                }
            }
            const auto back = PushPaced(sides, units, before, units.size(), interval);
            for (Side* side : sides) {
                side->WaitForCount(units.size() - 2, limit);
            }
            quiet.push_back(withPath.FirstNewAfter(back, sent));
            plain.push_back(without.Usable() ? without.FirstNewAfter(back, sent) : kNan);
            const std::string at = name + "_at_" + std::to_string(place) + "_units";
            Print(at + "_quiet_path", quiet.back(), "ms");
            Print(at + "_without_quiet_path", plain.back(), "ms");
        }
        Print(name + "_median_quiet_path", Median(quiet), "ms");
        Print(name + "_median_without_quiet_path", Median(plain), "ms");
    }

    // A still screen, the phone ignoring key-frame requests: the newest frame, and when.
    const std::vector<size_t> stills = smoke ? std::vector<size_t>{group}
                                             : std::vector<size_t>{1, 2, 3, 10, 16, 20, 30, 45, 59, 60};
    const auto still = std::chrono::milliseconds(1500);
    for (size_t place : stills) {
        const size_t before = group + place;
        const int newest = NewestAfter(frameOf, before);
        Side side(true);
        PushPaced({&side}, units, 0, before, interval);
        const auto stopped = Clock::now();
        Clock::time_point at;
        const bool shown = side.WaitFor(newest, still, &at);
        const std::string name = "still_screen_after_" + std::to_string(place) + "_units_of_a_group";
        Print(name + "_newest_frame_shown", shown ? std::max(0.0, Ms(at - stopped)) : kNan, "ms");
        std::printf("%s_key_frame_requests: %d requests\n", name.c_str(), side.Requests());
    }

    // The slow clip made above: 3 frames a second, quiet between any two units.
    const std::vector<Bytes> slow =
        NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(slowClip));
    double cpu[2] = {kNan, kNan};
    for (bool quietPath : {true, false}) {
        Side side(quietPath);
        if (!side.Usable()) {
            continue;
        }
        const double before = CpuSeconds();
        const auto start = PushPaced({&side}, slow, 0, slow.size(), std::chrono::milliseconds(333));
        // The end: the last frame, or as long as the quiet bound and more.
        side.WaitFor(static_cast<int>(slow.size()) - 1, std::chrono::seconds(1));
        cpu[quietPath ? 0 : 1] = (CpuSeconds() - before) * 1000.0;
        const double seconds = Ms(Clock::now() - start) / 1000.0;
        const std::vector<int> numbers = side.Numbers();
        const bool ordered = std::is_sorted(numbers.begin(), numbers.end()) &&
                             std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
        const std::string name =
            std::string("slow_3fps_") + (quietPath ? "quiet_path" : "without_quiet_path");
        std::printf("%s_frames_shown: %zu frames\n", name.c_str(), numbers.size());
        std::printf("%s_frames_in_order: %d bool\n", name.c_str(), ordered ? 1 : 0);
        Print(name + "_cpu", cpu[quietPath ? 0 : 1], "ms");
        std::printf("%s_key_frame_requests: %d requests\n", name.c_str(), side.Requests());
        Print(name + "_key_frame_requests_per_second", side.Requests() / seconds, "1/s");
    }
    Print("slow_3fps_cpu_ratio_quiet_path_to_without", cpu[0] / cpu[1], "ratio");

    // The same with x264's pyramid of three B-frames, the quiet path on.
    const std::vector<Bytes> slowPyramid =
        NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(slowPyramidClip));
    {
        Side side(true);
        const auto start =
            PushPaced({&side}, slowPyramid, 0, slowPyramid.size(), std::chrono::milliseconds(333));
        side.WaitFor(static_cast<int>(slowPyramid.size()) - 1, std::chrono::seconds(1));
        const double seconds = Ms(Clock::now() - start) / 1000.0;
        const std::vector<int> numbers = side.Numbers();
        const bool ordered = std::is_sorted(numbers.begin(), numbers.end()) &&
                             std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
        std::printf("slow_3fps_pyramid_quiet_path_frames_shown: %zu frames\n", numbers.size());
        std::printf("slow_3fps_pyramid_quiet_path_frames_in_order: %d bool\n", ordered ? 1 : 0);
        std::printf("slow_3fps_pyramid_quiet_path_key_frame_requests: %d requests\n",
                    side.Requests());
        Print("slow_3fps_pyramid_quiet_path_key_frame_requests_per_second",
              side.Requests() / seconds, "1/s");
    }
    return 0;
}
