// The mirror window's frame model behind the real decoder, with a window slower than the phone's
// 60 frames a second: one wavering between 10 and 24 ms a paint in turn, and one taking 20 ms.
// The model as it ships beside the reference (the mailbox of c6eb91a: only the newest frame
// waits, a frame that comes while one waits takes its place), each in a process of its own, on
// the wall clock: how long a frame takes from its unit to the window (median and p90), how many
// frames behind the newest the picture is, frames never shown, and peak memory, at a phone's
// 720x1560 and 1080x2340, drawn at the phone's size. Prints "name: value unit" lines, the peak
// above the reference's also in frames as the model holds them.
//
//   castwindow_slow_window_bench          (NEVRA_BENCH_SMOKE=1: a tiny workload)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QSize>

#include "../figures.h"
#include "PivoraWinModel.h"
#include "annexb.h"
#include "numberedclip.h"
#include "tempdir.h"
#include "testutils.h"
#include "videodecoder/ipicturetarget.h"
#include "videodecoder/videodecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 60;

// How long the window paints its n-th frame.
using Paints = std::function<Clock::duration(size_t n)>;

// The reference: the frame mailbox of c6eb91a, kept here only to compare with. One frame waits;
// a frame that comes while one waits takes its place, and the buffer of the one replaced serves
// the next.
class ReferenceMailbox : public Nevra::IPictureTarget {
public:
    ReferenceMailbox(QSize picture, std::function<void()> notice)
        : mPictureSize(picture), mNotice(std::move(notice))
    {
    }
    uint8_t* BeginPicture(int& width, int& height, int& stride) override
    {
        if (width <= 0 || height <= 0) {
            return nullptr;
        }
        QSize size;
        QImage out;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const bool sameTurn = (mPictureSize.width() > mPictureSize.height()) == (width > height);
            size = !mPictureSize.isEmpty() && sameTurn ? mPictureSize : QSize(width, height);
            out.swap(mSpare);
        }
        if (out.size() != size || out.format() != PivoraWinModel::FRAME_FORMAT || !out.isDetached()) {
            out = QImage(size, PivoraWinModel::FRAME_FORMAT);
        }
        width = out.width();
        height = out.height();
        stride = static_cast<int>(out.bytesPerLine());
        mWriting.swap(out);
        return mWriting.bits();
    }
    void EndPicture(bool written) override
    {
        QImage out;
        out.swap(mWriting);
        if (!written) {
            return;
        }
        bool wake = false;
        QImage unused;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mWaiting) {
                unused.swap(mSpare);
                mSpare.swap(mFrame);
            }
            mFrame.swap(out);
            wake = !mWaiting;
            mWaiting = true;
        }
        if (wake) {
            mNotice();
        }
    }
    bool TakeFrame(QImage& frame, bool& more)
    {
        QImage unused;
        std::lock_guard<std::mutex> lock(mMutex);
        more = false;
        if (!mWaiting) {
            return false;
        }
        frame.swap(mFrame);
        unused.swap(mSpare);
        mSpare.swap(mFrame);
        mWaiting = false;
        return true;
    }

private:
    const QSize mPictureSize;
    const std::function<void()> mNotice;
    std::mutex mMutex;
    bool mWaiting = false;
    QImage mFrame;
    QImage mSpare;
    QImage mWriting;
};

// What reached the window: each frame's number, when, and how many units had been sent then.
using Shown = ShownFrame;

// The window as the view has it: a notice wakes it, it takes the oldest waiting frame and paints
// it, and takes the next itself while more wait.
class Window {
public:
    explicit Window(Paints paints) : mPaints(std::move(paints)) {}
    void Notice()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNoticed = true;
        mCond.notify_all();
    }
    void Sent(size_t n)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent = n;
        mPushed.push_back(Clock::now());
    }
    template <typename Source>
    void Run(Source& source, int last)
    {
        QImage frame;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mMutex);
                // A window with nothing more for a while: the cast is over.
                if (!mCond.wait_for(lock, std::chrono::seconds(3), [&] { return mNoticed; })) {
                    return;
                }
                mNoticed = false;
            }
            bool more = true;
            while (more && source.TakeFrame(frame, more)) {
                const int number = NevraTest::FrameNumber(frame.width(), frame.height(), [&](int x, int y) {
                    const QRgb p = frame.pixel(x, y);
                    return (qRed(p) + qGreen(p) + qBlue(p)) / 3;
                });
                size_t n = 0;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    n = mShown.size();
                    mShown.push_back(Shown{number, Clock::now(), mSent});
                }
                std::this_thread::sleep_for(mPaints(n));
                if (number == last) {
                    return;
                }
            }
        }
    }
    void Print(const std::string& name, size_t units)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        PrintRoad(name, units, kFps, mShown, mPushed);
        std::printf("%s_peak_rss: %.1f MB\n", name.c_str(), StatusMb("VmHWM"));
        std::fflush(stdout);
    }

private:
    const Paints mPaints;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mNoticed = false;
    std::vector<Shown> mShown;
    std::vector<Clock::time_point> mPushed;
    size_t mSent = 0;
};

