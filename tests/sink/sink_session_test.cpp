// Whole cast sessions against the simulated phone on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "miravomanager.h"
#include "miravosink.h"
#include "phoneprocess.h"
#include "projectiondevice.h"
#include "sinktestlistener.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::PhoneProcess;
using NevraTest::ReadFile;
using NevraTest::RunCommand;
using NevraTest::TempDir;
using NevraTest::ToHex;

// Both sides need the same key: PhoneArgs hands it to the phone as hex, and Connect gives it to
// the service as bytes.
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr int kClipFrames = 40;
// Sets the distance between key frames when the clip is encoded and decides which units must carry
// the key-frame flag: 0, 10, 20 and 30 of the 40.
constexpr int kGop = 10;

// What the core library sets before every connect.
VelDeviceCapability CoreCapability()
{
    VelDeviceCapability cap = {1, 30, -1, 5000000, 3000000, 10000000, 0, 0, 0, 0, 0, 0, 0};
    return cap;
}

// Parse errors are not reported from here. A missing report leaves a null value, and jsoncpp gives
// null again when that is indexed, so the size and text checks of the callers are what fails.
Json::Value ReadReport(const std::string& path)
{
    Json::Value root;
    std::ifstream in(path);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &root, &errors);
    return root;
}

// Joins the units in the order received with nothing in between, so the result can be compared
// with the encoded file directly.
std::string Concat(const std::vector<ReceivedFrame>& frames)
{
    std::string all;
    for (const auto& f : frames) {
        all.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
    return all;
}

RemoteCtrlEvent TouchDown(double x, double y)
{
    RemoteCtrlEvent e;
    std::memset(&e, 0, sizeof(e));
    e.flags = 8;
    e.headerLength = 10;
    e.type = TOUCH_EVENT;
    e.touchEvent.subType = LEFT_POINT_DOWN;
    e.touchEvent.pointerCount = 1;
    e.touchEvent.touchX[0] = x;
    e.touchEvent.touchY[0] = y;
    return e;
}

RemoteCtrlEvent KeyUp(uint16_t code, uint32_t meta)
{
    RemoteCtrlEvent e;
    std::memset(&e, 0, sizeof(e));
    e.flags = 8;
    e.headerLength = 10;
    e.type = KEY_EVENT;
    e.keyEvent.subType = LEFT_KEY_UP;
    e.keyEvent.keyCode = code;
    e.keyEvent.metaState = meta;
    return e;
}

RemoteCtrlEvent Wheel()
{
    RemoteCtrlEvent e;
    std::memset(&e, 0, sizeof(e));
    e.flags = 8;
    e.headerLength = 10;
    e.type = WHEEL_EVENT;
    e.wheelEvent.subType = VERTICAL_WHEEL;
    e.wheelEvent.wheelDirection = 1;
    e.wheelEvent.wheelAmount = 1;
    return e;
}

std::string Joined(const std::vector<int>& values)
{
    std::string text;
    for (int value : values) {
        text += (text.empty() ? "" : " ") + std::to_string(value);
    }
    return text;
}

// ffprobe decodes the file and counts the frames that come out, which also shows that the stream
// is decodable. If the command prints nothing, atoi gives 0 and the comparison with 40 fails. The
// path is set in single quotes and must not contain one.
int CountFrames(const std::string& path)
{
    std::string out = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(out.c_str());
}

class SinkSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sClipDir = new TempDir();
        sClip = *sClipDir / "clip.h264";
        int status = 0;
        // Encoded once for the whole suite. Without B-frames the units are stored in display
        // order, so their time stamps rise evenly. Repeated headers put the parameter sets in
        // front of every key frame. Reading from /dev/null keeps ffmpeg away from the test's own
        // input.
        RunCommand("ffmpeg -loglevel error -f lavfi -i testsrc=size=128x256:rate=30 -frames:v " +
                       std::to_string(kClipFrames) + " -c:v libx264 -pix_fmt yuv420p -g " + std::to_string(kGop) +
                       " -bf 0 -x264-params repeat-headers=1 -f h264 '" + sClip + "' </dev/null",
                   &status);
        ASSERT_EQ(status, 0) << "ffmpeg could not make the test clip";
    }
    static void TearDownTestSuite()
    {
        delete sClipDir;
        sClipDir = nullptr;
    }

    // Capability and listener are set before any test connects; the phone is started by each test,
    // since its arguments differ.
    void SetUp() override
    {
        mService = MiravoServiceFactory::CreateService(16, "Nevra", SinkRecorder::Logs());
        ASSERT_NE(mService, nullptr);
        VelDeviceCapability cap = CoreCapability();
        ASSERT_EQ(mService->SetDeviceCapability(&cap), 0);
        ASSERT_EQ(mService->RegisterListener(&mRecorder), 0);
    }
    // Runs before the fixture's members are destroyed, so the recorder is still alive while the
    // service shuts down.
    void TearDown() override
    {
        MiravoServiceFactory::DestroyService(mService);
    }

    // The common arguments come first and those of the test are appended. The report path is the
    // same for every phone of a test, so a report has to be read before the next phone is started.
    std::vector<std::string> PhoneArgs(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"cast", "--key", ToHex(kKey, sizeof(kKey)), "--report",
                                         mDir / "report.json", "--timeout", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    bool StartPhone(const std::vector<std::string>& extra)
    {
        return mPhone.Start(PhoneArgs(extra));
    }

    // Uses the port of mPhone, so StartPhone must have succeeded. Tests that run a phone of their
    // own in a loop call the service directly.
    int Connect()
    {
        return mService->Connect("127.0.0.1", "127.0.0.1", mPhone.Port(), kKey);
    }

    // The whole clip arrived in order and bit-exact, with rotation and key-frame flags.
    void ExpectWholeClip(const std::vector<ReceivedFrame>& frames, int rotateAt)
    {
        std::string clip = ReadFile(sClip);
        // Ends this helper early when units are missing, while the calling test goes on. The loop
        // below can then rely on 40 entries.
        ASSERT_EQ(frames.size(), static_cast<size_t>(kClipFrames));
        // A plain truth check, since EXPECT_EQ would print both binary streams on a mismatch.
        EXPECT_TRUE(Concat(frames) == clip) << "the decrypted stream differs from the encoded file";
        std::string received = mDir / "received.h264";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before ffprobe opens it.
        std::ofstream(received, std::ios::binary) << Concat(frames);
        EXPECT_EQ(CountFrames(received), kClipFrames);
        EXPECT_EQ(CountFrames(sClip), kClipFrames);
        for (size_t i = 0; i < frames.size(); ++i) {
            const FrameInfo& info = frames[i].info;
            EXPECT_EQ(info.infoType, 5);
            EXPECT_EQ(info.isKeyFrame, i % kGop == 0 ? 1 : 0) << "unit " << i;
            // A negative rotateAt stands for no rotation at all. Otherwise the change applies from
            // that unit to the end: with 20, units 0 to 19 are upright and 20 to 39 rotated.
            bool rotated = rotateAt >= 0 && static_cast<int>(i) >= rotateAt;
            EXPECT_EQ(info.rotation, rotated ? 1 : 0) << "unit " << i;
            EXPECT_EQ(info.navigationBarShowing, rotated ? 1 : 0) << "unit " << i;
            // 30 fps in 90 kHz ticks, handed on in microseconds.
            EXPECT_EQ(frames[i].ptsUs, static_cast<long>(i * 3000 * 100 / 9)) << "unit " << i;
        }
    }

    static TempDir* sClipDir;
    static std::string sClip;
    // Declared before mPhone and therefore destroyed after it, so the directory with the report
    // outlives the phone object.
    TempDir mDir;
    PhoneProcess mPhone;
    SinkRecorder mRecorder;
    IMiravoService* mService = nullptr;
};

