// From the decoder's play callback to the end of the paint that shows that frame: p50 and p99
// latency and the user-interface thread's CPU per painted frame, at 30 and 60 fps, normal and
// full screen, printed next to the cost of one bare RGB24 conversion of a frame of that size
// measured in the same run. Also counts paints of a frame no newer than one already shown.
//   castwindow_paint_bench            (uses the offscreen platform unless QT_QPA_PLATFORM is set)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include "PivoraWinModel.h"
#include "PivoraWinView.h"
#include "shadow.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuUs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double BareConversionUs(int w, int h)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3, 90);
    const int rounds = 60;
    // Thread CPU, like the window's figure beside it.
    const double start = ThreadCpuUs();
    for (int i = 0; i < rounds; ++i) {
        QImage image(rgb.data(), w, h, w * 3, QImage::Format_RGB888);
        QImage converted = image.convertToFormat(QImage::Format_RGB32);
        (void)converted;
    }
    return (ThreadCpuUs() - start) / rounds;
}

struct Case {
    const char* name;
    int fps;
    bool fullScreen;
    int w, h;  // frame size the decoder delivers in that mode
    bool shadow;  // the window drawn with its drop shadow, as on a compositing desktop
};

void Run(const Case& c)
{
    Shadow::useShadow = c.shadow;
    PivoraWinView view;
    PivoraWinModel model(&view);
    if (c.fullScreen) {
        model.FirstFrame(2340, 1080, 1);
        view.SlotMaximize();
    } else {
        model.FirstFrame(1080, 2340, 0);
    }
    view.show();

    constexpr int SECONDS = 2;
    const int frames = c.fps * SECONDS;
    std::vector<Clock::time_point> sent(frames + 1);
    std::atomic<int> newest{0};
    std::vector<double> latencies;
    int stale = 0;
    int lastPainted = 0;
    QObject::connect(&view, &PivoraWinView::FramePainted, [&] {
        const QByteArray& bytes = view.CurrentFrame();
        int seq = 0;
        std::memcpy(&seq, bytes.constData(), sizeof(seq));
        if (seq <= 0 || seq > frames) return;
        // A frame at or before one already shown: an old frame came back to the screen.
        if (seq <= lastPainted) ++stale;
        lastPainted = std::max(lastPainted, seq);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[seq]).count());
    });

    std::vector<unsigned char> rgb(size_t(c.w) * c.h * 3, 120);
    const double cpuBefore = ThreadCpuUs();
    const quint64 paintsBefore = view.PaintedFrames();
    std::thread decoder([&] {
        auto next = Clock::now();
        for (int seq = 1; seq <= frames; ++seq) {
            std::this_thread::sleep_until(next);
            std::memcpy(rgb.data(), &seq, sizeof(seq));
            sent[seq] = Clock::now();
            newest.store(seq);
            model.ShowFrame(rgb.data(), c.w, c.h);
            next += std::chrono::microseconds(1000000 / c.fps);
        }
    });
    // A plain event loop, so that the thread's CPU is the window's work and not polling.
    QEventLoop loop;
    QTimer::singleShot(SECONDS * 1000 + 300, &loop, &QEventLoop::quit);
    loop.exec();
    decoder.join();
    const double cpu = ThreadCpuUs() - cpuBefore;
    const quint64 paints = view.PaintedFrames() - paintsBefore;

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[size_t(p * (latencies.size() - 1))] / 1000; };
    std::printf("%s_latency_p50: %.2f ms\n", c.name, pct(0.5));
    std::printf("%s_latency_p99: %.2f ms\n", c.name, pct(0.99));
    std::printf("%s_frame_interval: %.2f ms\n", c.name, 1000.0 / c.fps);
    std::printf("%s_ui_cpu_per_frame: %.1f us\n", c.name, paints ? cpu / paints : 0.0);
    std::printf("%s_bare_conversion: %.1f us\n", c.name, BareConversionUs(c.w, c.h));
    std::printf("%s_painted_frames: %llu count\n", c.name, static_cast<unsigned long long>(paints));
    std::printf("%s_delivered_frames: %d count\n", c.name, frames);
    std::printf("%s_stale_paints: %d count\n", c.name, stale);
    view.SlotProcessClose();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const Case cases[] = {
        {"normal_30fps", 30, false, 360, 780, false},
        {"normal_60fps", 60, false, 360, 780, false},
        {"fullscreen_30fps", 30, true, 1280, 592, false},
        {"fullscreen_60fps", 60, true, 1280, 592, false},
        {"shadow_normal_60fps", 60, false, 360, 780, true},
        {"shadow_fullscreen_60fps", 60, true, 1280, 592, true},
    };
    for (const Case& c : cases) {
        Run(c);
    }
    return 0;
}
