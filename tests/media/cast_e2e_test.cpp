// Whole casts through the sink adapter against the simulated phone over loopback: the sink
// library runs the session, the listener gates and forwards the units, the decoder shows them.
#include <gtest/gtest.h>

#include <limits>

#include <random>

#include "annexb.h"
#include "castsink/castsinkservice.h"
#include "castsink/nevmiravoplayer.h"
#include "mediatestsupport.h"
#include "phoneprocess.h"
#include "singleton.h"
#include "tempdir.h"
#include "testutils.h"
#include "videodecoder/videodecoder.h"

using namespace MediaTest;
using NevraTest::PhoneProcess;
using NevraTest::ReadFile;
using NevraTest::ReadFileBytes;
using NevraTest::SplitAccessUnits;
using NevraTest::TempDir;
using NevraTest::ToHex;

namespace {

constexpr double kMinPsnr = 35.0;

// The frame from first on that the picture shows, or reference.size() if none. Neighbouring
// frames of the test pattern differ by far more than kMinPsnr allows, so one frame at most
// comes that close to a picture.
size_t ShownFrame(const Picture& picture, const std::vector<Bytes>& reference, size_t first)
{
    size_t frame = first;
    while (frame < reference.size() && Psnr(picture.rgb, reference[frame]) < kMinPsnr) {
        ++frame;
    }
    return frame;
}

// The reverse-control packets as the phone opens them.
const char kHomeKey[] = "080300120000000000000300050000000000";
const char kBackKey[] = "080300120000000000000200050000000000";
// Touch down, one pointer (id 0) at (100.7, 200.2).
const char kTouchDown[] = "080000140000000000000000070100006400c800";
// Key A down with Caps Lock on: Android code 29, meta state shift-on.
const char kKeyDownA[] = "0800001600000000000003000900001d000000000001";
// The digit 1 with Caps Lock on: Android code 8, meta state unchanged.
const char kKeyDown1[] = "08000016000000000000030009000008000000000000";
// A key the table lacks (lower-case a): sent with both codes 0.
const char kKeyDownUnknown[] = "08000016000000000000030009000000000000000000";
// Control and C released together, meta state passed through: codes 113 and 31.
const char kKeyUpControlC[] = "08000016000000000000040009000071001f00003000";
// A second key the table lacks makes both codes 0.
const char kKeyUpUnknownSecond[] = "08000016000000000000040009000000000000000000";
// Vertical wheel, direction bit 1, amount 1, at (300, 400).
const char kWheel[] = "080000140000000000000c0007800001012c0190";
// The same with direction 2: only bit 0 of the direction is passed on.
const char kWheelBitOneOnly[] = "080000140000000000000c0007000001012c0190";

// The sink offers touch and key events only; the phone also takes the wheel and (vendor
// list) the navigation keys.
const char kAcceptedInput[] =
    "left_point_down,left_point_up,left_move,left_key_down,left_key_up,vertical_wheel";

struct Clip {
    std::string path;
    size_t units = 0;
};

class CastTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new TempDir();
        sDisplay = new Display();
        auto make = [](const std::string& name, int w, int h, int frames) {
            Clip clip;
            clip.path = MakeClip(sDir->Path(), name, w, h, frames);
            clip.units = SplitAccessUnits(ReadFileBytes(clip.path)).size();
            return clip;
        };
        sPortrait = new Clip(make("portrait", 540, 1170, 10));
        sLandscape = new Clip(make("landscape", 1170, 540, 10));
        sShort = new Clip(make("short", 540, 1170, 3));