TempDir* SinkSession::sClipDir = nullptr;
std::string SinkSession::sClip;

bool AllFrames(const std::vector<int>&, size_t frames)
{
    return frames >= static_cast<size_t>(kClipFrames);
}

// Every frame has come and the service has said it casts: the frames can overtake that event,
// which the service sends from its own thread once the phone has answered the play request.
bool CastAndAllFrames(const std::vector<int>& events, size_t frames)
{
    return AllFrames(events, frames) && std::find(events.begin(), events.end(), 4003) != events.end();
}

// Looks at the last event alone, so it holds for sessions that fail early and for those that end
// after casting.
bool Disconnected(const std::vector<int>& events, size_t)
{
    return !events.empty() && events.back() == 4002;
}

TEST_F(SinkSession, WholeCastIsDeliveredAndInputReachesThePhone)
{
    // From unit 20 on the phone sends rotation 1 and a visible navigation bar, which is what
    // ExpectWholeClip is told to look for.
    ASSERT_TRUE(StartPhone({"--h264", sClip, "--rotate-at", "20:1:1"}));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(mRecorder.WaitFor(CastAndAllFrames, 30000)) << "frames: " << mRecorder.Frames().size();
    EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4004, 4003}));
    // The clip repeats its parameter sets at every key frame, but the configuration is reported
    // once.
    EXPECT_EQ(mRecorder.ConfigCalls(), 1);
    ExpectWholeClip(mRecorder.Frames(), 20);

    RemoteCtrlEvent touch = TouchDown(100.7, 200.2);
    RemoteCtrlEvent key = KeyUp(4, 0x1000);
    RemoteCtrlEvent wheel = Wheel();
    EXPECT_EQ(mService->SendRemoteCtrlEvent(&touch), 0);
    // The phone accepted the five pointer and key names only: a wheel is refused, the session goes on.
    EXPECT_EQ(mService->SendRemoteCtrlEvent(&wheel), -1);
    EXPECT_EQ(mService->SendRemoteCtrlEvent(&key), 0);
    // Returns 1 within a session; without one the same call returns 0.
    EXPECT_EQ(mService->SendSinkTrigger(IDR_TRANSMIT), 1);

    EXPECT_EQ(mService->DisconnectDevice(), 1);
    // Waiting for the phone to exit makes sure that its report is finished before it is read
    // below.
    ASSERT_EQ(mPhone.Wait(20000), 0);
    // An event raised wrongly would come from another thread, so it gets a moment to arrive before
    // the list is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4004, 4003})) << "our own disconnect raises no event";

    Json::Value session = ReadReport(mDir / "report.json")["sessions"][0];
    EXPECT_FALSE(session.isMember("error")) << session["error"].asString();
    // Touch and key make two packets, so the refused wheel has sent nothing. The touch at 100.7,
    // 200.2 arrives as 0064 and 00c8, that is 100 and 200.
    ASSERT_EQ(session["reverse_packets"].size(), 2u);
    EXPECT_EQ(session["reverse_packets"][0].asString(), "0800001400000000000000000701000064" "00c800");
    EXPECT_EQ(session["reverse_packets"][1].asString(), "08000016000000000000" "040009000004000000001000");
    // What the sink offered and asked for in the dialogue.
    const Json::Value& params = session["get_parameter"];
    EXPECT_EQ(params["mrv_version"].asString(), "1.0");
    EXPECT_EQ(params["mrv_video_formats"].asString(),
              "asymmetric 0; codecs 1; fps 30; gop -1; bitrate 5000000; vbr-min 3000000; vbr-max 10000000; "
              "dpi 0; scr-w 0; scr-h 0; width 0; height 0");
    EXPECT_EQ(params["mrv_uibc_capability"].asString(),
              "input_category_list=GENERIC;generic_cap_list=left_point_down, left_point_up, left_move, "
              "left_key_down, left_key_up;port=none");
    bool sawTrigger = false;
    bool sawTeardown = false;
    // Each entry is the first line of a request; rfind with position 0 tests how it begins.
    for (const auto& first : session["received"]) {
        sawTrigger = sawTrigger || first.asString().rfind("SET_PARAMETER", 0) == 0;
        sawTeardown = sawTeardown || first.asString().rfind("TEARDOWN", 0) == 0;
    }
    EXPECT_TRUE(sawTrigger) << "the key-frame request reached the phone";
    EXPECT_TRUE(sawTeardown);
}

