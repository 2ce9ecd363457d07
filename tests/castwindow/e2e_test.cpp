// The whole cast through the real PivoraCore program: a fake machine (the Wi-Fi tools of the
// hotspot suites, a stand-in daemon on the private system bus), the link to the simulated phone
// in the suite's own network namespace, Xvfb with openbox and xcompmgr. The QR code is read off the screen
// (its PIN pairs the phone's file channel); the phone pairs by the key of an earlier run and
// casts an H.264 clip, playing it again while its screen stands still; what the window shows is
// compared with ffmpeg's decode, xdotool's clicks, drags, wheel turns and keys arrive at the
// phone's coordinates, the window takes the sizes of portrait, maximised portrait, landscape and
// full screen and follows the phone's turns during a cast, a file dropped on the window reaches
// the phone and one dragged out of the phone lands in the save folder, the newest frame of a burst
// that silence follows is what the window shows (read off the screen by the number each frame
// carries), and SIGTERM ends the program by itself (the time it took is reported), every thread of
// it ended before the process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <deque>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QtTest>

#include "authent/authentservice.h"
#include "childprocess.h"
#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "displaymain.h"
#include "fakesystem.h"
#include "filetest.h"
#include "iniparser.h"
#include "mediatestsupport.h"
#include "numberedclip.h"
#include "server/nevraserver.h"
#include "singleapplication.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

constexpr int SCREEN_W = 1366;
constexpr int SCREEN_H = 768;
// The display runs a compositing manager, so the windows have shadows: the visible content sits
// inside a transparent margin, which the window's size includes.
constexpr int MARGIN = 20;
constexpr int BAR = 32;
// The picture of a file dragged out of the phone, and the transfer's progress dialog (its 320 x 80
// content in the margin).
const QSize DRAG_IMAGE(50, 50);
const QSize PROGRESS(320 + 2 * MARGIN, 80 + 2 * MARGIN);
// The assistant kills its child when it has not ended this long after SIGTERM.
constexpr int STOP_WAIT_MS = 3000;
constexpr int WAIT_MS = 20000;
// The sink offers touch and key events; the phone takes the wheel too.
const char* const kAccept =
    "--accept=left_point_down,left_point_up,left_move,left_key_down,left_key_up,vertical_wheel";

void X(const std::string& command)
{
    NevraTest::RunCommand("xdotool " + command + " 2>/dev/null");
}

