// From the decoder's play callback to the end of the paint that shows that frame: p50 and p99
// latency and the user-interface thread's CPU per painted frame, at 30 and 60 fps, normal and
// full screen, printed next to the cost of one bare RGB24 conversion of a frame of that size
// measured in the same run (the frame fresh from another thread, as the decoder hands it over;
// the same conversion with everything in cache is printed too). Also counts paints of a frame no newer than one already shown, and
// the CPU that the play callback spends bringing the frame into the window's format.
//   castwindow_paint_bench            (uses the offscreen platform unless QT_QPA_PLATFORM is set)
//   DISPLAY=:N QT_QPA_PLATFORM=xcb castwindow_paint_bench   (with the flush to a real X server)
//   castwindow_paint_bench normal_60fps                      (one case alone)
//   PAINTBENCH_SECONDS=10 castwindow_paint_bench ...         (longer runs, for a profiler)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QScreen>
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

// Median thread CPU of one QImage conversion of an RGB24 frame into the window's image format.
// Fresh: each frame is written just before by another thread, as the decoder writes its frames,
// so that the conversion reads it from another core's cache as the window's paint does. Hot: the
// same frame converted again, all in this core's cache.
struct BareConversion {
    double fresh;
    double hot;
};

BareConversion BareConversionUs(int w, int h)
{
    std::vector<unsigned char> rgb(size_t(w) * h * 3, 90);
    std::vector<double> fresh;
    std::vector<double> hot;
    auto convert = [&] {
        const double start = ThreadCpuUs();
        QImage image(rgb.data(), w, h, w * 3, QImage::Format_RGB888);
        QImage converted = image.convertToFormat(PivoraWinModel::FRAME_FORMAT);
        (void)converted;
        return ThreadCpuUs() - start;
    };
    for (int i = 0; i < 45; ++i) {
        std::thread decoder([&rgb, i] { std::fill(rgb.begin(), rgb.end(), static_cast<unsigned char>(i)); });
        decoder.join();
        const double first = convert();
        const double again = convert();
        if (i >= 5) {  // the first rounds only warm up
            fresh.push_back(first);
            hot.push_back(again);
        }
    }
    std::sort(fresh.begin(), fresh.end());
    std::sort(hot.begin(), hot.end());
    return {fresh[fresh.size() / 2], hot[hot.size() / 2]};
}

struct Case {
    const char* name;
    int fps;
    bool fullScreen;
    int phoneW, phoneH;  // the phone's picture, portrait
    bool shadow;  // the window drawn with its drop shadow, as on a compositing desktop
};

// The frame size the decoder delivers in a mode: 360 on the short side in the normal window, the
// desktop's width (or height) in full-screen landscape.
QSize DecoderFrame(const Case& c, const QSize& desk)
{
    const int shortLen = c.phoneW;
    const int longLen = c.phoneH;
    if (!c.fullScreen) {
        return QSize(360, longLen * 360 / shortLen);
    }
    const int h = shortLen * desk.width() / longLen;
    if (h >= desk.height()) {
        return QSize(longLen * desk.height() / shortLen / 4 * 4, desk.height());
    }
    return QSize(desk.width(), h);
}

// The frame number travels in the colour of a block at the top-left corner, in steps of 4 so that
// the rounding of a scaler (one level at most) leaves it readable.
constexpr int MARK = 16;
constexpr int MARK_BLUE = 78;

int ReadMark(QRgb mark)
{
    if (std::abs(qBlue(mark) - MARK_BLUE) > 2) {
        return 0;
    }
    return qRed(mark) / 4 | (qGreen(mark) / 4) << 6;
}

void Mark(std::vector<unsigned char>& rgb, int w, int seq)
{
    for (int y = 0; y < MARK; ++y) {
        for (int x = 0; x < MARK; ++x) {
            unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>((seq & 63) * 4 + 2);
            p[1] = static_cast<unsigned char>((seq >> 6) * 4 + 2);
            p[2] = MARK_BLUE;
        }
    }
}

// Thread CPU per frame of the user-interface thread when the play callback only wakes it with a
// queued call that does nothing: the part of every frame's cost that is the event loop's.
double WakeUpFloorUs(int fps)
{
    QObject target;
    std::atomic<int> calls{0};
    const int frames = fps;  // one second
    QEventLoop loop;
    const double before = ThreadCpuUs();
    std::thread decoder([&] {
        auto next = Clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(next);
            QMetaObject::invokeMethod(&target, [&calls] { ++calls; }, Qt::QueuedConnection);
            next += std::chrono::microseconds(1000000 / fps);
        }
    });
    QTimer::singleShot(1000 + 200, &loop, &QEventLoop::quit);
    loop.exec();
    decoder.join();
    return (ThreadCpuUs() - before) / std::max(1, calls.load());
}

