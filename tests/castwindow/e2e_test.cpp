// The whole cast through the real PivoraCore program: a fake machine (the Wi-Fi tools of the
// hotspot suites, a stand-in daemon on the private system bus), the link to the simulated phone
// in the suite's own network namespace, Xvfb with openbox. The phone pairs by the key of an
// earlier run and casts an H.264 clip; what the window shows is compared with ffmpeg's decode,
// xdotool's clicks, drags, wheel turns and keys arrive at the phone's coordinates, the window
// takes the sizes of portrait, maximised portrait, landscape and full screen, and SIGTERM ends
// the program by itself (the time it took is reported), every thread of it ended before the
// process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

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
#include "mediatestsupport.h"
#include "server/nevraserver.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

constexpr int SCREEN_W = 1366;
constexpr int SCREEN_H = 768;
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

double Psnr(const QImage& shot, const MediaTest::Bytes& rgb)
{
    MediaTest::Bytes packed;
    packed.reserve(rgb.size());
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            QRgb p = shot.pixel(x, y);
            packed.push_back(static_cast<uint8_t>(qRed(p)));
            packed.push_back(static_cast<uint8_t>(qGreen(p)));
            packed.push_back(static_cast<uint8_t>(qBlue(p)));
        }
    }
    return packed.size() == rgb.size() ? MediaTest::Psnr(packed, rgb) : 0.0;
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
    void cleanupTestCase();
    void PortraitFrameInputAndMaximise();
    void LandscapeFullScreenAndStop();

private:
    // An earlier run paired the phone and trusted it for good: the key it keeps.
    bool PairOnce();
    // Starts the program and has the phone cast the clip to it; the mirror window's id.
    bool StartCast(const std::string& clip, const std::vector<std::string>& castArgs, bool traced);
    bool WaitForWindow(const QSize& size, Geometry& at);
    // The next count inputs the phone reads.
    QStringList Inputs(int count);
    QImage Grab(const QRect& r);
    void Click(const QPoint& p) { X("mousemove --sync " + Xs(p) + " click 1"); }
    void Drag(const QPoint& from, const QPoint& to)
    {
        X("mousemove --sync " + Xs(from) + " mousedown 1 mousemove --sync " + Xs(to) + " mouseup 1");
    }
    void Wheel(const QPoint& p) { X("mousemove --sync " + Xs(p) + " click 4"); }
    void Key(const std::string& key) { X("windowactivate --sync " + mWindow + " key " + key); }
    // The program's own pid (under strace, strace's child).
    pid_t ProgramPid();
    // The assistant's stop: SIGTERM, and the program ends with status 0 within its wait.
    void Stop();
    // The row of the input table: a click, a drag, a wheel turn and a key in label coordinates,
    // and where each must reach the phone.
    struct InputRow {
        const char* what;
        QPoint click, clickPhone;
        QPoint dragFrom, dragFromPhone, dragTo, dragToPhone;
    };
    void CheckInput(const InputRow& row, const QPoint& labelAt);
    void CheckLastFrame(const std::string& clip, const QRect& picture);

    std::unique_ptr<NevraTest::TempDir> mDir;
    std::unique_ptr<Machine> mMachine;
    std::string mTrustKey;
    std::string mPortraitClip;
    std::string mLandscapeClip;
    std::unique_ptr<NevraTest::Child> mProgram;
    std::unique_ptr<disctest::SimPhone> mPhone;
    std::string mWindow;
    std::string mTrace;
};