TEST_F(SinkSession, PhoneWritingInSmallPiecesIsReadWhole)
{
    // Byte by byte (dialogue and stream), and the stream in odd-sized pieces with a pause
    // after each, so the sink's reads end inside length words and packets at shifting places.
    const std::vector<std::string> writers[] = {
        {"--byte-by-byte", "--max-payload", "300"},
        {"--pieces", "1,3,2,4093,7,1399,5,700"},
    };
    for (const auto& how : writers) {
        SCOPED_TRACE(how[0]);
        mRecorder.Clear();
        // After a disconnect of its own a test registers the listener again before the next
        // Connect. The failure test, where sessions end by themselves, keeps its registration.
        ASSERT_EQ(mService->RegisterListener(&mRecorder), 0);
        PhoneProcess phone;
        std::vector<std::string> extra = {"--h264", sClip};
        extra.insert(extra.end(), how.begin(), how.end());
        ASSERT_TRUE(phone.Start(PhoneArgs(extra)));
        ASSERT_EQ(mService->Connect("127.0.0.1", "127.0.0.1", phone.Port(), kKey), 0);
        // Twice the usual time, because the phone writes in tiny portions or pauses between them.
        ASSERT_TRUE(mRecorder.WaitFor(CastAndAllFrames, 60000)) << "frames: " << mRecorder.Frames().size();
        EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4004, 4003}));
        ExpectWholeClip(mRecorder.Frames(), -1);
        EXPECT_EQ(mService->DisconnectDevice(), 1);
        EXPECT_EQ(phone.Wait(20000), 0);
        Json::Value session = ReadReport(mDir / "report.json")["sessions"][0];
        EXPECT_FALSE(session.isMember("error")) << session["error"].asString();
    }
}

