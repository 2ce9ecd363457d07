// The cast window's decode path over a 5-minute cast at 30 frames a second, with two B-frames in
// a row and a pause of 400 ms (longer than the quiet bound, so the held pictures are shown) every
// 3 seconds of stream: the process's resident size after the first tenth of the cast, at its end
// and at its peak, and the most pictures held back at once, beside a plain decode (the same
// decoder with its quiet path switched off) of the same units at the same pace. The stream runs
// faster than real time between the pauses (a unit every 10 ms); each side runs in a process of
// its own, made before any decoder thread, so that one side's heap says nothing of the other's.
#include "heldmemory.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../figures.h"
#include "annexb.h"
#include "numberedclip.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Cast {
    size_t units;
    size_t pauseEvery;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds pause;
};

// One side, in the calling process; prints its figures.
void RunSide(const std::vector<Bytes>& clip, const Cast& cast, bool quietPath,
             const std::string& side)
{
    std::mutex mutex;
    std::condition_variable cond;
    size_t shown = 0;
    Nevra::VideoDecoder decoder;
    decoder.ShowHeldPicturesWhenQuiet(quietPath);
    decoder.RegisterPlayCallback([&](unsigned char*, int, int) {
        std::lock_guard<std::mutex> lock(mutex);
        ++shown;
        cond.notify_all();
    });
    if (decoder.Start() != 0) {
        std::fprintf(stderr, "decoder did not start\n");
        std::exit(1);
    }
    double early = 0;
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < cast.units; ++i) {
        if (i > 0 && i % cast.pauseEvery == 0) {
            next += cast.pause;
        }
        std::this_thread::sleep_until(next);
        next += cast.interval;
        const Bytes& unit = clip[i % clip.size()];
        decoder.PushDecodePacket(unit.data(), static_cast<unsigned>(unit.size()), 0, 0);
        {
            // A decoder that falls behind the pace gets time to catch up, so that what is queued
            // for it does not count as its memory.
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait_for(lock, std::chrono::milliseconds(100), [&] { return shown + 8 > i; });
        }
        if (i + 1 == cast.units / 10) {
            early = StatusMb("VmRSS");
        }
    }
    std::this_thread::sleep_for(cast.pause);
    const double end = StatusMb("VmRSS");
    const double peak = StatusMb("VmHWM");
    const Nevra::VideoDecoder::HeldUse held = decoder.HeldPicturesPeak();
    decoder.Stop();
    const std::string name = "cast_with_pauses_" + side;
    std::printf("%s_rss_after_a_tenth: %.1f MB\n", name.c_str(), early);
    std::printf("%s_rss_at_end: %.1f MB\n", name.c_str(), end);
    std::printf("%s_peak_rss: %.1f MB\n", name.c_str(), peak);
    std::printf("%s_held_pictures_peak: %zu pictures\n", name.c_str(), held.pictures);
    std::printf("%s_held_bytes_peak: %.1f MB\n", name.c_str(), held.bytes / (1024.0 * 1024.0));
    std::fflush(stdout);
}

}  // namespace

int RunHeldMemory(const std::string& folder, bool smoke)
{
    // A phone's portrait picture, a key frame every 10 s; the clip is sent over and over.
    const int width = smoke ? 240 : 720;
    const int height = smoke ? 520 : 1280;
    const int frames = smoke ? 30 : 300;
    std::string path;
    try {
        path = NevraTest::MakeNumberedClip(folder, "memory", width, height, frames, 30, 2, frames);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const std::vector<Bytes> clip = NevraTest::SplitAccessUnits(NevraTest::ReadFileBytes(path));
    const Cast cast = smoke ? Cast{60, 20, std::chrono::milliseconds(10), std::chrono::milliseconds(400)}
                            : Cast{5 * 60 * 30, 3 * 30, std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(400)};
    std::printf("memory clip: %dx%d, %zu units of a %.0f-minute cast, a pause every %zu units\n",
                width, height, cast.units, cast.units / 30.0 / 60.0, cast.pauseEvery);
    std::fflush(stdout);
    for (bool quietPath : {true, false}) {
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            RunSide(clip, cast, quietPath, quietPath ? "cast_window" : "plain_decode");
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "the memory run failed\n");
            return 1;
        }
    }
    return 0;
}
