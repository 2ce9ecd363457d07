// Decode-and-scale cost and latency of the video decoder, side by side with the ffmpeg
// command line doing the same work on the same clip. Prints "name: value unit" lines.
//
//   media_decode_bench [frames] [road|quiet|memory|slow]
//
// road: the figures below only; quiet: those of a stream that stops and goes on only
// (quietstream.cpp); memory: a long cast's (heldmemory.cpp); slow: displays slower than the
// stream for good, steady and wavering, beside the reference rule and a plain player
// (slowdisplay.cpp); all by default.
//
// A 1080x2340 libx264 clip (no B-frames, like a phone's stream) is made in a private
// folder; ffmpeg decodes it and scales it bilinearly to 360x780 RGB24; the decoder gets the
// same access units at 30 per second, as the sink hands them over once their last packet is in.
// The way on into the window's 32-bit pixels is measured both ways: the RGB24 picture converted
// again, and the picture target that the decoder writes in one pass.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annexb.h"
#include "heldmemory.h"
#include "quietstream.h"
#include "slowdisplay.h"
#include "tempdir.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

#include <libyuv/convert_argb.h>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 1080;
constexpr int kHeight = 2340;
constexpr int kTargetWidth = 360;
constexpr int kTargetHeight = 780;
constexpr int kFps = 30;

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

enum class RoadKind { Rgb24, Rgb24ThenRgb32, Target };

struct Road {
    double cpu = 0;
    std::vector<double> latencies;
    size_t shown = 0;
    size_t maxWaitingBehind = 0;
};

// A window's frame store: one buffer of 32-bit pixels at the drawn size.
class Store : public Nevra::IPictureTarget {
public:
    explicit Store(std::function<void()> shown) : mShown(std::move(shown)) {}
    uint8_t* BeginPicture(int& width, int& height, int& stride) override
    {
        stride = width * 4;
        mPixels.resize(static_cast<size_t>(stride) * height);
        return mPixels.data();
    }
    void EndPicture(bool) override { mShown(); }

private:
    std::function<void()> mShown;
    std::vector<uint8_t> mPixels;
};