TEST_F(SinkSession, SecondSessionOnTheSameServiceStartsFresh)
{
    ASSERT_TRUE(StartPhone({"--h264", sClip, "--sessions", "2", "--rotate-at", "20:1:1"}));
    ASSERT_EQ(Connect(), 0);
    // Waiting for the frames is enough here, as the events of the first session are not compared.
    ASSERT_TRUE(mRecorder.WaitFor(AllFrames, 30000));
    EXPECT_EQ(mService->DisconnectDevice(), 1);
    // The first session's rotation and sequence numbers must not leak into the second.
    mRecorder.Clear();
    ASSERT_EQ(mService->RegisterListener(&mRecorder), 0);
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(mRecorder.WaitFor(CastAndAllFrames, 30000))
        << "frames: " << mRecorder.Frames().size() << ", events: " << Joined(mRecorder.Events())
        << "\nthe sink's last log lines:\n" << SinkRecorder::RecentLog();
    EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4004, 4003}));
    ExpectWholeClip(mRecorder.Frames(), 20);
    RemoteCtrlEvent touch = TouchDown(1, 2);
    EXPECT_EQ(mService->SendRemoteCtrlEvent(&touch), 0);
    EXPECT_EQ(mService->DisconnectDevice(), 1);
    ASSERT_EQ(mPhone.Wait(20000), 0);
    Json::Value sessions = ReadReport(mDir / "report.json")["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    // The second session holds just its own touch; the first sent none.
    EXPECT_EQ(sessions[1]["reverse_packets"].size(), 1u);
    // The request counter alone carries on: the second session's requests follow the first's.
    std::vector<int> cseqs;
    for (const Json::Value& session : sessions) {
        ASSERT_FALSE(session["sink_cseqs"].empty());
        for (const Json::Value& cseq : session["sink_cseqs"]) {
            cseqs.push_back(cseq.asInt());
        }
    }
    // The numbers of both sessions are put in one list, starting at 1 and rising by one each time.
    // If the first session ends with request n, the second has to begin with n + 1.
    EXPECT_EQ(cseqs.front(), 1);
    for (size_t i = 1; i < cseqs.size(); ++i) {
        EXPECT_EQ(cseqs[i], cseqs[i - 1] + 1) << "request " << i;
    }
}