std::string Xs(const QPoint& p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

// One reverse-control packet as the phone read it, in a form that failure messages show well.
QString InputText(const Json::Value& v)
{
    const std::string kind = v["kind"].asString();
    if (kind == "touch" && v["pointers"].size() == 1) {
        const Json::Value& p = v["pointers"][0];
        return QString("touch %1 %2 %3").arg(v["code"].asInt()).arg(p[1].asInt()).arg(p[2].asInt());
    }
    if (kind == "wheel") {
        return QString("wheel %1 %2 %3").arg(v["direction"].asInt()).arg(v["x"].asInt()).arg(v["y"].asInt());
    }
    if (kind == "key") {
        return QString("key %1 %2 %3").arg(v["code"].asInt()).arg(v["key"].asInt()).arg(v["meta"].asInt());
    }
    if (kind == "virtualkey") {
        return QString("virtualkey %1").arg(v["code"].asInt());
    }
    return QString::fromStdString(Json::FastWriter().write(v)).trimmed();
}

struct Geometry {
    QRect rect;
    bool ok = false;
};

// A form of the mirror window: the window as the X server has it and its visible content (the
// title bar, the picture and the tool bar; in full screen the picture alone).
struct Form {
    const char* what;
    QRect window;
    QRect content;
    bool bars = true;
    QPoint Label() const { return content.topLeft() + QPoint(0, bars ? BAR : 0); }
    // The middle of the title bar's maximise button, the second 46-pixel button from the right.
    QPoint Maximise() const { return content.topRight() + QPoint(-68, 16); }
};

// The row of the input table: a click, a drag, a wheel turn and a key in label coordinates, and
// where each must reach the phone.
struct InputRow {
    const char* what;
    QPoint click, clickPhone;
    QPoint dragFrom, dragFromPhone, dragTo, dragToPhone;
};

// Runs a step that verifies, and ends the test case when it failed.
#define STEP(step)                          \
    do {                                    \
        step;                               \
        if (QTest::currentTestFailed()) {   \
            return;                         \
        }                                   \
    } while (false)

// A phone picture of 720 x 960 (and turned, 960 x 720) on the 1366 x 768 screen.
// Portrait: the content is 360 pixels across (the picture 360 x 480 and two bars), 80 pixels from
// the right edge, vertically centred; the margin surrounds it.
const Form kPortrait = {"portrait", QRect(906, 92, 400, 584), QRect(926, 112, 360, 544)};
// Maximised portrait: the full available height at the right edge; the picture 528 x 704, its
// width from the ratio; the margin only on the left, where the screen has room for it.
const Form kMaximised = {"maximised portrait", QRect(818, 0, 548, 768), QRect(838, 0, 528, 768)};
// Landscape: the picture 480 x 360 with the title bar above and the side bar to its right, 88
// pixels from the right edge.
const Form kLandscape = {"landscape", QRect(746, 168, 552, 432), QRect(766, 188, 512, 392)};
// Full screen: no bars and no margin; the picture 1024 x 768 in the middle.
const Form kFullScreen = {"full screen", QRect(0, 0, SCREEN_W, SCREEN_H), QRect(0, 0, SCREEN_W, SCREEN_H), false};

// The window's place on the screen as the X server has it.
Geometry WindowGeometry(const std::string& window)
{
    std::map<std::string, int> values;
    std::istringstream out(NevraTest::RunCommand("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
    std::string line;
    while (std::getline(out, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[eq + 1]))) {
            values[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
    }
    Geometry g;
    g.ok = values.count("X") && values.count("Y") && values.count("WIDTH") && values.count("HEIGHT");
    if (g.ok) {
        g.rect = QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
    }
    return g;
}

// The visible windows of a process, those with this title when one is given.
std::vector<std::string> VisibleWindows(pid_t pid, const std::string& title = "")
{
    const std::string named = title.empty() ? "" : " --all --name '^" + title + "$'";
    std::istringstream found(NevraTest::RunCommand("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                                   named + " 2>/dev/null"));
    std::vector<std::string> windows;
    std::string window;
    while (found >> window) {
        windows.push_back(window);
    }
    return windows;
}

// A file of random bytes.
bool RandomFile(const std::string& path, int size)
{
    int status = -1;
    NevraTest::RunCommand("head -c " + std::to_string(size) + " /dev/urandom > '" + path + "'", &status);
    return status == 0;
}

// The numbered clips: 60 frames of 720 x 960, a key frame every 10.
constexpr int NUMBERED_FRAMES = 60;
constexpr int NUMBERED_KEY_EVERY = 10;

// The number that a frame of a numbered clip carries, read off the picture as drawn.
int FrameNumber(const QImage& picture)
{
    return NevraTest::FrameNumber(picture.width(), picture.height(),
                                  [&](int x, int y) { return qGray(picture.pixel(x, y)); });
}

// A screenshot as packed RGB24, as ffmpeg writes frames.
MediaTest::Bytes Rgb(const QImage& shot)
{
    MediaTest::Bytes packed;
    packed.reserve(static_cast<size_t>(shot.width()) * shot.height() * 3);
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            QRgb p = shot.pixel(x, y);
            packed.push_back(static_cast<uint8_t>(qRed(p)));
            packed.push_back(static_cast<uint8_t>(qGreen(p)));
            packed.push_back(static_cast<uint8_t>(qBlue(p)));
        }
    }
    return packed;
}

// What the hotspot's build sets up on the machine, done on the suite's own link.
class Machine {
public:
    Machine() : mDaemon(mSystem) {}

    bool Start()
    {
        mSystem.InstallCard("phy-5g-old");
        // A station is on the hotspot from the start: the phone that the test plays.
        mSystem.Write("iw/station-pivora0", "Station 3c:28:6d:11:22:33 (on pivora0)\n\tinactive time:\t120 ms\n"
                                            "\tsignal:  \t-41 dBm\n\tauthorized:\tyes\n");
        mDaemon.OnCommand([this](const std::vector<std::string>& words) {
            if (words.size() == 3 && words[0] == "--setIP") {
                NevraTest::RunCommand("ip addr add " + words[2] + "/24 dev " + disctest::kPcIface);
                std::lock_guard<std::mutex> lock(mMutex);
                mAddress = words[2];
            }
        });
        return mDaemon.Start();
    }
    // The hotspot's address of the last build, empty before.
    std::string Address()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAddress;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAddress.clear();
    }
    std::vector<std::string> Refused() { return mDaemon.Refused(); }

private:
    FakeSystem mSystem;
    StandInDaemon mDaemon;
    std::mutex mMutex;
    std::string mAddress;
};

// What the last start of the program wrote in its log, for failure messages.
std::string LastRunLog()
{
    const std::string log = NevraTest::ReadFile(std::string(std::getenv("HOME")) + "/Tavlio/log/nevra.log");
    const size_t start = log.rfind("Application start");
    return start == std::string::npos ? log : log.substr(start);
}

std::string Around(const std::string& address, const char* last)
{
    return address.substr(0, address.rfind('.') + 1) + last;
}

}  // namespace

class CastE2eTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void PortraitTurnsAndMaximise();
    void LandscapeFilesFullScreenAndStop();
    void NewestFrameAfterBurst_data();
    void NewestFrameAfterBurst();

private:
    // An earlier run paired the phone and trusted it for good: the key it keeps.
    bool PairOnce();
    // Starts the program, reads its QR code off the screen and has the phone cast the clip to it.
    bool StartCast(const std::string& clip, const std::vector<std::string>& castArgs, bool traced);
    // The fields of the QR code the program shows, once it names the hotspot's address.
    bool ReadQrCode(const std::string& address);
    // Waits until the mirror window has the form's place and size.
    void WaitForWindow(const Form& form);
    // The next count inputs the phone reads.
    QStringList Inputs(int count);
    QImage Grab(const QRect& r);
    void Click(const QPoint& p) { X("mousemove --sync " + Xs(p) + " click 1"); }
    void Drag(const QPoint& from, const QPoint& to)
    {
        X("mousemove --sync " + Xs(from) + " mousedown 1 mousemove --sync " + Xs(to) + " mouseup 1");
    }
    // A pointer move over several steps, as a hand makes it (an X drag follows each of them).
    void MoveThrough(const QPoint& from, const QPoint& to)
    {
        constexpr int STEPS = 8;
        for (int i = 1; i <= STEPS; ++i) {
            X("mousemove --sync " + Xs(from + (to - from) * i / STEPS));
        }
    }
    void Wheel(const QPoint& p) { X("mousemove --sync " + Xs(p) + " click 4"); }
    // Keys go to the focused window: the mirror window is made active first, and asked again
    // until the window manager says it is, since a loaded desktop can lose an activation (and
    // xdotool drops the rest of a chain whose activation failed).
    void Key(const std::string& key)
    {
        const bool active = QTest::qWaitFor(
            [&] {
                X("windowactivate " + mWindow);
                std::string now = NevraTest::RunCommand("xdotool getactivewindow 2>/dev/null");
                now.erase(now.find_last_not_of(" \n") + 1);
                return now == mWindow;
            },
            NevraTest::Scaled(10000));
        if (!active) {
            qWarning("the mirror window did not become active for the key %s", key.c_str());
        }
        X("key " + key);
    }
    // Visible windows of the program with this title (any title when empty).
    std::vector<std::string> Windows(const std::string& title = "") { return VisibleWindows(ProgramPid(), title); }
    // The program's visible windows with their titles and places, for failure messages.
    std::string WindowList();
    // Whether the program shows a window of this size.
    bool Showing(const QSize& size);
    // The program's own pid (under strace, strace's child).
    pid_t ProgramPid();
    // The assistant's stop: SIGTERM, and the program ends with status 0 within its wait.
    void Stop();
    void CheckInput(const InputRow& row, const QPoint& labelAt);
    // The clip's frames as ffmpeg decodes them at each size, by clip and size.
    using FrameMap = std::map<std::tuple<std::string, int, int>, std::vector<MediaTest::Bytes>>;
    static FrameMap Frames(const std::string& clip, const std::vector<QSize>& sizes);
    // The picture shows a frame of the clip.
    void CheckFrame(const std::string& clip, const QRect& picture);
    // The file channel of the phone, paired with the QR code's PIN from the phone's namespace.
    std::unique_ptr<filetest::Phone> FilePhone(const std::vector<std::string>& args);
    // A file the user drags from the desktop and drops at a point of the picture.
    void DropFile(const QPoint& at);
    // A file the phone offers while the user holds the button on the picture at a point; the user
    // drags it out of the window and lets go there.
    void DragFileOut(const QPoint& from, const QPoint& to);
    // Neither a progress dialog nor a dragged file's picture is left on the screen.
    void WaitForTransferWindowsGone();

    std::unique_ptr<NevraTest::TempDir> mDir;
    std::unique_ptr<Machine> mMachine;
    std::string mTrustKey;
    std::string mPortraitClip;
    std::string mLandscapeClip;
    // Portrait, landscape and portrait again: the phone turned twice during one cast.
    std::string mTurningClip;
    // Frames that carry their number, without and with B-frames.
    std::string mNumberedClip;
    std::string mNumberedBClip;
    std::string mSaveFolder;
    FrameMap mFrames;
    std::unique_ptr<NevraTest::Child> mProgram;
    std::unique_ptr<disctest::SimPhone> mPhone;
    std::map<std::string, std::string> mQr;
    std::string mWindow;
    std::string mTrace;
};

