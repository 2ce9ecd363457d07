#include "slowdisplay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "annexb.h"
#include "numberedclip.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 60;
constexpr auto kDisplayTakes = std::chrono::milliseconds(20);

double PeakMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int NumberOf(const unsigned char* rgb, int width, int height)
{
    return NevraTest::FrameNumber(width, height, [&](int x, int y) {
        const unsigned char* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
        return (p[0] + p[1] + p[2]) / 3;
    });
}

// What reached the display: each frame's number, when, and how many units had been sent then.
struct Shown {
    int number;
    Clock::time_point at;
    size_t sent;
};

class Display {
public:
    // The slow display: the picture is there at once, the display is busy for a while after it.
    void Show(const unsigned char* rgb, int width, int height)
    {
        const int number = NumberOf(rgb, width, height);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mShown.push_back(Shown{number, Clock::now(), mSent});
            mCond.notify_all();
        }
        std::this_thread::sleep_for(kDisplayTakes);
    }
    void Sent(size_t n)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent = n;
        mPushed.push_back(Clock::now());
    }
    // Until the last frame is shown, or the display has nothing more for a while.
    void WaitFor(int last)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        size_t seen = 0;
        do {
            seen = mShown.size();
            if (!mShown.empty() && mShown.back().number == last) {
                return;
            }
        } while (mCond.wait_for(lock, std::chrono::seconds(2), [&] { return mShown.size() > seen; }));
    }
    void Print(const std::string& name, size_t units)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<double> waits;
        std::vector<double> behind;
        std::vector<bool> seen(units, false);
        for (const Shown& s : mShown) {
            if (s.number < 0 || static_cast<size_t>(s.number) >= units) {
                continue;
            }
            seen[static_cast<size_t>(s.number)] = true;
            // After the first second: how the display goes once it is behind.
            if (static_cast<size_t>(s.number) >= kFps) {
                waits.push_back(std::chrono::duration<double, std::milli>(s.at - mPushed[static_cast<size_t>(s.number)]).count());
                behind.push_back(static_cast<double>(s.sent) - 1 - s.number);
            }
        }
        const size_t never = static_cast<size_t>(std::count(seen.begin(), seen.end(), false));
        std::printf("%s_frame_wait_p50: %.1f ms\n", name.c_str(), Median(waits));
        std::printf("%s_frames_behind_p50: %.1f frames\n", name.c_str(), Median(behind));
        std::printf("%s_frames_never_shown: %zu frames\n", name.c_str(), never);
        std::printf("%s_peak_rss: %.1f MB\n", name.c_str(), PeakMb());
        std::fflush(stdout);
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Shown> mShown;
    std::vector<Clock::time_point> mPushed;
    size_t mSent = 0;
};

// The phone: units at 60 a second, on time however late the display is.
template <typename Push>
void Send(const std::vector<Bytes>& units, Display& display, Push push)
{
    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + period * static_cast<int>(i));
        display.Sent(i + 1);
        push(units[i]);
    }
}

void RunOurs(const std::vector<Bytes>& units, const std::string& name)
{
    Display display;
    Nevra::VideoDecoder decoder;
    // As the window does: the first frame ends the start-up hold.
    decoder.RegisterFirstFrameCallback([](int, int, int) {});
    decoder.RegisterPlayCallback([&](unsigned char* rgb, int w, int h) { display.Show(rgb, w, h); });
    if (decoder.Start() != 0) {
        std::fprintf(stderr, "decoder did not start\n");
        std::exit(1);
    }
    Send(units, display, [&](const Bytes& unit) {
        decoder.PushDecodePacket(unit.data(), static_cast<unsigned>(unit.size()), 0, 0);
    });
    display.WaitFor(static_cast<int>(units.size()) - 1);
    display.Print(name, units.size());
    decoder.Stop();
}

// One thread decodes, scales and shows each frame in turn, as a plain player without a queue
// of its own does; the units wait for it as they would in its socket.
void RunPlain(const std::vector<Bytes>& units, int width, const std::string& name)
{
    Display display;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<const Bytes*> queue;
    bool through = false;
    std::thread player([&] {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            std::exit(1);
        }
        SwsContext* sws = nullptr;
        std::vector<uint8_t> rgb;
        for (;;) {
            const Bytes* unit = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cond.wait(lock, [&] { return through || !queue.empty(); });
                if (queue.empty()) {
                    break;
                }
                unit = queue.front();
                queue.pop_front();
            }
            std::vector<uint8_t> padded(unit->size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::copy(unit->begin(), unit->end(), padded.begin());
            packet->data = padded.data();
            packet->size = static_cast<int>(unit->size());
            if (avcodec_send_packet(ctx, packet) < 0) {
                continue;
            }
            while (avcodec_receive_frame(ctx, frame) == 0) {
                const int height = frame->height * width / frame->width;
                sws = sws_getCachedContext(sws, frame->width, frame->height,
                                           static_cast<AVPixelFormat>(frame->format), width, height,
                                           AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
                rgb.resize(static_cast<size_t>(width) * height * 3);
                uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
                int strides[4] = {width * 3, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
                display.Show(rgb.data(), width, height);
                av_frame_unref(frame);
            }
        }
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    });
    Send(units, display, [&](const Bytes& unit) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(&unit);
        cond.notify_all();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        through = true;
        cond.notify_all();
    }
    player.join();
    display.Print(name, units.size());
}

}  // namespace

int RunSlowDisplay(const std::string& folder, bool smoke)
{
    struct Size {
        int width;
        int height;
    };
    const Size sizes[] = {{720, 1560}, {1080, 2340}};
    const int frames = smoke ? 2 * kFps : 10 * kFps;
    for (const Size& size : sizes) {
        const int width = smoke ? size.width / 3 : size.width;
        const int height = smoke ? size.height / 3 : size.height;
        std::string path;
        try {
            path = NevraTest::MakeNumberedClip(folder, "slow-display-" + std::to_string(width), width,
                                               height, frames, kFps, 0, kFps);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        const std::vector<Bytes> units = NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(path));
        std::printf("slow display: %dx%d at %d fps, the display taking %lld ms a frame, %zu frames\n",
                    width, height, kFps, static_cast<long long>(kDisplayTakes.count()), units.size());
        std::fflush(stdout);
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        for (bool ours : {true, false}) {
            const pid_t child = fork();
            if (child < 0) {
                std::perror("fork");
                return 1;
            }
            if (child == 0) {
                if (ours) {
                    RunOurs(units, "slow_display_" + at + "_decoder");
                } else {
                    // The decoder's own picture size for the window: 360 wide.
                    RunPlain(units, 360, "slow_display_" + at + "_plain_player");
                }
                _exit(0);
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "the slow-display run failed\n");
                return 1;
            }
        }
    }
    return 0;
}