TEST_F(SinkSession, DisconnectRightAfterConnectRaisesNoEvent)
{
    ASSERT_TRUE(StartPhone({"--h264", sClip}));
    // Connect returns before the dialogue with the phone is finished, so the disconnect below hits
    // a session that is still being set up.
    ASSERT_EQ(Connect(), 0);
    EXPECT_EQ(Connect(), -1) << "one session at a time";
    EXPECT_EQ(mService->DisconnectDevice(), 1);
    // The session is already gone, so there is nothing to end and the result is 0 instead of 1.
    EXPECT_EQ(mService->DisconnectDevice(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(mRecorder.Events().empty());
    RemoteCtrlEvent touch = TouchDown(1, 2);
    EXPECT_EQ(mService->SendRemoteCtrlEvent(&touch), -1);
}

struct FailureCase {
    const char* fault;
    std::vector<int> events;   // ends in exactly one 4002
};

// The events show how far a session got. Faults in the dialogue or at the media channel end in
// 4002 alone. A missing reverse channel comes after 4004, and the last three faults strike once
// casting has been announced with 4003.
const FailureCase kFailures[] = {
    {"close-in-dialogue", {4002}},
    {"bad-length", {4002}},
    {"other-cipher", {4002}},
    {"unknown-trigger", {4002}},
    {"setup-not-ok", {4002}},
    {"setup-no-transport", {4002}},
    {"setup-bad-port", {4002}},
    {"setup-zero-port", {4002}},
    {"setup-bad-number", {4002}},
    {"no-media", {4002}},
    {"no-reverse", {4004, 4002}},
    {"media-close", {4004, 4003, 4002}},
    {"media-oversize", {4004, 4003, 4002}},
    {"teardown", {4004, 4003, 4002}},
};

TEST_F(SinkSession, EveryFailureEndsInExactlyOneDisconnect)
{
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.fault);
        mRecorder.Clear();
        PhoneProcess phone;
        ASSERT_TRUE(phone.Start(PhoneArgs({"--h264", sClip, "--fault", c.fault})));
        ASSERT_EQ(mService->Connect("127.0.0.1", "127.0.0.1", phone.Port(), kKey), 0);
        EXPECT_TRUE(mRecorder.WaitFor(Disconnected, 20000));
        // WaitFor returns at the first 4002. The pause gives a second one time to show up, which
        // the exact comparison would then catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(mRecorder.Events(), c.events);
        // The phone is expected to exit with 0 even though it staged a fault, so any other status
        // points to trouble in the phone itself.
        EXPECT_EQ(phone.Wait(20000), 0);
    }
    // The service is still good for a whole cast afterwards.
    mRecorder.Clear();
    ASSERT_TRUE(StartPhone({"--h264", sClip}));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(mRecorder.WaitFor(AllFrames, 30000));
    EXPECT_EQ(mService->DisconnectDevice(), 1);
}

TEST_F(SinkSession, ChannelThatNeverAnswersTimesOutIntoOneDisconnect)
{
    // The phone names a port whose accept queue is full: the connect neither succeeds
    // nor is refused, so only the sink's own time-out of about 5 s can end it.
    const FailureCase hangs[] = {
        {"media-hangs", {4002}},
        {"reverse-hangs", {4004, 4002}},
    };
    for (const auto& c : hangs) {
        SCOPED_TRACE(c.fault);
        mRecorder.Clear();
        PhoneProcess phone;
        ASSERT_TRUE(phone.Start(PhoneArgs({"--h264", sClip, "--fault", c.fault})));
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(mService->Connect("127.0.0.1", "127.0.0.1", phone.Port(), kKey), 0);
        ASSERT_TRUE(mRecorder.WaitFor(Disconnected, 60000));
        auto waited = std::chrono::steady_clock::now() - begin;
        // The lower limit proves that the connect really hung: a refusal would come back at once.
        // The upper one leaves a slow machine ample room above the 5 seconds.
        EXPECT_GE(waited, std::chrono::seconds(4)) << "the connect was not left hanging";
        EXPECT_LT(waited, std::chrono::seconds(30)) << "the connect did not time out";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(mRecorder.Events(), c.events);
        EXPECT_EQ(phone.Wait(20000), 0);
    }
}

TEST_F(SinkSession, SecondSetupReplyIsIgnored)
{
    ASSERT_TRUE(StartPhone({"--h264", sClip, "--fault", "second-setup-reply"}));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(mRecorder.WaitFor(CastAndAllFrames, 30000));
    // The exact list shows that the repeated reply neither added an event nor ended the session.
    EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4004, 4003}));
    EXPECT_EQ(mService->DisconnectDevice(), 1);
    EXPECT_EQ(mPhone.Wait(20000), 0);
}