void CastE2eTest::initTestCase()
{
    mDir = std::make_unique<NevraTest::TempDir>();
    mMachine = std::make_unique<Machine>();
    QVERIFY(mMachine->Start());
    // The clips, and the frames of each at the sizes the window shows them, are made while the
    // earlier run pairs the phone.
    mPortraitClip = *mDir / "portrait.h264";
    mLandscapeClip = *mDir / "landscape.h264";
    auto portrait = std::async(std::launch::async, [this] {
        MediaTest::MakeClip(mDir->Path(), "portrait", 720, 960, 10);
        return Frames(mPortraitClip, {QSize(360, 480), QSize(528, 704)});
    });
    auto landscape = std::async(std::launch::async, [this] {
        MediaTest::MakeClip(mDir->Path(), "landscape", 960, 720, 10);
        return Frames(mLandscapeClip, {QSize(480, 360), QSize(1024, 768)});
    });
    mNumberedClip = *mDir / "numbered.h264";
    mNumberedBClip = *mDir / "numbered-b.h264";
    auto numbered = std::async(std::launch::async, [this] {
        int plain = -1;
        int reordered = -1;
        const std::string script = "bash '" NEVRA_SOURCE_DIR "/tests/support/numberedclip.sh' ";
        const std::string rest = " 720 960 " + std::to_string(NUMBERED_FRAMES) + " 30 ";
        const std::string key = " " + std::to_string(NUMBERED_KEY_EVERY);
        NevraTest::RunCommand(script + "'" + mNumberedClip + "'" + rest + "0" + key, &plain);
        NevraTest::RunCommand(script + "'" + mNumberedBClip + "'" + rest + "2" + key, &reordered);
        return plain == 0 && reordered == 0;
    });
    QVERIFY(PairOnce());
    QVERIFY(numbered.get());
    mFrames = portrait.get();
    mFrames.merge(landscape.get());
    mTurningClip = *mDir / "turning.h264";
    int status = -1;
    NevraTest::RunCommand("cat '" + mPortraitClip + "' '" + mLandscapeClip + "' '" + mPortraitClip + "' > '" +
                              mTurningClip + "'",
                          &status);
    QCOMPARE(status, 0);
    // Files from the phone land in the folder that the settings name.
    mSaveFolder = *mDir / "received";
    QVERIFY(::mkdir(mSaveFolder.c_str(), 0700) == 0);
    const std::string conf = std::string(std::getenv("HOME")) + "/Tavlio/tavlio.conf";
    Nevra::Config::IniParser& ini = Nevra::Config::IniParser::GetInstance();
    ini.LoadIniFile(conf);
    ini.SetKeyValue(conf, "Pivora", "fileStorePath", mSaveFolder);
    QCOMPARE(ini.Save(conf), 0);
}