        Nevra::VideoDecoder& decoder = SingletonNew<Nevra::VideoDecoder>::GetInstance();
        decoder.RegisterPlayCallback(
            [](unsigned char* rgb, int w, int h) { sDisplay->OnPlay(rgb, w, h); });
        decoder.RegisterFirstFrameCallback(
            [](int w, int h, int state) { sDisplay->OnFirstFrame(w, h, state); });
        decoder.RegisterWidthHeightCallback([](int state) { sDisplay->OnScreenState(state); });
        decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
        ASSERT_EQ(decoder.Start(), 0);
    }

    static void TearDownTestSuite()
    {
        SingletonNew<Nevra::VideoDecoder>::GetInstance().Stop();
        delete sShort;
        delete sLandscape;
        delete sPortrait;
        delete sDisplay;
        delete sDir;
    }

    void SetUp() override
    {
        std::random_device random;
        for (unsigned char& byte : mKey) {
            byte = static_cast<unsigned char>(random());
        }
        mReport = sDir->Path() + "/report-" + std::to_string(++sCasts) + ".json";
        ASSERT_EQ(Sink().Start(), 0);
    }

    void TearDown() override { Sink().Stop(); }

    static Nevra::NevraSinkService& Sink()
    {
        return SingletonNew<Nevra::NevraSinkService>::GetInstance();
    }

    // Starts the phone streaming the clip and connects the cast to it.
    void StartCast(const Clip& clip, std::vector<std::string> extra)
    {
        std::vector<std::string> args{"cast", "--key", ToHex(mKey, sizeof(mKey)), "--h264",
                                      clip.path, "--paced", "--fps", "20", "--accept", kAcceptedInput,
                                      "--vendor-accept", "virtualkey_back,virtualkey_home",
                                      "--report", mReport, "--timeout", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mPhone.Start(args));
        int port = mPhone.Port();
        ASSERT_GT(port, 0);
        Nevra::DeviceInfo device;
        device.localIp = "127.0.0.1";
        device.remoteIp = "127.0.0.1";
        device.port = port;
        ASSERT_EQ(Sink().Connect(device, mKey), 0);
    }

    // Ends the session from the PC's side (the sink service is made anew for the next cast)
    // and reads what the phone saw.
    std::string EndCast()
    {
        Sink().Stop();
        EXPECT_EQ(mPhone.Wait(), 0);
        std::string report = ReadFile(mReport);
        EXPECT_EQ(report.find("\"error\""), std::string::npos) << report;
        EXPECT_EQ(Sink().Start(), 0);
        return report;
    }

    static bool WaitForCastStatus(int status)
    {
        for (int i = 0; i < NevraTest::Scaled(3000); ++i) {
            if (Sink().GetCastStatus() == status) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the clip's last frame is on display. When the display falls behind (a loaded
    // machine) the decoder drops the oldest waiting frames, never the newest, so the last frame
    // always comes and nothing of the cast is still on its way after it.
    static bool WaitForLastFrame(const std::vector<Bytes>& reference)
    {
        const size_t last = reference.size() - 1;
        return sDisplay->WaitForPicture([&](const Picture& picture) {
            return ShownFrame(picture, reference, last) == last;
        });
    }

    static size_t KeyFrameRequests(const std::string& report)
    {
        size_t count = 0;
        for (const std::string& line : JsonStrings(report, "received")) {
            count += line.rfind("SET_PARAMETER", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    unsigned char mKey[16];
    std::string mReport;
    PhoneProcess mPhone;

    static TempDir* sDir;
    static Display* sDisplay;
    static Clip* sPortrait;
    static Clip* sLandscape;
    static Clip* sShort;
    static int sCasts;
};

TempDir* CastTest::sDir = nullptr;
Display* CastTest::sDisplay = nullptr;
Clip* CastTest::sPortrait = nullptr;
Clip* CastTest::sLandscape = nullptr;
Clip* CastTest::sShort = nullptr;
int CastTest::sCasts = 0;

struct CastCase {
    const char* name;
    bool landscape;
    bool fullScreen;
    int width;
    int height;
};

// Every picture shown is a frame of the clip at the window's size, in the clip's order, ending
// with its last frame. Frames in between may be missing: a display that falls behind loses the
// oldest waiting frames to the newest by design.
TEST_F(CastTest, FramesReachTheDisplayInOrderAtTheirSize)
{
    const CastCase cases[] = {
        {"portrait window", false, false, 360, 780},
        {"portrait full screen", false, true, 448, 976},
        {"landscape window", true, false, 780, 360},
        {"landscape full screen", true, true, 1920, 886},
    };
    for (const CastCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Clip& clip = c.landscape ? *sLandscape : *sPortrait;
        SingletonNew<Nevra::VideoDecoder>::GetInstance().FullScreenSignalScale(c.fullScreen);
        sDisplay->Clear();
        Display& shown = *sDisplay;
        std::vector<Bytes> reference = ReferenceRgb(clip.path, c.width, c.height);
        ASSERT_EQ(reference.size(), clip.units);
        StartCast(clip, c.landscape ? std::vector<std::string>{"--rotate-at", "0:1"}
                                    : std::vector<std::string>{});
        ASSERT_TRUE(WaitForLastFrame(reference));
        EXPECT_EQ(Sink().GetCastStatus(), 1);
        std::string report = EndCast();

        std::vector<Picture> pictures = shown.Pictures();
        size_t next = 0;  // the first frame the next picture may show
        for (size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_EQ(pictures[i].width, c.width);
            ASSERT_EQ(pictures[i].height, c.height);
            size_t frame = ShownFrame(pictures[i], reference, next);
            ASSERT_LT(frame, clip.units)
                << "picture " << i << " is none of the frames from " << next << " on (PSNR to that "
                << "one " << Psnr(pictures[i].rgb, reference[std::min(next, clip.units - 1)]) << " dB)";
            next = frame + 1;
        }
        EXPECT_EQ(next, clip.units) << "the last picture is not the last frame";
        // Each cast starts afresh: its own first frame, its own HOME key, no key-frame request.
        std::vector<int> first = c.landscape ? std::vector<int>{1170, 540, 1}
                                             : std::vector<int>{540, 1170, 0};
        EXPECT_EQ(shown.FirstFrames(), std::vector<std::vector<int>>{first});
        EXPECT_TRUE(shown.ScreenStates().empty());
        EXPECT_EQ(JsonStrings(report, "reverse_packets"), std::vector<std::string>{kHomeKey});
        EXPECT_EQ(KeyFrameRequests(report), 0u);
    }
}

// Casts one after the other in one process, each a burst that silence follows: each ends with
// its own last frame on display, whether its stream has B-frames or follows a cast that had them:
// the frames a quiet stream's reordering holds back are shown, and nothing an earlier cast left
// in the decoder comes before a later cast's own frames.
TEST_F(CastTest, EachCastEndsWithItsLastFrameAfterABurst)
{
    // Clips of different lengths: a frame an earlier cast left behind never reads as the last.
    const struct {
        const char* name;
        int bFrames;
        int frames;
    } casts[] = {{"numbered-b", 2, 30}, {"numbered", 0, 40}, {"numbered-b-again", 2, 50}};
    SingletonNew<Nevra::VideoDecoder>::GetInstance().FullScreenSignalScale(false);
    for (const auto& c : casts) {
        SCOPED_TRACE(c.name);
        Clip clip;
        clip.path = MakeNumberedClip(sDir->Path(), c.name, 540, 1170, c.frames, 30, c.bFrames, 10);
        sDisplay->Clear();
        StartCast(clip, {"--burst-from", "0"});
        int last = -1;
        const bool shown = sDisplay->WaitForPicture(
            [&](const Picture& picture) {
                last = FrameNumber(picture);
                return last == c.frames - 1;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(shown) << "the last picture reads " << last << ", the clip's last frame is " << c.frames - 1;
        EndCast();
        // Only this cast's frames, in its order: nothing that an earlier cast left queued.
        std::string numbers;
        int previous = -1;
        bool ordered = true;
        for (const Picture& picture : sDisplay->Pictures()) {
            const int number = FrameNumber(picture);
            numbers += " " + std::to_string(number);
            ordered = ordered && number > previous;
            previous = number;
        }
        EXPECT_TRUE(ordered) << "pictures:" << numbers;
    }
}

TEST_F(CastTest, InputReachesThePhoneInItsWireLayout)
{
    StartCast(*sShort, {});
    // The HOME key of the first frame goes out before the status turns to 1.
    ASSERT_TRUE(WaitForCastStatus(1));
    EXPECT_EQ(Sink().SendTouchEvent(100.7, 200.2, LEFT_POINT_DOWN), 0);
    // A position the window could not compute is refused alone: nothing reaches the phone and
    // the session goes on.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> nonFinite[] = {{inf, 1}, {1, -inf}, {nan, 1}, {1, nan}, {-inf, inf}};
    for (const auto& p : nonFinite) {
        EXPECT_EQ(Sink().SendTouchEvent(p.first, p.second, LEFT_MOVE), -1) << p.first << "," << p.second;
        EXPECT_EQ(Sink().SendWheelEvent(p.first, p.second, VERTICAL_WHEEL, 1), -1) << p.first << "," << p.second;
    }
    EXPECT_EQ(Sink().SendKeyEvent(0x41, 0, 0, LEFT_KEY_DOWN, 2), 0);
    EXPECT_EQ(Sink().SendKeyEvent(0x31, 0, 0, LEFT_KEY_DOWN, 2), 0);
    EXPECT_EQ(Sink().SendKeyEvent(0x61, 0, 0, LEFT_KEY_DOWN, 0), 0);
    EXPECT_EQ(Sink().SendKeyEvent(0x1000021, 0x43, 0x3000, LEFT_KEY_UP, 0), 0);
    EXPECT_EQ(Sink().SendKeyEvent(0x1000021, 0x61, 0, LEFT_KEY_UP, 0), 0);
    EXPECT_EQ(Sink().SendWheelEvent(300, 400, VERTICAL_WHEEL, 3), 0);
    EXPECT_EQ(Sink().SendWheelEvent(300, 400, VERTICAL_WHEEL, 2), 0);
    EXPECT_EQ(Sink().SendVirtualKeyEvent(VIRTUALKEY_BACK), 0);
    std::string report = EndCast();
    EXPECT_EQ(JsonStrings(report, "reverse_packets"),
              (std::vector<std::string>{kHomeKey, kTouchDown, kKeyDownA, kKeyDown1,
                                        kKeyDownUnknown, kKeyUpControlC, kKeyUpUnknownSecond,
                                        kWheel, kWheelBitOneOnly, kBackKey}));
    // The capability set before connecting, as the sink offered it to the phone.
    EXPECT_NE(report.find("\"mrv_video_formats\": \"asymmetric 0; codecs 1; fps 30; gop -1; "
                          "bitrate 5000000; vbr-min 3000000; vbr-max 10000000; dpi 0; scr-w 0; "
                          "scr-h 0; width 0; height 0\""),
              std::string::npos)
        << report;
}

TEST_F(CastTest, MissingVideoAsksForOneKeyFrame)
{
    // The phone holds its stream back for two seconds after PLAY.
    SingletonNew<Nevra::VideoDecoder>::GetInstance().FullScreenSignalScale(false);
    std::vector<Bytes> reference = ReferenceRgb(sShort->path, 360, 780);
    ASSERT_EQ(reference.size(), sShort->units);
    sDisplay->Clear();
    StartCast(*sShort, {"--hold", "2"});
    // Once the last frame is shown, the phone has sent it all and reads its control channel.
    ASSERT_TRUE(WaitForLastFrame(reference));
    std::string report = EndCast();
    EXPECT_EQ(KeyFrameRequests(report), 1u) << report;
}

// The session starts streaming as soon as the sink has accepted the connect, while the
// connecting thread may still be on its way out of Connect (a loaded machine). Held up there
// until the first picture is shown (or, when the gate rightly keeps the units waiting, for a
// while), the connecting thread must not undo the cast that has begun: no unit is refused, and
// the clip's last frame is shown.
TEST_F(CastTest, UnitsArrivingWhileTheConnectEndsAreKept)
{
    SingletonNew<Nevra::VideoDecoder>::GetInstance().FullScreenSignalScale(false);
    std::vector<Bytes> reference = ReferenceRgb(sPortrait->path, 360, 780);
    ASSERT_EQ(reference.size(), sPortrait->units);
    sDisplay->Clear();
    Sink().SetConnectAcceptedHook([] {
        sDisplay->WaitForPicture([](const Picture&) { return true; }, std::chrono::seconds(2));
    });
    StartCast(*sPortrait, {});
    Sink().SetConnectAcceptedHook(nullptr);
    ASSERT_TRUE(WaitForLastFrame(reference));
    EXPECT_EQ(Sink().GetCastStatus(), 1);
    std::string report = EndCast();
    EXPECT_EQ(sDisplay->FirstFrames(), (std::vector<std::vector<int>>{{540, 1170, 0}}));
    EXPECT_EQ(JsonStrings(report, "reverse_packets"), std::vector<std::string>{kHomeKey});
    // Held up for long, the first unit may come after the no-video watchdog's second: it asks
    // for one key frame then, which the connect does not cancel.
    EXPECT_LE(KeyFrameRequests(report), 1u);
}

TEST_F(CastTest, RefusedConnectIsAFailure)
{
    StartCast(*sShort, {});
    // A second connect while the session runs is refused by the sink.
    Nevra::DeviceInfo device;
    device.localIp = "127.0.0.1";
    device.remoteIp = "127.0.0.1";
    device.port = 1;
    EXPECT_NE(Sink().Connect(device, mKey), 0);
    ASSERT_TRUE(WaitForCastStatus(1));
    // The running cast goes on untouched: its first frame sent HOME once.
    std::string report = EndCast();
    EXPECT_EQ(JsonStrings(report, "reverse_packets"), std::vector<std::string>{kHomeKey});
}

}  // namespace
