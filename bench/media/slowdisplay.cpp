#include "slowdisplay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../figures.h"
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

// How long the display takes for its n-th picture.
using Takes = std::function<Clock::duration(size_t n)>;

// The reference: the rule of c6eb91a, kept here only to compare with. The oldest waiting frame
// gives way whenever more than two wait, whatever the display does with them.
constexpr size_t kReferenceMostWaiting = 2;
bool ReferenceOldestGivesWay(size_t waiting)
{
    return waiting > kReferenceMostWaiting;
}

int NumberOf(const unsigned char* rgb, int width, int height)
{
    return NevraTest::FrameNumber(width, height, [&](int x, int y) {
        const unsigned char* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
        return (p[0] + p[1] + p[2]) / 3;
    });
}

// What reached the display: each frame's number, when, and how many units had been sent then.
using Shown = ShownFrame;

class Display {
public:
    explicit Display(Takes takes) : mTakes(std::move(takes)) {}
    // The slow display: the picture is there at once, the display is busy for a while after it.
    void Show(const unsigned char* rgb, int width, int height)
    {
        const int number = NumberOf(rgb, width, height);
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            n = mShown.size();
            mShown.push_back(Shown{number, Clock::now(), mSent});
            mCond.notify_all();
        }
        std::this_thread::sleep_for(mTakes(n));
    }
    void Sent(size_t n)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent = n;
        mPushed.push_back(Clock::now());
    }
    // Decoded frames waiting for the display now (those the rule let stay).
    void Waiting(size_t n)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueued = true;
        mMostWaiting = std::max(mMostWaiting, n);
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
        PrintRoad(name, units, kFps, mShown, mPushed);
        if (mQueued) {
            std::printf("%s_most_frames_waiting: %zu frames\n", name.c_str(), mMostWaiting);
        }
        std::printf("%s_peak_rss: %.1f MB\n", name.c_str(), StatusMb("VmHWM"));
        std::fflush(stdout);
    }

private:
    const Takes mTakes;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Shown> mShown;
    std::vector<Clock::time_point> mPushed;
    size_t mSent = 0;
    bool mQueued = false;
    size_t mMostWaiting = 0;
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