void CastE2eTest::cleanup()
{
    // A case that failed midway leaves its program running; under strace the program itself must
    // be ended, or it outlives the suite.
    if (mProgram && mProgram->Pid() > 0) {
        const pid_t program = ProgramPid();
        if (program > 0) {
            ::kill(program, SIGKILL);
        }
    }
    mPhone.reset();
    mProgram.reset();
}

void CastE2eTest::cleanupTestCase()
{
    mPhone.reset();
    mProgram.reset();
    if (mMachine) {
        const std::vector<std::string> refused = mMachine->Refused();
        QVERIFY2(refused.empty(), refused.empty() ? "" : refused.front().c_str());
    }
    mMachine.reset();
}

bool CastE2eTest::PairOnce()
{
    using namespace Nevra;
    NevraServer& server = SingletonNew<NevraServer>::GetInstance();
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    AuthentService* pairing = Singleton<AuthentService>::GetInstance();
    std::mutex mutex;
    std::string pin;
    pairing->mPinCodeCb = [&](std::string drawn) {
        std::lock_guard<std::mutex> lock(mutex);
        pin = drawn;
    };
    discovery.RegOnDeviceAuthentCb([](DeviceInfo& info) {
        info.trustType = 2;
        return 2;
    });
    disctest::ResetLink();
    if (server.Start() != 0) {
        return false;
    }
    const std::string address = mMachine->Address();
    bool paired = false;
    {
        disctest::SimPhone phone;
        if (!address.empty() && phone.Start(Around(address, "2"), Around(address, "255"), {"--pair"}) &&
            !phone.Next("handshake").isNull()) {
            std::string shown;
            {
                std::lock_guard<std::mutex> lock(mutex);
                shown = pin;
            }
            phone.Command("pin " + shown);
            Json::Value result = phone.Next("paired");
            mTrustKey = result["trust"].asString();
            paired = !mTrustKey.empty();
            if (!paired) {
                qWarning("%s", phone.Dump().c_str());
            }
        }
    }
    server.Stop();
    pairing->mPinCodeCb = nullptr;
    discovery.RegOnDeviceAuthentCb(nullptr);
    mMachine->Forget();
    return paired;
}

bool CastE2eTest::StartCast(const std::string& clip, const std::vector<std::string>& castArgs, bool traced)
{
    mPhone.reset();
    mProgram = std::make_unique<NevraTest::Child>();
    mTrace.clear();
    disctest::ResetLink();
    mMachine->Forget();
    NevraTest::Launch launch;
    // The daemon's pid, which the program checks every reply against: the stand-in lives here.
    const std::string daemon = std::to_string(::getpid());
    // Bluetooth sockets do not exist in a network namespace: the keyboard gets local ones.
    const std::string preload = "LD_PRELOAD=" FAKE_BLUETOOTH;
    launch.argv = {"PivoraCore", daemon};
    launch.file = PIVORA_BIN;
    if (traced) {
        // strace runs the program by a name on PATH, so that it gets the argv[0] it insists on.
        const std::string bin = mDir->Path() + "/bin";
        NevraTest::RunCommand("mkdir -p '" + bin + "' && ln -sf '" PIVORA_BIN "' '" + bin + "/PivoraCore'");
        mTrace = mDir->Path() + "/trace.txt";
        launch.argv = {"strace", "-f", "-q", "--seccomp-bpf", "-e", "trace=exit,exit_group,execve", "-e", "signal=none",
                       "-o", mTrace, "-E", preload, "PivoraCore", daemon};
        launch.file = "strace";
    }
    launch.ownEnv = true;
    for (char** e = environ; *e != nullptr; ++e) {
        if (traced && std::strncmp(*e, "PATH=", 5) == 0) {
            launch.env.push_back("PATH=" + mDir->Path() + "/bin:" + std::string(*e + 5));
        } else if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            // The preloaded library comes before the sanitizer's runtime. The leak check at exit
            // stops the world by tracing it, which a traced program cannot allow, and takes longer
            // than the stop itself; the program's leaks are checked by its own suite.
            launch.env.push_back(std::string(*e) + ":verify_asan_link_order=0:detect_leaks=0");
        } else {
            launch.env.push_back(*e);
        }
    }
    if (!traced) {
        launch.env.push_back(preload);
    }
    if (!mProgram->Start(launch)) {
        return false;
    }
    if (!disctest::WaitFor([this] { return !mMachine->Address().empty(); }, WAIT_MS)) {
        qWarning("no hotspot was built: %s", LastRunLog().c_str());
        return false;
    }
    const std::string address = mMachine->Address();
    if (!ReadQrCode(address)) {
        qWarning("no QR code names %s: %s", address.c_str(), LastRunLog().c_str());
        return false;
    }
    // Time enough for a case on a loaded machine: the phone's session and its cast's control
    // connection, which hears nothing from the sink while the picture stands still.
    std::vector<std::string> args = {"--pair", "--trust-key", mTrustKey, "--cast-clip", clip, "--timeout", "200",
                                     "--cast-arg=--timeout=200"};
    for (const std::string& a : castArgs) {
        args.push_back("--cast-arg=" + a);
    }
    mPhone = std::make_unique<disctest::SimPhone>();
    if (!mPhone->Start(Around(address, "2"), Around(address, "255"), args)) {
        return false;
    }
    Json::Value paired = mPhone->Next("paired");
    if (paired["mode"].asString() != "key" || mPhone->Next("consult")["result"].asInt() != 0) {
        qWarning("%s", mPhone->Dump().c_str());
        return false;
    }
    // The first frame sends HOME to the phone.
    Json::Value first = mPhone->Next("input");
    if (InputText(first) != "virtualkey 3") {
        qWarning("%s\n%s", mPhone->Dump().c_str(), LastRunLog().c_str());
        return false;
    }
    return true;
}