TEST_F(SinkSession, AddressThatDoesNotConvertIsRefused)
{
    // Nothing may be dialled at 0.0.0.0: the session fails at once.
    ASSERT_EQ(mService->Connect("127.0.0.1", "not-an-address", 5000, kKey), 0);
    EXPECT_TRUE(mRecorder.WaitFor(Disconnected, 10000));
    EXPECT_EQ(mRecorder.Events(), (std::vector<int>{4002}));
}
} // namespace

namespace {

// Guards gManagerEvents, which the callback fills while the test reads and clears it from its own
// thread.
std::mutex gManagerEventsLock;
std::vector<int> gManagerEvents;

int RecordManagerEvent(int id, unsigned, char*)
{
    std::lock_guard<std::mutex> lock(gManagerEventsLock);
    gManagerEvents.push_back(id);
    return 0;
}

// Returns a copy made under the lock, so the caller can compare it while further events come in.
std::vector<int> ManagerEvents()
{
    std::lock_guard<std::mutex> lock(gManagerEventsLock);
    return gManagerEvents;
}

// The device is allocated here and passed to ConnectDevice; the tests do not delete it.
ProjectionDevice* DeviceAt(int port)
{
    auto* device = new ProjectionDevice("MIRAVO_CAR", "phone", ProjectionDevice::DEVICE_TYPE_CAR, "127.0.0.1",
                                        "127.0.0.1", static_cast<unsigned>(port));
    device->SetSessionKey(kKey);
    return device;
}

// Runs everything the message thread has been given so far.
void DrainMessages(MiravoManager& manager)
{
    // Messages run in the order posted, so once this one has run, those queued before it have too.
    // The reference to done stays valid because the function waits for it. Calling this while the
    // message thread is held would block for good, as would a call from that thread.
    std::promise<void> done;
    manager.Post([&done] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace

// The caller disconnects a session while one of its workers is reporting an error; that report
// reaches the message thread only after the next session has begun, and must not end it.
TEST(SinkManager, LateReportOfAnEndedSessionLeavesTheNextOneAlone)
{
    int port = 0;
    // The kernel completes the connections from the backlog, but no one answers, so a session
    // stays in STATE_NEGOTIATING for as long as the test needs.
    int listener = NevraTest::ListenOnLoopback(&port, 4);  // a phone that never speaks
    ASSERT_GE(listener, 0);
    MiravoManager manager;
    manager.RegOnEventCallbackFunction(RecordManagerEvent);
    ASSERT_EQ(manager.ConnectDevice(DeviceAt(port)), 1);
    DrainMessages(manager);
    ASSERT_EQ(manager.GetState(), MiravoManager::STATE_NEGOTIATING);

    // The message thread is held, so the worker's report waits in the queue.
    std::promise<void> held;
    // Declared after the manager and so destroyed before it. If an ASSERT leaves the test early,
    // the broken promise wakes the held message thread before the manager is taken down.
    std::promise<void> release;
    // A shared future can be copied into the posted function, which a plain future cannot.
    std::shared_future<void> go = release.get_future().share();
    manager.Post([&held, go] {
        held.set_value();
        go.wait();
    });
    // Without this wait the message thread might not have reached the hold yet, and the test would
    // not know that the queue is blocked.
    held.get_future().wait();
    // Plays the part of the worker's error report. It is queued while the first session is current
    // and cannot be handled before the release.
    manager.SendMessages(MiravoManager::MSG_DISCONNECT, 1, 0);
    // Has to return while the message thread is blocked, so a disconnect that waited for that
    // thread would hang here.
    EXPECT_EQ(manager.DisconnectDevice(), 1);

    manager.RegOnEventCallbackFunction(RecordManagerEvent);
    {
        std::lock_guard<std::mutex> lock(gManagerEventsLock);
        gManagerEvents.clear();
    }
    // The second session must exist before the release, for that is the order in which an old
    // report could be taken for a new one.
    ASSERT_EQ(manager.ConnectDevice(DeviceAt(port)), 1);
    release.set_value();
    // The old report is ahead of this message in the queue, so it has been handled by the time the
    // state and the events are checked.
    DrainMessages(manager);
    EXPECT_EQ(manager.GetState(), MiravoManager::STATE_NEGOTIATING);
    EXPECT_EQ(ManagerEvents(), std::vector<int>{}) << "the new session was ended";

    EXPECT_EQ(manager.DisconnectDevice(), 1);
    close(listener);
}