void Run(const Case& c)
{
    Shadow::useShadow = c.shadow;
    PivoraWinView view;
    PivoraWinModel model(&view);
    const QSize desk = QGuiApplication::primaryScreen()->geometry().size();
    const QSize frameSize = DecoderFrame(c, desk);
    if (c.fullScreen) {
        model.FirstFrame(c.phoneH, c.phoneW, 1);
        view.SlotMaximize();
    } else {
        model.FirstFrame(c.phoneW, c.phoneH, 0);
    }
    view.show();
    // Let the window settle at its size before timing.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();

    const int SECONDS = qEnvironmentVariableIntValue("PAINTBENCH_SECONDS") > 0 ? qEnvironmentVariableIntValue("PAINTBENCH_SECONDS") : 2;
    const int frames = c.fps * SECONDS;
    std::vector<Clock::time_point> sent(frames + 1);
    std::vector<double> latencies;
    int stale = 0;
    int lastPainted = 0;
    QObject::connect(&view, &PivoraWinView::FramePainted, [&] {
        const int seq = ReadMark(view.CurrentFrame().pixel(0, 0));
        if (seq <= 0 || seq > frames) return;
        // A frame at or before one already shown: an old frame came back to the screen.
        if (seq <= lastPainted) ++stale;
        lastPainted = std::max(lastPainted, seq);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[seq]).count());
    });

    const int w = frameSize.width();
    const int h = frameSize.height();
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<unsigned char>((i * 7 + i / (size_t(w) * 3)) & 0xff);
    }
    double callbackCpu = 0;
    const double cpuBefore = ThreadCpuUs();
    const quint64 paintsBefore = view.PaintedFrames();
    std::thread decoder([&] {
        auto next = Clock::now();
        for (int seq = 1; seq <= frames; ++seq) {
            std::this_thread::sleep_until(next);
            Mark(rgb, w, seq);
            sent[seq] = Clock::now();
            const double start = ThreadCpuUs();
            model.ShowFrame(rgb.data(), w, h);
            callbackCpu += ThreadCpuUs() - start;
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
    const QSize picture = view.PictureRect().size();

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[size_t(p * (latencies.size() - 1))] / 1000; };
    const BareConversion bareConversion = BareConversionUs(w, h);
    const double bare = bareConversion.fresh;
    const double uiCpu = paints ? cpu / paints : 0.0;
    std::printf("%s_frame_width: %d px\n", c.name, w);
    std::printf("%s_frame_height: %d px\n", c.name, h);
    std::printf("%s_picture_width: %d px\n", c.name, picture.width());
    std::printf("%s_picture_height: %d px\n", c.name, picture.height());
    std::printf("%s_latency_p50: %.2f ms\n", c.name, pct(0.5));
    std::printf("%s_latency_p99: %.2f ms\n", c.name, pct(0.99));
    std::printf("%s_frame_interval: %.2f ms\n", c.name, 1000.0 / c.fps);
    std::printf("%s_ui_cpu_per_frame: %.1f us\n", c.name, uiCpu);
    std::printf("%s_bare_conversion: %.1f us\n", c.name, bare);
    std::printf("%s_bare_conversion_hot: %.1f us\n", c.name, bareConversion.hot);
    std::printf("%s_ui_cpu_to_bare: %.2f ratio\n", c.name, bare > 0 ? uiCpu / bare : 0.0);
    std::printf("%s_ui_wakeup_floor: %.1f us\n", c.name, WakeUpFloorUs(c.fps));
    std::printf("%s_callback_cpu_per_frame: %.1f us\n", c.name, callbackCpu / frames);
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
    // A tall phone, whose normal picture is scaled down on a screen lower than about 900 pixels,
    // and a 3:4 phone, whose picture fits as the decoder delivers it.
    const Case cases[] = {
        {"normal_30fps", 30, false, 1080, 2340, false},
        {"normal_60fps", 60, false, 1080, 2340, false},
        {"fullscreen_30fps", 30, true, 1080, 2340, false},
        {"fullscreen_60fps", 60, true, 1080, 2340, false},
        {"shadow_normal_60fps", 60, false, 1080, 2340, true},
        {"shadow_fullscreen_60fps", 60, true, 1080, 2340, true},
        {"normal_3x4_60fps", 60, false, 720, 960, false},
    };
    // A case name as argument runs that case alone (for a profiler).
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    for (const Case& c : cases) {
        if (only.isEmpty() || only == QLatin1String(c.name)) {
            Run(c);
        }
    }
    return 0;
}