// The phone: units at 60 a second, on time however late the window is; the window paints on a
// thread of its own, as the user-interface thread does.
template <typename Source>
void Cast(const std::vector<Bytes>& units, Nevra::VideoDecoder& decoder, Window& window, Source& source)
{
    std::thread painter([&] { window.Run(source, static_cast<int>(units.size()) - 1); });
    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + period * static_cast<int>(i));
        window.Sent(i + 1);
        decoder.PushDecodePacket(units[i].data(), static_cast<unsigned>(units[i].size()), 0, 0);
    }
    painter.join();
}

enum class Side { Ours, Reference };

// One side in this (forked) process; its peak memory goes to report.
void RunSide(Side side, const std::vector<Bytes>& units, QSize picture, const Paints& paints,
             const std::string& name, int report)
{
    int argc = 1;
    char program[] = "castwindow_slow_window_bench";
    char* argv[] = {program, nullptr};
    // The model's timers want an application object; nothing here runs its event loop.
    QCoreApplication app(argc, argv);
    Window window(paints);
    Nevra::VideoDecoder decoder;
    // As the window does: the first frame ends the start-up hold.
    decoder.RegisterFirstFrameCallback([](int, int, int) {});
    if (side == Side::Ours) {
        PivoraWinModel model(nullptr);
        model.SetPictureSize(picture);
        // The notice reaches the window straight from the decoder's thread, as a queued signal
        // would reach the user-interface thread.
        QObject::connect(&model, &PivoraWinModel::SigShowFrame,
                         [&](const QByteArray&, int, int) { window.Notice(); });
        decoder.SetPictureTarget(&model);
        if (decoder.Start() != 0) {
            std::exit(1);
        }
        Cast(units, decoder, window, model);
        decoder.SetPictureTarget(nullptr);
        decoder.Stop();
    } else {
        ReferenceMailbox mailbox(picture, [&] { window.Notice(); });
        decoder.SetPictureTarget(&mailbox);
        if (decoder.Start() != 0) {
            std::exit(1);
        }
        Cast(units, decoder, window, mailbox);
        decoder.SetPictureTarget(nullptr);
        decoder.Stop();
    }
    window.Print(name, units.size());
    const double peak = StatusMb("VmHWM");
    if (write(report, &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) {
        std::exit(1);
    }
}

// Runs one side in a child process; its peak memory (MB), or a negative value when it failed.
double Forked(Side side, const std::vector<Bytes>& units, QSize picture, const Paints& paints,
              const std::string& name)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        RunSide(side, units, picture, paints, name, fds[1]);
        _exit(0);
    }
    close(fds[1]);
    double peak = -1;
    if (read(fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) {
        peak = -1;
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return peak;
}

}  // namespace

int main()
{
    const bool smoke = std::getenv("NEVRA_BENCH_SMOKE") != nullptr;
    // Removed with the clips on every way out.
    const NevraTest::TempDir dir;
    struct Size {
        int width;
        int height;
    };
    const Size sizes[] = {{720, 1560}, {1080, 2340}};
    const int frames = smoke ? 2 * kFps : 10 * kFps;
    struct Pace {
        const char* name;
        const char* what;
        Paints paints;
    };
    const Pace paces[] = {
        {"wavering_window", "10 and 24 ms a paint in turn",
         [](size_t n) { return std::chrono::milliseconds(n % 2 == 0 ? 10 : 24); }},
        {"slow_window", "20 ms a paint", [](size_t) { return std::chrono::milliseconds(20); }},
    };
    for (const Size& size : sizes) {
        const int width = smoke ? size.width / 3 : size.width;
        const int height = smoke ? size.height / 3 : size.height;
        std::string path;
        try {
            path = NevraTest::MakeNumberedClip(dir.Path(), "slow-window-" + std::to_string(width), width,
                                               height, frames, kFps, 0, kFps);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        const std::vector<Bytes> units = NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(path));
        const std::string at = std::to_string(width) + "x" + std::to_string(height);
        // As the model holds a frame drawn at the phone's size.
        const double frameMb = static_cast<double>(width) * height * 4 / (1024.0 * 1024.0);
        for (const Pace& pace : paces) {
            std::printf("%s: %s at %d fps, the window painting %s, %zu frames\n", pace.name, at.c_str(),
                        kFps, pace.what, units.size());
            std::fflush(stdout);
            const std::string name = std::string(pace.name) + "_" + at;
            const double ours = Forked(Side::Ours, units, QSize(width, height), pace.paints, name + "_model");
            const double reference = Forked(Side::Reference, units, QSize(width, height), pace.paints,
                                            name + "_reference_newest_only");
            if (ours < 0 || reference < 0) {
                std::fprintf(stderr, "the slow-window run failed\n");
                return 1;
            }
            std::printf("%s_frame_size: %.1f MB\n", name.c_str(), frameMb);
            std::printf("%s_model_peak_above_reference: %.1f frames\n", name.c_str(),
                        (ours - reference) / frameMb);
            std::fflush(stdout);
        }
    }
    return 0;
}