pid_t CastE2eTest::ProgramPid()
{
    if (mTrace.empty()) {
        return mProgram->Pid();
    }
    std::string children = NevraTest::RunCommand("cat /proc/" + std::to_string(mProgram->Pid()) + "/task/*/children");
    return children.empty() ? -1 : std::stoi(children);
}

void CastE2eTest::Stop()
{
    const pid_t program = ProgramPid();
    QVERIFY(program > 0);
    QElapsedTimer clock;
    clock.start();
    ::kill(program, SIGTERM);
    // The program must end by itself, with status 0. How long it takes is a figure, not an
    // assertion: the sanitizer build on a loaded machine runs the hotspot's teardown through the
    // fake tools several times slower than the assistant's 3000 ms allow a plain build.
    const int status = mProgram->Wait(STOP_WAIT_MS * 3);
    const qint64 took = clock.elapsed();
    qInfo("stop took %lld ms (the assistant waits %d ms)", took, STOP_WAIT_MS);
    if (status != 0) {
        qWarning("%s", LastRunLog().c_str());
    }
    QCOMPARE(status, 0);
}

bool CastE2eTest::ReadQrCode(const std::string& address)
{
    const std::string shot = *mDir / "screen.png";
    std::string text;
    const bool read = QTest::qWaitFor(
        [&] {
            if (!Grab(QRect(0, 0, SCREEN_W, SCREEN_H)).save(QString::fromStdString(shot))) {
                return false;
            }
            // One line a symbol: the hotspot's code among any others on the screen.
            // One thread for the image library below zbarimg, whose worker threads spin-wait.
            std::istringstream symbols(
                NevraTest::RunCommand("OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1 zbarimg --raw -q '" + shot + "' 2>/dev/null"));
            while (std::getline(symbols, text)) {
                if (text.rfind("WIFI:", 0) == 0 && text.find(";IP:" + address + ";") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        NevraTest::Scaled(WAIT_MS));
    if (!read) {
        return false;
    }
    // WIFI:T:WPA;S:<ssid>;P:<passphrase>;...;ControlPort:<port>;PinCode:<pin>;
    mQr.clear();
    std::istringstream fields(text.substr(text.find(':') + 1));
    std::string field;
    while (std::getline(fields, field, ';')) {
        const size_t colon = field.find(':');
        if (colon != std::string::npos) {
            mQr[field.substr(0, colon)] = field.substr(colon + 1);
        }
    }
    const std::string pin = mQr["PinCode"];
    return text.rfind("WIFI:T:WPA;S:", 0) == 0 && !mQr["P"].empty() && std::atoi(mQr["ControlPort"].c_str()) > 0 &&
           pin.size() == 6 && pin.find_first_not_of("0123456789") == std::string::npos;
}

std::string CastE2eTest::WindowList()
{
    std::string list;
    for (const std::string& window : Windows()) {
        const QRect r = WindowGeometry(window).rect;
        list += "\n" + window + " '" + NevraTest::RunCommand("xdotool getwindowname " + window + " 2>/dev/null") +
                "' " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                std::to_string(r.height());
    }
    return list;
}

bool CastE2eTest::Showing(const QSize& size)
{
    for (const std::string& window : Windows()) {
        if (WindowGeometry(window).rect.size() == size) {
            return true;
        }
    }
    return false;
}

void CastE2eTest::WaitForWindow(const Form& form)
{
    Geometry at;
    const bool found = QTest::qWaitFor(
        [&] {
            for (const std::string& window : Windows("Synqora")) {
                at = WindowGeometry(window);
                if (at.ok && at.rect == form.window) {
                    mWindow = window;
                    return true;
                }
            }
            return false;
        },
        NevraTest::Scaled(WAIT_MS));
    if (!found) {
        qWarning("%s", LastRunLog().c_str());
    }
    QVERIFY2(found, qPrintable(QString("%1: the window is at %2,%3 %4x%5")
                                   .arg(form.what)
                                   .arg(at.rect.x())
                                   .arg(at.rect.y())
                                   .arg(at.rect.width())
                                   .arg(at.rect.height())));
}

QStringList CastE2eTest::Inputs(int count)
{
    QStringList got;
    while (got.size() < count) {
        Json::Value v = mPhone->Next("input", NevraTest::Scaled(5000));
        if (v.isNull()) {
            break;
        }
        got << InputText(v);
    }
    return got;
}

QImage CastE2eTest::Grab(const QRect& r)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

void CastE2eTest::CheckInput(const InputRow& row, const QPoint& labelAt)
{
    auto text = [](const char* what, const QPoint& p) { return QString("%1 %2 %3").arg(what).arg(p.x()).arg(p.y()); };
    Click(labelAt + row.click);
    Drag(labelAt + row.dragFrom, labelAt + row.dragTo);
    Wheel(labelAt + row.click);
    Key("a");
    // Android's A is 29; the wheel turned away from the user is direction bit 7.
    const QStringList expected = {text("touch 0", row.clickPhone),    text("touch 1", row.clickPhone),
                                  text("touch 0", row.dragFromPhone), text("touch 2", row.dragToPhone),
                                  text("touch 1", row.dragToPhone),   text("wheel 128", row.clickPhone),
                                  "key 3 29 0",                       "key 4 29 0"};
    const QStringList got = Inputs(expected.size());
    if (got != expected) {
        qWarning("%s\n%s", mPhone->Dump().c_str(), LastRunLog().c_str());
    }
    QVERIFY2(got == expected, qPrintable(QString(row.what) + ": " + got.join(" | ")));
}

CastE2eTest::FrameMap CastE2eTest::Frames(const std::string& clip, const std::vector<QSize>& sizes)
{
    FrameMap frames;
    for (const QSize& size : sizes) {
        frames[{clip, size.width(), size.height()}] = MediaTest::ReferenceRgb(clip, size.width(), size.height());
    }
    return frames;
}

void CastE2eTest::CheckFrame(const std::string& clip, const QRect& picture)
{
    // While its screen stands still the phone plays the clip again and again: the window shows
    // one of its frames as ffmpeg decodes it at the picture's size.
    const auto found = mFrames.find({clip, picture.width(), picture.height()});
    QVERIFY(found != mFrames.end() && !found->second.empty());
    const std::vector<MediaTest::Bytes>& frames = found->second;
    double psnr = 0;
    const bool shown = QTest::qWaitFor(
        [&] {
            const MediaTest::Bytes shot = Rgb(Grab(picture));
            const MediaTest::Bytes& closest = frames[MediaTest::ClosestFrame(shot, frames)];
            psnr = shot.size() == closest.size() ? MediaTest::Psnr(shot, closest) : 0.0;
            return psnr >= 30;
        },
        NevraTest::Scaled(WAIT_MS));
    if (!shown) {
        qWarning("%s\n%s", mPhone->Dump().c_str(), LastRunLog().c_str());
    }
    QVERIFY2(psnr >= 30, qPrintable(QString("PSNR %1 dB").arg(psnr)));
}

// The input rows, each in its form's label coordinates and in the phone's pixels.
const InputRow kPortraitInput = {"portrait", {90, 120}, {180, 240}, {300, 400}, {600, 800},
                                              {200, 100}, {400, 200}};
// The picture 528 x 704: x = 720 * px / 528, y = py * 960 / 704.
const InputRow kMaximisedInput = {"maximised portrait", {264, 352}, {360, 480}, {132, 176},
                                               {180, 240}, {396, 528}, {540, 720}};
const InputRow kLandscapeInput = {"landscape", {240, 180}, {480, 360}, {100, 50}, {200, 100},
                                               {400, 300}, {800, 600}};
// The picture 1024 x 768 letterboxed in the 1366-pixel width: 171 pixels off on each side.
const InputRow kFullScreenInput = {"full screen", {683, 384}, {480, 360}, {427, 192}, {240, 180},
                                                {939, 576}, {720, 540}};

void CastE2eTest::PortraitTurnsAndMaximise()
{
    // The phone's screen stands still before its first turn, before it turns back and at the end,
    // until the test lets it go on.
    STEP(QVERIFY(StartCast(mTurningClip,
                           {kAccept, "--rotate-at=10:1", "--rotate-at=20:0", "--pause-at=10", "--pause-at=20",
                            "--pause-at=30"},
                           false)));
    STEP(WaitForWindow(kPortrait));
    STEP(CheckFrame(mPortraitClip, QRect(kPortrait.Label(), QSize(360, 480))));
    STEP(CheckInput(kPortraitInput, kPortrait.Label()));

    // Turned to landscape: a key frame of the new size, and the window takes the landscape form.
    mPhone->Command("resume");
    STEP(WaitForWindow(kLandscape));
    STEP(CheckFrame(mLandscapeClip, QRect(kLandscape.Label(), QSize(480, 360))));
    STEP(CheckInput(kLandscapeInput, kLandscape.Label()));

    // And back: the portrait form again, where it was.
    mPhone->Command("resume");
    STEP(WaitForWindow(kPortrait));
    STEP(CheckFrame(mPortraitClip, QRect(kPortrait.Label(), QSize(360, 480))));
    STEP(CheckInput(kPortraitInput, kPortrait.Label()));

    // Maximised: the whole available height at the right edge of the screen.
    Click(kPortrait.Maximise());
    STEP(WaitForWindow(kMaximised));
    // The program has laid the window out anew once it draws the picture at the new size.
    STEP(CheckFrame(mPortraitClip, QRect(kMaximised.Label(), QSize(528, 704))));
    STEP(CheckInput(kMaximisedInput, kMaximised.Label()));
    Stop();
}

std::unique_ptr<filetest::Phone> CastE2eTest::FilePhone(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--host", mQr["IP"], "--timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<filetest::Phone>(std::atoi(mQr["ControlPort"].c_str()), mQr["PinCode"], all,
                                             std::vector<std::string>{"nsenter", "-t",
                                                                      std::to_string(mPhone->Pid()), "-n"});
}

void CastE2eTest::DropFile(const QPoint& at)
{
    const std::string file = *mDir / "report.pdf";
    const std::string inbox = *mDir / "inbox";
    QVERIFY(RandomFile(file, 200000));
    QVERIFY(::mkdir(inbox.c_str(), 0700) == 0);
    // The file's icon on the desktop, which starts an X drag when pressed; the phone's file
    // channel pairs meanwhile.
    NevraTest::Child source;
    NevraTest::Launch launch;
    launch.argv = {DRAG_SOURCE, file};
    QVERIFY(source.Start(launch));
    std::unique_ptr<filetest::Phone> phone = FilePhone({"--direction", "from-pc", "--save", inbox});
    QVERIFY2(!phone->Event("paired").isNull(), "the phone's control channel did not pair");
    Geometry icon;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<std::string> windows = VisibleWindows(source.Pid());
            return !windows.empty() && (icon = WindowGeometry(windows.front())).ok;
        },
        NevraTest::Scaled(WAIT_MS)));
    const QPoint from = icon.rect.center();
    X("mousemove --sync " + Xs(from) + " mousedown 1");
    MoveThrough(from, at);
    // The window takes the drag: the icon's program hears that the drop would copy. Until then
    // the pointer nudges on, each move a new position for the window to answer.
    std::string line;
    int nudge = 0;
    while (line != "action copy" && nudge < 100) {
        if (!source.ReadLine(line, 100)) {
            X("mousemove --sync " + Xs(at + QPoint(++nudge % 2, 0)));
        }
    }
    X("mouseup 1");
    QVERIFY2(line == "action copy", "the window did not take the drag");
    const Json::Value got = phone->Event("received");
    QVERIFY2(got["ok"].asBool(), Json::FastWriter().write(got).c_str());
    QCOMPARE(filetest::Sha256sum(got["path"].asString()), filetest::Sha256sum(file));
    // The progress dialog closes once the phone has given its verdict.
    WaitForTransferWindowsGone();
}