// Units pushed at 30 per second, as the sink hands them over once their last packet is in;
// latency from the push to the picture being ready for the window.
Road RunRoad(const std::vector<Bytes>& units, RoadKind kind)
{
    Road road;
    std::mutex mutex;
    std::condition_variable shownCond;
    std::vector<Clock::time_point> pushed(units.size());
    size_t nextToShow = 0;
    size_t pushedCount = 0;
    // The decoder keeps the order of frames, so each picture belongs to the oldest frame not
    // shown yet (exact as long as none is dropped, which frames_shown tells).
    auto shown = [&] {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (nextToShow < pushed.size()) {
            road.latencies.push_back(
                std::chrono::duration<double, std::milli>(now - pushed[nextToShow]).count());
        }
        ++nextToShow;
        ++road.shown;
        shownCond.notify_all();
    };
    Store store(shown);
    std::vector<uint8_t> argb(static_cast<size_t>(kTargetWidth) * kTargetHeight * 4);
    Nevra::VideoDecoder decoder;
    if (kind == RoadKind::Target) {
        decoder.SetPictureTarget(&store);
    } else {
        decoder.RegisterPlayCallback([&](unsigned char* rgb, int w, int h) {
            if (kind == RoadKind::Rgb24ThenRgb32) {
                argb.resize(static_cast<size_t>(w) * h * 4);
                libyuv::RAWToARGB(rgb, w * 3, argb.data(), w * 4, w, h);
            }
            shown();
        });
    }
    if (decoder.Start() != 0) {
        return road;
    }
    double selfBefore = CpuSeconds(RUSAGE_SELF);
    Clock::time_point start = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + period * static_cast<int>(i));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Frames pushed earlier and not shown yet: what this one waits behind.
            road.maxWaitingBehind = std::max(road.maxWaitingBehind, pushedCount - road.shown);
            pushed[i] = Clock::now();
            ++pushedCount;
        }
        decoder.PushDecodePacket(units[i].data(), static_cast<unsigned>(units[i].size()), 0, 0);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        shownCond.wait_for(lock, std::chrono::seconds(10),
                           [&] { return road.shown >= units.size(); });
    }
    road.cpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
    decoder.SetPictureTarget(nullptr);
    decoder.Stop();
    return road;
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames < 10) {
        frames = 10;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    // Removed with the clips on every way out.
    const NevraTest::TempDir dir;
    const bool smoke = std::getenv("NEVRA_BENCH_SMOKE") != nullptr;
    if (only.empty() || only == "memory") {
        // First, while this process has no thread besides its own: each side forks.
        const int status = RunHeldMemory(dir.Path(), smoke);
        if (status != 0 || only == "memory") {
            return status;
        }
    }
    if (only.empty() || only == "slow") {
        // Forks too: before this process starts threads of its own.
        const int status = RunSlowDisplay(dir.Path(), smoke);
        if (status != 0 || only == "slow") {
            return status;
        }
    }
    if (only != "road") {
        const int status = RunQuietStream(dir.Path(), smoke);
        if (status != 0 || only == "quiet") {
            return status;
        }
    }
    const std::string clip = dir / "phone.h264";
    const std::string make =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=" +
        std::to_string(kFps) + " -frames:v " + std::to_string(frames) +
        " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 60 -b:v 5M"
        " -pix_fmt yuv420p -f h264 '" + clip + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    std::vector<Bytes> units = NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(clip));

    // The command line: decode and bilinear scale to RGB24, written nowhere.
    const std::string cli = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clip +
                            "' -fps_mode passthrough -vf scale=" + std::to_string(kTargetWidth) +
                            ":" + std::to_string(kTargetHeight) +
                            ":flags=bilinear -pix_fmt rgb24 -f rawvideo /dev/null";
    double childBefore = CpuSeconds(RUSAGE_CHILDREN);
    if (std::system(cli.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not decode the clip\n");
        return 1;
    }
    double cliCpu = CpuSeconds(RUSAGE_CHILDREN) - childBefore;

    // Our path, paced like the phone: the RGB24 picture of the play callback alone.
    Road plain = RunRoad(units, RoadKind::Rgb24);
    if (plain.shown == 0) {
        std::fprintf(stderr, "decoder did not start\n");
        return 1;
    }
    const double n = static_cast<double>(units.size());
    std::printf("clip: %dx%d to %dx%d, %zu frames\n", kWidth, kHeight, kTargetWidth, kTargetHeight,
                units.size());
    std::printf("ffmpeg_cli_cpu_per_frame: %.3f ms\n", cliCpu * 1000.0 / n);
    std::printf("decode_scale_cpu_per_frame: %.3f ms\n", plain.cpu * 1000.0 / n);
    std::printf("cpu_ratio_to_ffmpeg_cli: %.3f ratio\n", cliCpu > 0 ? plain.cpu / cliCpu : 0.0);
    std::printf("latency_p50: %.3f ms\n", Percentile(plain.latencies, 0.50));
    std::printf("latency_p99: %.3f ms\n", Percentile(plain.latencies, 0.99));
    std::printf("frames_shown: %zu frames\n", plain.shown);
    std::printf("max_frames_waiting_ahead: %zu frames\n", plain.maxWaitingBehind);

    // The whole way into the window's pixel format (32-bit, at the drawn size), both ways: the
    // RGB24 picture converted again by the window, and the picture target written in one pass.
    const Road roads[] = {RunRoad(units, RoadKind::Rgb24ThenRgb32),
                          RunRoad(units, RoadKind::Target)};
    const char* names[] = {"rgb24_then_rgb32", "one_pass"};
    for (size_t i = 0; i < 2; ++i) {
        std::printf("%s_cpu_per_frame: %.3f ms\n", names[i], roads[i].cpu * 1000.0 / n);
        std::printf("%s_cpu_ratio_to_ffmpeg_cli: %.3f ratio\n", names[i],
                    cliCpu > 0 ? roads[i].cpu / cliCpu : 0.0);
        std::printf("%s_latency_p50: %.3f ms\n", names[i], Percentile(roads[i].latencies, 0.50));
        std::printf("%s_latency_p99: %.3f ms\n", names[i], Percentile(roads[i].latencies, 0.99));
        std::printf("%s_frames_shown: %zu frames\n", names[i], roads[i].shown);
    }
    return 0;
}
