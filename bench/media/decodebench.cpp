// Decode-and-scale cost and latency of the video decoder, side by side with the ffmpeg
// command line doing the same work on the same clip. Prints "name: value unit" lines.
//
//   media_decode_bench [frames]
//
// A 1080x2340 libx264 clip (no B-frames, like a phone's stream) is made in a private
// folder; ffmpeg decodes it and scales it bilinearly to 360x780 RGB24; the decoder gets the
// same access units at 30 per second, as the sink hands them over once their last packet is in.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annexb.h"
#include "tempdir.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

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

}  // namespace

int main(int argc, char** argv)
{
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    if (frames < 10) {
        frames = 10;
    }
    // Removed with the clip on every way out.
    const NevraTest::TempDir dir;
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

    // Our path, paced like the phone.
    std::mutex mutex;
    std::condition_variable shownCond;
    std::vector<Clock::time_point> pushed(units.size());
    std::vector<double> latencies;
    size_t shown = 0;
    size_t nextToShow = 0;
    size_t maxWaitingBehind = 0;
    size_t pushedCount = 0;
    {
        Nevra::VideoDecoder decoder;
        // The decoder keeps the order of frames, so each picture belongs to the oldest frame
        // not shown yet (exact as long as none is dropped, which frames_shown tells).
        decoder.RegisterPlayCallback([&](unsigned char*, int, int) {
            Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            if (nextToShow < pushed.size()) {
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(now - pushed[nextToShow]).count());
            }
            ++nextToShow;
            ++shown;
            shownCond.notify_all();
        });
        if (decoder.Start() != 0) {
            std::fprintf(stderr, "decoder did not start\n");
            return 1;
        }
        double selfBefore = CpuSeconds(RUSAGE_SELF);
        Clock::time_point start = Clock::now();
        const auto period = std::chrono::microseconds(1000000 / kFps);
        for (size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + period * static_cast<int>(i));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Frames pushed earlier and not shown yet: what this one waits behind.
                maxWaitingBehind = std::max(maxWaitingBehind, pushedCount - shown);
                pushed[i] = Clock::now();
                ++pushedCount;
            }
            decoder.PushDecodePacket(units[i].data(), static_cast<unsigned>(units[i].size()),
                                     0, 0);
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            shownCond.wait_for(lock, std::chrono::seconds(10),
                               [&] { return shown >= units.size(); });
        }
        double ourCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
        decoder.Stop();

        const double n = static_cast<double>(units.size());
        std::printf("clip: %dx%d to %dx%d, %zu frames\n", kWidth, kHeight, kTargetWidth,
                    kTargetHeight, units.size());
        std::printf("ffmpeg_cli_cpu_per_frame: %.3f ms\n", cliCpu * 1000.0 / n);
        std::printf("decode_scale_cpu_per_frame: %.3f ms\n", ourCpu * 1000.0 / n);
        std::printf("cpu_ratio_to_ffmpeg_cli: %.3f ratio\n", cliCpu > 0 ? ourCpu / cliCpu : 0.0);
        std::printf("latency_p50: %.3f ms\n", Percentile(latencies, 0.50));
        std::printf("latency_p99: %.3f ms\n", Percentile(latencies, 0.99));
        std::printf("frames_shown: %zu frames\n", shown);
        std::printf("max_frames_waiting_ahead: %zu frames\n", maxWaitingBehind);
    }
    return 0;
}