void CastE2eTest::DragFileOut(const QPoint& from, const QPoint& to)
{
    const std::string file = *mDir / "photo.jpg";
    QVERIFY(RandomFile(file, 300000));
    // The user holds the button on the phone's picture; the phone offers the file under it.
    X("mousemove --sync " + Xs(from) + " mousedown 1");
    std::unique_ptr<filetest::Phone> phone = FilePhone({"--direction", "to-pc", "--file", file});
    QVERIFY2(!phone->Event("offered").isNull(), "the phone offered no file");
    // The dragged file's picture follows the pointer once the window has taken the offer.
    int nudge = 0;
    const bool dragging = QTest::qWaitFor(
        [&] {
            X("mousemove --sync " + Xs(from + QPoint(++nudge % 2, 0)));
            return Showing(DRAG_IMAGE);
        },
        NevraTest::Scaled(WAIT_MS));
    if (!dragging) {
        X("mouseup 1");
    }
    QVERIFY2(dragging, "no drag out of the phone's picture");
    MoveThrough(from, to);
    X("mouseup 1");
    const Json::Value closing = phone->Event("closing");
    QCOMPARE(closing["oper"].asString(), std::string("FileTransferFinish"));
    const std::string landed = mSaveFolder + "/photo.jpg";
    QCOMPARE(filetest::Sha256sum(landed), filetest::Sha256sum(file));
    // What the phone read meanwhile ends with the touch's release.
    QStringList touches;
    while (touches.isEmpty() || !touches.last().startsWith("touch 1 ")) {
        const QStringList next = Inputs(1);
        QVERIFY2(!next.isEmpty(), qPrintable(touches.join(" | ")));
        touches << next;
    }
    WaitForTransferWindowsGone();
}