void RunOurs(const std::vector<Bytes>& units, const Takes& takes, const std::string& name)
{
    Display display(takes);
    Nevra::VideoDecoder decoder;
    // As the window does: the first frame ends the start-up hold.
    decoder.RegisterFirstFrameCallback([](int, int, int) {});
    decoder.RegisterPlayCallback([&](unsigned char* rgb, int w, int h) { display.Show(rgb, w, h); });
    if (decoder.Start() != 0) {
        std::fprintf(stderr, "decoder did not start\n");
        std::exit(1);
    }
    // The decoder's queue is looked at every millisecond: a frame waits at least as long as the
    // display takes for one, so its peak is seen.
    std::atomic<bool> through{false};
    std::thread looker([&] {
        while (!through.load()) {
            display.Waiting(decoder.Road().waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Send(units, display, [&](const Bytes& unit) {
        decoder.PushDecodePacket(unit.data(), static_cast<unsigned>(unit.size()), 0, 0);
    });
    display.WaitFor(static_cast<int>(units.size()) - 1);
    through.store(true);
    looker.join();
    display.Print(name, units.size());
    decoder.Stop();
}

// libavcodec's decoder and the scaling to the window's width, as a player without the decoder's
// queue has them.
class PlainDecoder {
public:
    explicit PlainDecoder(int width) : mWidth(width)
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        mCtx = avcodec_alloc_context3(codec);
        mCtx->thread_count = 1;
        mPacket = av_packet_alloc();
        if (avcodec_open2(mCtx, codec, nullptr) < 0) {
            std::exit(1);
        }
    }
    ~PlainDecoder()
    {
        sws_freeContext(mSws);
        av_packet_free(&mPacket);
        avcodec_free_context(&mCtx);
    }
    PlainDecoder(const PlainDecoder&) = delete;
    PlainDecoder& operator=(const PlainDecoder&) = delete;
    // Hands each frame the unit brings out to out, which takes it over.
    template <typename Out>
    void Decode(const Bytes& unit, Out out)
    {
        std::vector<uint8_t> padded(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(unit.begin(), unit.end(), padded.begin());
        mPacket->data = padded.data();
        mPacket->size = static_cast<int>(unit.size());
        if (avcodec_send_packet(mCtx, mPacket) < 0) {
            return;
        }
        for (;;) {
            AVFrame* frame = av_frame_alloc();
            if (avcodec_receive_frame(mCtx, frame) != 0) {
                av_frame_free(&frame);
                return;
            }
            out(frame);
        }
    }
    void Show(AVFrame* frame, Display& display)
    {
        const int height = frame->height * mWidth / frame->width;
        mSws = sws_getCachedContext(mSws, frame->width, frame->height,
                                    static_cast<AVPixelFormat>(frame->format), mWidth, height,
                                    AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        mRgb.resize(static_cast<size_t>(mWidth) * height * 3);
        uint8_t* planes[4] = {mRgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {mWidth * 3, 0, 0, 0};
        sws_scale(mSws, frame->data, frame->linesize, 0, frame->height, planes, strides);
        display.Show(mRgb.data(), mWidth, height);
    }

private:
    const int mWidth;
    AVCodecContext* mCtx = nullptr;
    AVPacket* mPacket = nullptr;
    SwsContext* mSws = nullptr;
    std::vector<uint8_t> mRgb;
};

// One thread decodes, scales and shows each frame in turn, as a plain player without a queue
// of its own does; the units wait for it as they would in its socket.
void RunPlain(const std::vector<Bytes>& units, int width, const Takes& takes, const std::string& name)
{
    Display display(takes);
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<const Bytes*> queue;
    bool through = false;
    std::thread player([&] {
        PlainDecoder decoder(width);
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
            decoder.Decode(*unit, [&](AVFrame* frame) {
                decoder.Show(frame, display);
                av_frame_free(&frame);
            });
        }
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

// The reference rule's queue: the units wait for a decode thread as they would in its socket,
// the frames it decodes wait for a display thread of their own, and the oldest give way as the
// reference rule says.
void RunReference(const std::vector<Bytes>& units, int width, const Takes& takes,
                  const std::string& name)
{
    Display display(takes);
    PlainDecoder decoder(width);
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<const Bytes*> received;
    std::deque<AVFrame*> waiting;
    bool sent = false;     // the phone sent its last unit
    bool decoded = false;  // and the decode thread decoded it
    std::thread decoding([&] {
        for (;;) {
            const Bytes* unit = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cond.wait(lock, [&] { return sent || !received.empty(); });
                if (received.empty()) {
                    decoded = true;
                    cond.notify_all();
                    break;
                }
                unit = received.front();
                received.pop_front();
            }
            decoder.Decode(*unit, [&](AVFrame* frame) {
                std::deque<AVFrame*> dropped;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    waiting.push_back(frame);
                    while (ReferenceOldestGivesWay(waiting.size())) {
                        dropped.push_back(waiting.front());
                        waiting.pop_front();
                    }
                    display.Waiting(waiting.size());
                    cond.notify_all();
                }
                for (AVFrame* old : dropped) {
                    av_frame_free(&old);
                }
            });
        }
    });
    std::thread shower([&] {
        for (;;) {
            AVFrame* frame = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cond.wait(lock, [&] { return decoded || !waiting.empty(); });
                if (waiting.empty()) {
                    break;
                }
                frame = waiting.front();
                waiting.pop_front();
            }
            decoder.Show(frame, display);
            av_frame_free(&frame);
        }
    });
    Send(units, display, [&](const Bytes& unit) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(&unit);
        cond.notify_all();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent = true;
        cond.notify_all();
    }
    decoding.join();
    shower.join();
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
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        struct Pace {
            const char* name;
            const char* what;
            Takes takes;
            bool plain;  // beside the plain player too
        };
        const Pace paces[] = {
            {"slow_display", "20 ms a frame", [](size_t) { return std::chrono::milliseconds(20); },
             true},
            {"wavering_display", "10 and 24 ms a frame in turn",
             [](size_t n) { return std::chrono::milliseconds(n % 2 == 0 ? 10 : 24); }, false},
            // The same draws in each run: seeded by the picture's place.
            {"random_display", "6 to 30 ms a frame at random",
             [](size_t n) {
                 std::mt19937 draw(static_cast<std::mt19937::result_type>(n + 1));
                 return std::chrono::milliseconds(std::uniform_int_distribution<int>(6, 30)(draw));
             },
             false},
        };
        for (const Pace& pace : paces) {
            std::printf("%s: %dx%d at %d fps, the display taking %s, %zu frames\n", pace.name,
                        width, height, kFps, pace.what, units.size());
            std::fflush(stdout);
            const std::string name = std::string(pace.name) + "_" + at;
            enum class Side { Ours, Reference, Plain };
            for (Side side : {Side::Ours, Side::Reference, Side::Plain}) {
                if (side == Side::Plain && !pace.plain) {
                    continue;
                }
                const pid_t child = fork();
                if (child < 0) {
                    std::perror("fork");
                    return 1;
                }
                if (child == 0) {
                    // The decoder's own picture size for the window: 360 wide.
                    if (side == Side::Ours) {
                        RunOurs(units, pace.takes, name + "_decoder");
                    } else if (side == Side::Reference) {
                        RunReference(units, 360, pace.takes, name + "_reference_two_waiting");
                    } else {
                        RunPlain(units, 360, pace.takes, name + "_plain_player");
                    }
                    _exit(0);
                }
                int status = 0;
                if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0) {
                    std::fprintf(stderr, "the slow-display run failed\n");
                    return 1;
                }
            }
        }
    }
    return 0;
}