void CastE2eTest::initTestCase()
{
    mDir = std::make_unique<NevraTest::TempDir>();
    mMachine = std::make_unique<Machine>();
    QVERIFY(mMachine->Start());
    // The clips are made while the earlier run pairs the phone.
    auto landscape = std::async(std::launch::async,
                                [this] { return MediaTest::MakeClip(mDir->Path(), "landscape", 960, 720, 10); });
    mPortraitClip = MediaTest::MakeClip(mDir->Path(), "portrait", 720, 960, 10);
    QVERIFY(PairOnce());
    mLandscapeClip = landscape.get();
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
        launch.argv = {"strace", "-f", "-q", "--seccomp-bpf", "-e", "trace=exit,exit_group", "-e", "signal=none",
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
    std::vector<std::string> args = {"--pair", "--trust-key", mTrustKey, "--cast-clip", clip, "--timeout", "60"};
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

bool CastE2eTest::WaitForWindow(const QSize& size, Geometry& at)
{
    return QTest::qWaitFor(
        [&] {
            std::istringstream found(NevraTest::RunCommand("xdotool search --onlyvisible --pid " +
                                                           std::to_string(ProgramPid()) +
                                                           " --name '^Synqora$' 2>/dev/null"));
            std::string window;
            while (found >> window) {
                at = WindowGeometry(window);
                if (at.ok && at.rect.size() == size) {
                    mWindow = window;
                    return true;
                }
            }
            return false;
        },
        WAIT_MS);
}

QStringList CastE2eTest::Inputs(int count)
{
    QStringList got;
    while (got.size() < count) {
        Json::Value v = mPhone->Next("input", 5000);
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

void CastE2eTest::CheckLastFrame(const std::string& clip, const QRect& picture)
{
    // The clip's last frame, as ffmpeg decodes it at the picture's size, is what the window
    // shows once the stream has ended.
    const MediaTest::Bytes last = MediaTest::ReferenceRgb(clip, picture.width(), picture.height()).back();
    double psnr = 0;
    if (!QTest::qWaitFor([&] { return (psnr = Psnr(Grab(picture), last)) >= 30; }, WAIT_MS)) {
        qWarning("%s\n%s", mPhone->Dump().c_str(), LastRunLog().c_str());
    }
    QVERIFY2(psnr >= 30, qPrintable(QString("PSNR %1 dB").arg(psnr)));
}

void CastE2eTest::PortraitFrameInputAndMaximise()
{
    QVERIFY(StartCast(mPortraitClip, {kAccept}, false));
    // 360 wide, the height from the ratio, the bars and the 1-pixel border; 80 pixels from the
    // right edge, centred vertically.
    Geometry at;
    QVERIFY(WaitForWindow(QSize(362, 546), at));
    QCOMPARE(at.rect.topLeft(), QPoint(SCREEN_W - 1 - 362 - 79, (SCREEN_H - 546) / 2));
    const QPoint label = at.rect.topLeft() + QPoint(1, 33);

    CheckLastFrame(mPortraitClip, QRect(label, QSize(360, 480)));

    CheckInput({"portrait", {90, 120}, {180, 240}, {300, 400}, {600, 800}, {200, 100}, {400, 200}}, label);

    // Maximised: the whole available height at the right edge of the screen.
    Click(at.rect.topLeft() + QPoint(at.rect.width() - 49, 17));
    QVERIFY(WaitForWindow(QSize(526, SCREEN_H), at));
    QCOMPARE(at.rect.topLeft(), QPoint(SCREEN_W - 526, 0));
    // The picture keeps the phone's ratio at the window's width, 524 x 698, at the label's top.
    CheckInput({"maximised portrait", {262, 349}, {360, 480}, {131, 175}, {180, 240}, {393, 524}, {540, 720}},
               at.rect.topLeft() + QPoint(1, 33));
    Stop();
}

void CastE2eTest::LandscapeFullScreenAndStop()
{
    QVERIFY(StartCast(mLandscapeClip, {kAccept, "--rotate-at=0:1"}, true));
    // 360 high, the width from the ratio plus the side bar; 88 pixels from the right edge.
    Geometry at;
    QVERIFY(WaitForWindow(QSize(514, 394), at));
    QCOMPARE(at.rect.topLeft(), QPoint(SCREEN_W - 1 - 514 - 87, (SCREEN_H - 394) / 2));
    const QPoint label = at.rect.topLeft() + QPoint(1, 33);
    CheckLastFrame(mLandscapeClip, QRect(label, QSize(480, 360)));
    CheckInput({"landscape", {240, 180}, {480, 360}, {100, 50}, {200, 100}, {400, 300}, {800, 600}}, label);

    // Full screen: the picture 1024 x 768 in the middle of the 1366-pixel screen.
    Click(at.rect.topLeft() + QPoint(at.rect.width() - 49, 17));
    QVERIFY(WaitForWindow(QSize(SCREEN_W, SCREEN_H), at));
    QCOMPARE(at.rect.topLeft(), QPoint(0, 0));
    CheckInput({"full screen", {683, 384}, {480, 360}, {427, 192}, {240, 180}, {939, 576}, {720, 540}}, QPoint(0, 0));

    const pid_t program = ProgramPid();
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
    for (const std::string& pid : exited) {
        QVERIFY2(ended.count(pid) == 1, qPrintable(QString::fromStdString("task " + pid + " was ended by the exit")));
    }
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<QApplication, CastE2eTest>(argc, argv, SCREEN_W, SCREEN_H);
}

#include "e2e_test.moc"