void CastE2eTest::WaitForTransferWindowsGone()
{
    const bool closed = QTest::qWaitFor([&] { return !Showing(PROGRESS) && !Showing(DRAG_IMAGE); },
        NevraTest::Scaled(WAIT_MS));
    QVERIFY2(closed, closed ? "" : (WindowList() + "\n" + LastRunLog()).c_str());
}

void CastE2eTest::LandscapeFilesFullScreenAndStop()
{
    STEP(QVERIFY(StartCast(mLandscapeClip, {kAccept, "--rotate-at=0:1", "--pause-at=10"}, true)));
    STEP(WaitForWindow(kLandscape));
    STEP(CheckFrame(mLandscapeClip, QRect(kLandscape.Label(), QSize(480, 360))));
    STEP(CheckInput(kLandscapeInput, kLandscape.Label()));

    // Files both ways: dropped on the picture, and dragged out of it to the desktop below.
    STEP(DropFile(kLandscape.Label() + QPoint(240, 180)));
    STEP(DragFileOut(kLandscape.Label() + QPoint(100, 320), QPoint(200, 700)));

    // Full screen: the picture 1024 x 768 in the middle of the 1366-pixel screen.
    Click(kLandscape.Maximise());
    STEP(WaitForWindow(kFullScreen));
    STEP(CheckFrame(mLandscapeClip, QRect(171, 0, 1024, 768)));
    STEP(CheckInput(kFullScreenInput, kFullScreen.Label()));

    const pid_t program = ProgramPid();
    // The names of the program's threads until it is gone, to name one that the exit takes down.
    const std::string names = *mDir / "threads.txt";
    NevraTest::RunCommand("(p=" + std::to_string(program) + "; while [ -d /proc/$p ]; do for t in /proc/$p/task/*; do "
                          "echo \"${t##*/} $(cat $t/comm 2>/dev/null)\"; done; done | sort -u > '" + names +
                          "') >/dev/null 2>&1 &");
    Stop();
    if (QTest::currentTestFailed()) {
        return;
    }
    // Every thread ended by itself before the process did: none was taken down by the exit.
    std::set<std::string> ended;
    std::set<std::string> exited;
    std::istringstream trace(NevraTest::ReadFile(mTrace));
    std::string line;
    while (std::getline(trace, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.find(" exit(") != std::string::npos || line.find(" exit_group(") != std::string::npos) {
            ended.insert(pid);
        } else if (line.find(" +++ ") != std::string::npos) {
            exited.insert(pid);
        }
    }
    QVERIFY(exited.count(std::to_string(program)) == 1);
    // The cast ran on threads of its own (decoder, sink, servers): the trace saw them end.
    QVERIFY2(exited.size() > 5, qPrintable(QString::number(exited.size())));
    // The names each task bore while the program stopped.
    std::map<std::string, std::vector<std::string>> namesOf;
    {
        std::istringstream seen(NevraTest::ReadFile(names));
        while (std::getline(seen, line)) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) {
                namesOf[line.substr(0, blank)].push_back(line.substr(blank + 1));
            }
        }
    }
    for (const std::string& pid : exited) {
        if (ended.count(pid) == 1) {
            continue;
        }
        // Qt 5 starts its own threads (the bus connection's, the X event reader) detached, and its
        // wait for them returns before they are gone: one can still be ending when the process
        // does. The same goes for the threads of Qt's global pool ("Thread (pooled)"): Qt 5.15
        // splits a smooth image scaling over them (the QR code's logo is scaled so), and the
        // application's end waits for them in the same way. The program starts no QThread and no
        // pool of its own; its threads keep the program's name.
        const std::vector<std::string>& its = namesOf[pid];
        if (std::any_of(its.begin(), its.end(), [](const std::string& n) {
                return n.rfind('Q', 0) == 0 || n == "Thread (pooled)";
            })) {
            continue;
        }
        // What that task last did tells which thread or child it was (a child shows its execve).
        std::deque<std::string> last;
        std::istringstream again(NevraTest::ReadFile(mTrace));
        while (std::getline(again, line)) {
            if (line.compare(0, pid.size() + 1, pid + " ") == 0) {
                last.push_back(line);
                if (last.size() > 8) {
                    last.pop_front();
                }
            }
        }
        std::string told = "task " + pid + " was ended by the exit:";
        for (const std::string& name : its) {
            told += " thread \"" + name + "\"";
        }
        for (const std::string& l : last) {
            told += "\n  " + l;
        }
        QFAIL(told.c_str());
    }
}

void CastE2eTest::NewestFrameAfterBurst_data()
{
    QTest::addColumn<bool>("bFrames");
    QTest::newRow("without B-frames") << false;
    QTest::newRow("with B-frames") << true;
}

void CastE2eTest::NewestFrameAfterBurst()
{
    QFETCH(bool, bFrames);
    // The phone plays its first ten frames again and again while the window takes its form;
    // then it sends the rest at once, and nothing more: its screen stands still at the last frame.
    STEP(QVERIFY(StartCast(bFrames ? mNumberedBClip : mNumberedClip,
                           {"--pause-at=" + std::to_string(NUMBERED_KEY_EVERY),
                            "--burst-from=" + std::to_string(NUMBERED_KEY_EVERY),
                            "--silent-at=" + std::to_string(NUMBERED_FRAMES)},
                           false)));
    STEP(WaitForWindow(kPortrait));
    const QRect picture(kPortrait.Label(), QSize(360, 480));
    int shown = -1;
    const bool playing = QTest::qWaitFor(
        [&] {
            shown = FrameNumber(Grab(picture));
            return shown >= 0 && shown < NUMBERED_KEY_EVERY;
        },
        NevraTest::Scaled(WAIT_MS));
    STEP(QVERIFY2(playing, qPrintable(QString("before the burst the picture reads %1").arg(shown))));

    mPhone->Command("resume");
    const bool newest = QTest::qWaitFor(
        [&] {
            shown = FrameNumber(Grab(picture));
            return shown == NUMBERED_FRAMES - 1;
        },
        NevraTest::Scaled(WAIT_MS));
    if (!newest) {
        qWarning("%s\n%s", mPhone->Dump().c_str(), LastRunLog().c_str());
    }
    STEP(QVERIFY2(newest, qPrintable(QString("the picture reads %1 after the burst, the last frame is %2")
                                         .arg(shown)
                                         .arg(NUMBERED_FRAMES - 1))));
    Stop();
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<SingleApplication, CastE2eTest>(argc, argv, SCREEN_W, SCREEN_H, true);
}

#include "e2e_test.moc"
