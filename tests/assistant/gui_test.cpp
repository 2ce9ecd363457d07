// The assistant program itself, as a user meets it: the real program under Xvfb with a small
// window manager, driven by xdotool, its windows compared with golden screenshots of our own.
// The daemon is a stand-in on a private system bus; the cast launcher is a stub installed at its
// real path inside a private mount namespace.
//
// Regenerate the golden images (after a deliberate change of the windows' look) with:
//   TAVLIO_UPDATE_GOLDEN=1 ctest --test-dir build-test -R tavlio_gui_test
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QtTest>

#include "childprocess.h"
#include "golden.h"
#include "installtree.h"
#include "privatedisplay.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

const int SCREEN_W = 1280;
const int SCREEN_H = 800;
// The visible card of the two big windows, without the shadow margin.
const QSize MAIN_PANEL(896, 504);
const QSize SMALL_PANEL(300, 168);
// Buttons of the small boxes: the single one, and the right one of two.
const QPoint SINGLE_BUTTON(150, 132);
const QPoint RIGHT_BUTTON(199, 132);

std::string g_display;
NevraTest::PrivateDisplay* g_privateDisplay = nullptr;
bool g_installTree = false;
std::string g_installWhy;

std::string X(const std::string& command, int* status = nullptr)
{
    return NevraTest::RunCommand("DISPLAY=" + g_display + " " + command + " 2>/dev/null", status);
}

struct Window {
    unsigned long id = 0;
    QRect geometry;
    // The panel inside the transparent shadow margin.
    QRect Panel(const QSize& size) const
    {
        return QRect(geometry.topLeft() + QPoint((geometry.width() - size.width()) / 2,
                                                 (geometry.height() - size.height()) / 2), size);
    }
};

QRect Geometry(unsigned long id)
{
    std::istringstream out(X("xdotool getwindowgeometry --shell " + std::to_string(id)));
    std::string line;
    int x = 0, y = 0, w = 0, h = 0;
    while (std::getline(out, line)) {
        if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
        if (line.rfind("WIDTH=", 0) == 0) w = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) h = std::atoi(line.c_str() + 7);
    }
    return QRect(x, y, w, h);
}

// A visible window of the process whose card has the given size.
bool FindWindow(pid_t pid, const QSize& panel, Window& found, int timeoutMs = 30000)
{
    return QTest::qWaitFor([&] {
        std::istringstream ids(X("xdotool search --onlyvisible --pid " + std::to_string(pid)));
        unsigned long id = 0;
        while (ids >> id) {
            QRect g = Geometry(id);
            if (g.width() >= panel.width() && g.height() >= panel.height() &&
                g.width() <= panel.width() + 42 && g.height() <= panel.height() + 42) {
                found = {id, g};
                return true;
            }
        }
        return false;
    }, NevraTest::Scaled(timeoutMs));
}

bool IsViewable(unsigned long id)
{
    return X("xwininfo -id " + std::to_string(id)).find("IsViewable") != std::string::npos;
}

void Click(const QPoint& p)
{
    X("xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
}

QImage Grab(const QRect& r)
{
    QTest::qWait(100);  // let the program finish painting
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage()
        .convertToFormat(QImage::Format_RGB32);
}

constexpr double TOLERANCE = 0.01;

NevraTest::GoldenImages& Goldens()
{
    static NevraTest::GoldenImages goldens(NEVRA_SOURCE_DIR "/tests/assistant/golden", "TAVLIO_UPDATE_GOLDEN",
                                           TOLERANCE);
    return goldens;
}

bool LooksLike(const char* name, const QImage& shot)
{
    return Goldens().LooksLike(name, shot);
}

// Waits until the area shows the golden image (the program reacts asynchronously).
bool BecomesLike(const char* name, const QRect& r, int timeoutMs = 20000)
{
    if (Goldens().Updating()) {
        QTest::qWait(1500);  // the state a check waits for has come by then
        return LooksLike(name, Grab(r));
    }
    QImage golden = Goldens().Golden(name);
    if (QTest::qWaitFor([&] { return NevraTest::ImageDifference(golden, Grab(r)) <= TOLERANCE; },
        NevraTest::Scaled(timeoutMs))) {
        return true;
    }
    return LooksLike(name, Grab(r));
}

// The same for one area of the panel, where a change is too small to tell in the whole.
bool AreaBecomesLike(const char* name, const QRect& panel, const QRect& area)
{
    if (!BecomesLike(name, panel)) {
        return false;
    }
    const QImage golden = Goldens().Golden(name).copy(area);
    const QRect shown = area.translated(panel.topLeft());
    return QTest::qWaitFor([&] { return NevraTest::ImageDifference(golden, Grab(shown)) <= TOLERANCE; },
                           NevraTest::Scaled(20000));
}

// The window in its shadow form, as the compositor shows it: just inside each corner of the card
// the grey root shows, darkened by the shadow, and not the card.
bool CardCornersRounded(const Window& window, const QSize& card)
{
    const QImage shot = Grab(window.geometry);
    const QRect r = window.Panel(card).translated(-window.geometry.topLeft());
    for (const QPoint& p : {r.topLeft() + QPoint(2, 2), r.topRight() + QPoint(-2, 2), r.bottomLeft() + QPoint(2, -2),
                            r.bottomRight() + QPoint(-2, -2)}) {
        if (qGray(shot.pixel(p)) > 160) {
            qWarning("the card is not rounded at %d,%d", p.x(), p.y());
            return false;
        }
    }
    return true;
}

} // namespace

class GuiTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void FirstRunAgreementLeft();
    void NoHomeFolder();
    void CommandLineRefusalIsTold();
    void DaemonEndIsToldAndReaped();
    void UnreachableDaemonIsTold();
    void AgreementAcceptedOpensMainWindow();
    void SecondStartRaisesFirst();
    void StartLockGoesOnceTheWindowShows();
    void MenuSettingsAndAbout();
    void MenuClosedAwayFromButton();
    void ShadowFormsUnderCompositor();
    void DragByTopStrip();
    void ClearTrustedDevices();
    void ClearTrustedDevicesFailure();
    void MissingLauncherWarns();
    void StartAndStopCasting();
    void CastingWaitsForTheSuiteThatEnds();
    void NoCastingOnceTheDaemonGaveUp();
    void ExitWhileCasting();
    void SmallScreenKeepsCloseButtonOnScreen();

private:
    void StartDaemon();
    void StartTavlio();
    void AcceptAgreementInConfig();
    void InstallCastStub();
    std::string TrustTwoPhones(const std::vector<std::string>& entries);
    QRect ConfirmClearing(const Window& main);
    std::string ErrorsPath() const { return mHome->Path() + "/tavlio-errors.txt"; }
    void CheckCleanEnd();
    bool DaemonLine(std::string& line);
    void WithoutBus(NevraTest::Launch& launch);
    std::string ConfigText() const { return NevraTest::ReadFile(mHome->Path() + "/Tavlio//tavlio.conf"); }
    Window Main();
    // The main window's top-bar menu, and one of its entries.
    void OpenMenu(const Window& main);
    void OpenMenuEntry(const Window& main, int row);
    // The menu button, once its pop-up has closed with the pointer elsewhere, paints as it did
    // before anything was pointed at (as in the main window's golden image).
    void CheckMenuButtonNormal(const QRect& panel);
    // Presses exit and confirms; the program and the daemon stand-in both end with 0. With
    // shadows the confirmation is compared whole, with its margin.
    void ExitThroughConfirmation(const Window& main, bool shadow = false, bool standInTold = true);

    std::unique_ptr<NevraTest::TempDir> mHome;
    NevraTest::Child mDaemon;
    NevraTest::Child mTavlio;
    std::string mDaemonPid;
    unsigned long mConfirmId = 0;
};

void GuiTest::init()
{
    mHome = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", mHome->Path().c_str(), 1);
    StartDaemon();
}

void GuiTest::cleanup()
{
    mTavlio.Wait(5000);
    mDaemon.Wait(5000);
    g_privateDisplay->StopCompositor();
    mHome.reset();
}

void GuiTest::StartDaemon()
{
    NevraTest::Launch launch;
    launch.argv = {BUS_SERVICE};
    QVERIFY(mDaemon.Start(launch));
    std::string line;
    QVERIFY(mDaemon.ReadLine(line, 10000));
    QCOMPARE(line, std::string("ready"));
    mDaemonPid = std::to_string(mDaemon.Pid());
}

void GuiTest::StartTavlio()
{
    // Started by its bare name, as the launcher does; what it says on its error output is kept.
    NevraTest::Launch launch;
    launch.argv = {"/bin/bash", "-c", "exec -a Tavlio \"$0\" \"$1\" 2>>\"$2\"", TAVLIO_BIN, mDaemonPid, ErrorsPath()};
    QVERIFY(mTavlio.Start(launch));
}

void GuiTest::CheckCleanEnd()
{
    // Qt complains when one of its objects outlives the application object or is used from a
    // thread that does not own it.
    std::string errors = NevraTest::ReadFile(ErrorsPath());
    for (const char* sign : {"QObject", "QSocketNotifier", "QTimer", "Timers cannot", "QProcess", "runtime error"}) {
        QVERIFY2(errors.find(sign) == std::string::npos, errors.c_str());
    }
    // Its daemon served it to the end: nothing was said about it.
    std::string line;
    QVERIFY2(!DaemonLine(line), line.c_str());
    // The daemon ends on the exit command without a reply, as it should: no error in the log.
    const std::string log = NevraTest::ReadFile(mHome->Path() + "/Tavlio/log/tavlio.log");
    QVERIFY2(log.find("Failed to call method") == std::string::npos, log.c_str());
}

void GuiTest::AcceptAgreementInConfig()
{
    ::mkdir((mHome->Path() + "/Tavlio").c_str(), 0700);
    QVERIFY(NevraTest::WriteFile(mHome->Path() + "/Tavlio//tavlio.conf",
                                 "[Pivora]\ndevicename=Study-PC\nfileStorePath=/srv/received\n"
                                 "[TavlioServer]\nstatement=true\ntrustNum=0\n", 0600));
}

Window GuiTest::Main()
{
    Window main;
    if (!FindWindow(mTavlio.Pid(), MAIN_PANEL, main)) {
        qWarning("the main window did not show");
    }
    return main;
}

void GuiTest::OpenMenu(const Window& main)
{
    QRect panel = main.Panel(MAIN_PANEL);
    Click(panel.topLeft() + QPoint(168 + 560 + 28, 22));  // the menu button
    // The pop-up's entries are 36 pixels high, right-aligned under the button: open once a
    // window of the program other than the main one shows there.
    const QPoint entry = panel.topLeft() + QPoint(168 + 616 - 48, 44 + 18);
    QVERIFY(QTest::qWaitFor([&] {
        std::istringstream ids(X("xdotool search --onlyvisible --pid " + std::to_string(mTavlio.Pid())));
        unsigned long id = 0;
        while (ids >> id) {
            if (id != main.id && Geometry(id).contains(entry)) {
                return true;
            }
        }
        return false;
    }, NevraTest::Scaled(10000)));
}

void GuiTest::OpenMenuEntry(const Window& main, int row)
{
    OpenMenu(main);
    if (QTest::currentTestFailed()) {
        return;
    }
    Click(main.Panel(MAIN_PANEL).topLeft() + QPoint(168 + 616 - 48, 44 + 18 + 36 * row));
}

void GuiTest::CheckMenuButtonNormal(const QRect& panel)
{
    // Its hover face differs from the normal one by less than the golden images' slack: compared
    // pixel for pixel.
    const QRect button(168 + 560, 0, 56, 44);
    const QImage normal = Goldens().Golden("main").copy(button);
    QTRY_VERIFY_WITH_TIMEOUT(Grab(button.translated(panel.topLeft())) == normal, NevraTest::Scaled(5000));
}

void GuiTest::ExitThroughConfirmation(const Window& main, bool shadow, bool standInTold)
{
    QRect panel = main.Panel(MAIN_PANEL);
    Click(panel.topLeft() + QPoint(168 + 672 + 28, 22));
    Window confirm;
    QVERIFY(FindWindow(mTavlio.Pid(), SMALL_PANEL, confirm));
    QRect card = confirm.Panel(SMALL_PANEL);
    QVERIFY(BecomesLike(shadow ? "exit-shadow" : "exit", shadow ? confirm.geometry : card));
    Click(card.topLeft() + QPoint(158 + 41, 120 + 12));  // 退出
    QCOMPARE(mTavlio.Wait(15000), 0);
    if (standInTold) {
        QCOMPARE(mDaemon.Wait(5000), 0);  // it was told "tavliod --exit"
    }
    CheckCleanEnd();
}

void GuiTest::FirstRunAgreementLeft()
{
    StartTavlio();
    Window agreement;
    QVERIFY(FindWindow(mTavlio.Pid(), MAIN_PANEL, agreement));
    QRect card = agreement.Panel(MAIN_PANEL);
    QVERIFY(BecomesLike("agreement", card));
    // Start does nothing until the terms are ticked.
    Click(card.topLeft() + QPoint(392 + 56, 440 + 16));
    QTest::qWait(300);
    QVERIFY(IsViewable(agreement.id));
    Click(card.topLeft() + QPoint(168 + 672 + 28, 22));  // close
    QCOMPARE(mTavlio.Wait(15000), 0);
    QCOMPARE(mDaemon.Wait(5000), 0);
    QVERIFY(ConfigText().find("statement") == std::string::npos);
    CheckCleanEnd();
}

void GuiTest::NoHomeFolder()
{
    std::string missing = mHome->Path() + "/gone";
    ::setenv("HOME", missing.c_str(), 1);
    NevraTest::Launch launch;
    launch.argv = {"/bin/bash", "-c", "exec -a Tavlio \"$0\" \"$1\" 2>&1 >/dev/null", TAVLIO_BIN, mDaemonPid};
    std::string told;
    int status = NevraTest::RunProgram(launch, &told);
    ::setenv("HOME", mHome->Path().c_str(), 1);
    QCOMPARE(status, 1);
    // The user learns why, in one line.
    QCOMPARE(told, "Tavlio: home folder " + missing + ": No such file or directory\n");
    QCOMPARE(NevraTest::ModeOf(missing), 0xFFFFFFFFu);
    QCOMPARE(NevraTest::ModeOf("/tavlio.log"), 0xFFFFFFFFu);  // no log lands at the root instead
    ::kill(mDaemon.Pid(), SIGTERM);
}

void GuiTest::CommandLineRefusalIsTold()
{
    struct Case { std::string name; std::vector<std::string> args; std::string told; };
    const Case cases[] = {
        {"Tavlio", {"0"}, "Tavlio: \"0\" is not a process id"},
        {"Tavlio", {"-5"}, "Tavlio: \"-5\" is not a process id"},
        {"Tavlio", {}, "Tavlio: expected one argument"},
        {TAVLIO_BIN, {"12"}, "Tavlio: must be started by the name \"Tavlio\""},
    };
    for (const Case& c : cases) {
        NevraTest::Launch launch;
        launch.argv = {"/bin/bash", "-c", "name=$1; shift; exec -a \"$name\" \"$0\" \"$@\" 2>&1 >/dev/null", TAVLIO_BIN,
                       c.name};
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        std::string told;
        QCOMPARE(NevraTest::RunProgram(launch, &told), 1);
        QVERIFY2(told.rfind(c.told, 0) == 0 && std::count(told.begin(), told.end(), '\n') == 1, told.c_str());
    }
    ::kill(mDaemon.Pid(), SIGTERM);
}

// The program finds no system bus: the address names a socket that does not exist.
void GuiTest::WithoutBus(NevraTest::Launch& launch)
{
    launch.ownEnv = true;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) {
            launch.env.push_back(*e);
        }
    }
    launch.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + mHome->Path() + "/no-bus");
}

// The line the program wrote on standard error about its daemon, once one is there.
bool GuiTest::DaemonLine(std::string& line)
{
    const std::string errors = NevraTest::ReadFile(ErrorsPath());
    const size_t at = errors.find("Tavlio: tavliod (pid ");
    if (at == std::string::npos || errors.find('\n', at) == std::string::npos) {
        return false;
    }
    line = errors.substr(at, errors.find('\n', at) + 1 - at);
    return true;
}

void GuiTest::DaemonEndIsToldAndReaped()
{
    // As the launcher does it: the daemon is forked first, then the process becomes the
    // assistant. The daemon starts only once the shell has become the assistant: the shell
    // itself would reap a child that ended before. The stand-in owns the daemon's name on the
    // private bus, as another user's suite would.
    const std::string told = "; casting cannot start, see ~/Tavlio/log/tavliod.log\n";
    const std::string taken = ": com.velmora.tavlio on the system bus belongs to another process";
    struct Case {
        const char* what;
        const char* daemon;  // shell words run as the daemon
        bool withBus;
        std::string line;    // after "tavliod (pid N) "; empty: nothing is said
    };
    const Case cases[] = {
        {"tavliod without a system bus", "exec -a tavliod \"$2\"", false,
         std::string("ended with status 1: no system bus (") + std::strerror(ENOENT) + ")" + told},
        {"tavliod whose name is taken", "exec -a tavliod \"$2\"", true, "ended with status 1" + taken + told},
        {"a daemon that ends with status 3", "exit 3", true, "ended with status 3" + taken + told},
        {"a daemon killed", "kill -KILL $BASHPID", true, "ended by signal 9 (Killed)" + taken + told},
        {"a daemon told to end", "exit 0", true, ""},
    };
    const std::string log = mHome->Path() + "/Tavlio/log/tavlio.log";
    for (const Case& c : cases) {
        ::unlink(ErrorsPath().c_str());
        ::unlink(log.c_str());
        NevraTest::Launch launch;
        launch.argv = {"/bin/bash", "-c",
                       std::string("(while [ \"$(cat /proc/$$/comm)\" != Tavlio ]; do sleep 0.01; done; ") + c.daemon +
                           ") & exec -a Tavlio \"$0\" $! 2>>\"$1\"",
                       TAVLIO_BIN, ErrorsPath(), TAVLIOD_BIN};
        if (!c.withBus) {
            WithoutBus(launch);
        }
        QVERIFY(mTavlio.Start(launch));
        // The log names the daemon's end in every case; standard error only when casting is lost.
        std::string logged;
        QVERIFY2(QTest::qWaitFor([&] {
            std::string text = NevraTest::ReadFile(log);
            size_t at = text.find("tavliod (pid ");
            if (at == std::string::npos) {
                return false;
            }
            logged = text.substr(at, text.find('\n', at) - at);
            return true;
        }, NevraTest::Scaled(30000)), c.what);
        const std::string pid = logged.substr(13, logged.find(')') - 13);
        std::string line;
        if (c.line.empty()) {
            QVERIFY2(logged.find("ended as asked") != std::string::npos, logged.c_str());
            QVERIFY2(!DaemonLine(line), line.c_str());
        } else {
            QVERIFY2(QTest::qWaitFor([&] { return DaemonLine(line); }, NevraTest::Scaled(10000)), c.what);
            QCOMPARE(line, "Tavlio: tavliod (pid " + pid + ") " + c.line);
        }
        // No zombie is left behind: the child is gone from the process table.
        QVERIFY2(QTest::qWaitFor([&] { return NevraTest::ModeOf("/proc/" + pid) == 0xFFFFFFFFu; },
                                 NevraTest::Scaled(10000)), c.what);
        // The windows open as always.
        Window agreement;
        QVERIFY2(FindWindow(mTavlio.Pid(), MAIN_PANEL, agreement), c.what);
        ::kill(mTavlio.Pid(), SIGTERM);
        mTavlio.Wait(15000);
    }
    ::kill(mDaemon.Pid(), SIGTERM);
}

void GuiTest::UnreachableDaemonIsTold()
{
    // Started by hand with a process id that is not its child: the program asks the bus at once
    // whether that process owns the daemon's name, and opens its windows either way.
    const std::string told = "; casting cannot start (tavlio-launcher starts the assistant with its daemon)\n";
    struct Case {
        const char* what;
        std::string pid;
        bool withBus;
        std::string line;  // after "tavliod (pid N) "; empty: nothing is said
    };
    const std::string own = std::to_string(::getpid());
    std::vector<Case> cases = {
        {"the daemon's own pid", mDaemonPid, true, ""},
        {"a pid that is not the daemon's", own, true,
         "cannot be reached: com.velmora.tavlio on the system bus belongs to another process" + told},
        {"no system bus", mDaemonPid, false,
         std::string("cannot be reached: no system bus (") + std::strerror(ENOENT) + ")" + told},
        {"no daemon on the bus", mDaemonPid, true,
         "cannot be reached: nothing owns com.velmora.tavlio on the system bus" + told},
    };
    for (const Case& c : cases) {
        if (c.line.find("nothing owns") != std::string::npos) {
            ::kill(mDaemon.Pid(), SIGTERM);
            QVERIFY(mDaemon.Wait(10000) != -1);
        }
        ::unlink(ErrorsPath().c_str());
        NevraTest::Launch launch;
        launch.argv = {"/bin/bash", "-c", "exec -a Tavlio \"$0\" \"$1\" 2>>\"$2\"", TAVLIO_BIN, c.pid, ErrorsPath()};
        if (!c.withBus) {
            WithoutBus(launch);
        }
        QVERIFY(mTavlio.Start(launch));
        // The bus is asked before any window shows.
        Window agreement;
        QVERIFY2(FindWindow(mTavlio.Pid(), MAIN_PANEL, agreement), c.what);
        std::string line;
        if (c.line.empty()) {
            QVERIFY2(!DaemonLine(line), line.c_str());
        } else {
            QVERIFY2(DaemonLine(line), c.what);
            QCOMPARE(line, "Tavlio: tavliod (pid " + c.pid + ") " + c.line);
        }
        ::kill(mTavlio.Pid(), SIGTERM);
        mTavlio.Wait(15000);
    }
}

void GuiTest::AgreementAcceptedOpensMainWindow()
{
    StartTavlio();
    Window agreement;
    QVERIFY(FindWindow(mTavlio.Pid(), MAIN_PANEL, agreement));
    QRect card = agreement.Panel(MAIN_PANEL);
    Click(card.topLeft() + QPoint(112 + 45, 390 + 9));  // 我同意以上条款
    QVERIFY(BecomesLike("agreement-ticked", card));
    Click(card.topLeft() + QPoint(392 + 56, 440 + 16));  // 开始
    QTRY_VERIFY_WITH_TIMEOUT(!IsViewable(agreement.id), NevraTest::Scaled(10000));
    Window main = Main();
    QVERIFY(main.id != 0);
    QVERIFY(ConfigText().find("statement=true") != std::string::npos);
    QVERIFY(BecomesLike("main-first", main.Panel(MAIN_PANEL)));
    // Nothing is drawn with OpenGL: Qt's GLX probe and the GL driver it loads stay out.
    const std::string maps = NevraTest::ReadFile("/proc/" + std::to_string(mTavlio.Pid()) + "/maps");
    QVERIFY(!maps.empty());
    for (const char* library : {"glx-integration", "libGLX_mesa", "_dri.so", "libLLVM"}) {
        QVERIFY2(maps.find(library) == std::string::npos, library);
    }
    ExitThroughConfirmation(main);
}

void GuiTest::SecondStartRaisesFirst()
{
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QVERIFY(main.id != 0);
    X("xdotool windowminimize --sync " + std::to_string(main.id));
    QTRY_VERIFY_WITH_TIMEOUT(!IsViewable(main.id), NevraTest::Scaled(10000));

    NevraTest::Launch second;
    second.argv = {"Tavlio", mDaemonPid};
    second.file = TAVLIO_BIN;
    std::string said;
    QCOMPARE(NevraTest::RunProgram(second, &said), 0);
    QCOMPARE(said, std::string("Tavlio: the suite is already running; its window was brought to the front\n"));
    QTRY_VERIFY_WITH_TIMEOUT(IsViewable(main.id), NevraTest::Scaled(10000));
    // The single-instance socket is the user's own, in the per-user folder.
    struct stat st {};
    QCOMPARE(::lstat((mHome->Path() + "/Tavlio/TavlioServer").c_str(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    // The launcher's knock sends nothing and shuts its sending side at once, so that the end of
    // its data is already there when the assistant takes the knock; it is answered all the same.
    // A lost answer would send the launcher to wait for a suite that runs on.
    for (int knock = 0; knock < 5; ++knock) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = mHome->Path() + "/Tavlio/TavlioServer";
        QVERIFY(path.size() < sizeof(address.sun_path));
        std::copy(path.begin(), path.end(), address.sun_path);
        QCOMPARE(::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
        QCOMPARE(::shutdown(fd, SHUT_WR), 0);
        struct pollfd answer = {fd, POLLIN, 0};
        QCOMPARE(::poll(&answer, 1, NevraTest::Scaled(10000)), 1);
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        ::close(fd);
        QVERIFY2(n == 1 && byte == '1', qPrintable(QString("knock %1 read %2").arg(knock).arg(n)));
    }
    ExitThroughConfirmation(main);
}

// Two starts from the menu at once: the first launcher hands its start lock to its assistant,
// which lets it go only once its window shows. The second launcher, which waited for the lock,
// then finds the window there and its knock answered: one suite, and the second start says so.
void GuiTest::StartLockGoesOnceTheWindowShows()
{
    AcceptAgreementInConfig();
    const std::string lockPath = mHome->Path() + "/Tavlio/TavlioStart.lock";
    // Inherited across the start, as the launcher hands it over.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    QVERIFY(lock > STDERR_FILENO);
    QCOMPARE(::flock(lock, LOCK_EX), 0);
    ::setenv("TAVLIO_START_LOCK_FD", std::to_string(lock).c_str(), 1);
    StartTavlio();
    ::unsetenv("TAVLIO_START_LOCK_FD");
    ::close(lock);
    const int second = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(second >= 0);
    QVERIFY(QTest::qWaitFor([&] { return ::flock(second, LOCK_EX | LOCK_NB) == 0; }, NevraTest::Scaled(30000)));
    // Looked at once, without waiting: the window is there as the lock comes free.
    Window main;
    const bool shown = FindWindow(mTavlio.Pid(), MAIN_PANEL, main, 0);
    NevraTest::Launch knock;
    knock.argv = {"Tavlio", mDaemonPid};
    knock.file = TAVLIO_BIN;
    std::string said;
    QCOMPARE(NevraTest::RunProgram(knock, &said), 0);
    ::close(second);
    QCOMPARE(said, std::string("Tavlio: the suite is already running; its window was brought to the front\n"));
    QVERIFY2(shown, "the start lock went before the window showed");
    ExitThroughConfirmation(main);
}

void GuiTest::MenuSettingsAndAbout()
{
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    QVERIFY(BecomesLike("main", panel));
    OpenMenuEntry(main, 1);  // 设置
    QVERIFY(BecomesLike("settings", panel));
    CheckMenuButtonNormal(panel);
    OpenMenuEntry(main, 2);  // 关于
    QVERIFY(BecomesLike("about", panel));
    CheckMenuButtonNormal(panel);
    Click(panel.topLeft() + QPoint(168 + 334 + 30, 44 + 294 + 10));  // 服务协议
    QVERIFY(BecomesLike("about-agreement", panel));
    OpenMenuEntry(main, 0);  // 使用帮助
    QVERIFY(BecomesLike("help", panel));
    Click(panel.topLeft() + QPoint(168 + 188 + 32, 44 + 184 + 36));  // 新手指引
    QVERIFY(BecomesLike("guide", panel));
    // Back to help, over to the questions and to the guide again: the one view follows.
    Click(panel.topLeft() + QPoint(168 + 56 + 20, 44 + 16 + 20));
    Click(panel.topLeft() + QPoint(168 + 480 + 32, 44 + 184 + 36));
    QVERIFY(BecomesLike("questions", panel));
    Click(panel.topLeft() + QPoint(168 + 56 + 20, 44 + 16 + 20));
    Click(panel.topLeft() + QPoint(168 + 188 + 32, 44 + 184 + 36));
    QVERIFY(BecomesLike("guide", panel));
    ExitThroughConfirmation(main);
}

void GuiTest::MenuClosedAwayFromButton()
{
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    QVERIFY(BecomesLike("main", panel));
    // A press outside the pop-up closes it without an action; the pointer is left on the menu
    // column.
    OpenMenu(main);
    Click(panel.topLeft() + QPoint(84, 400));
    CheckMenuButtonNormal(panel);
    QVERIFY(BecomesLike("main", panel));
    ExitThroughConfirmation(main);
}

void GuiTest::ShadowFormsUnderCompositor()
{
    QVERIFY(g_privateDisplay->StartCompositor());
    // The program decides on shadows once at its start: the compositor runs before it.
    StartTavlio();
    Window agreement;
    QVERIFY(FindWindow(mTavlio.Pid(), MAIN_PANEL, agreement));
    // The whole window: the rounded card and its shadow over the compositor's grey root.
    QCOMPARE(agreement.geometry.size(), MAIN_PANEL + QSize(40, 40));
    QVERIFY(BecomesLike("agreement-shadow", agreement.geometry));
    QVERIFY(CardCornersRounded(agreement, MAIN_PANEL));
    QRect card = agreement.Panel(MAIN_PANEL);
    Click(card.topLeft() + QPoint(112 + 45, 390 + 9));
    Click(card.topLeft() + QPoint(392 + 56, 440 + 16));
    QTRY_VERIFY_WITH_TIMEOUT(!IsViewable(agreement.id), NevraTest::Scaled(10000));
    Window main = Main();
    QVERIFY(main.id != 0);
    QCOMPARE(main.geometry.size(), MAIN_PANEL + QSize(40, 40));
    QVERIFY(BecomesLike("main-shadow", main.geometry));
    QVERIFY(CardCornersRounded(main, MAIN_PANEL));
    ExitThroughConfirmation(main, true);
}

// Two trusted phones on record; the others folder holds the given entries (folders with a "/").
std::string GuiTest::TrustTwoPhones(const std::vector<std::string>& entries)
{
    AcceptAgreementInConfig();
    [&] {
        QVERIFY(NevraTest::WriteFile(mHome->Path() + "/Tavlio//tavlio.conf",
                                     "[Pivora]\ndevicename=Study-PC\nfileStorePath=/srv/received\n"
                                     "[TavlioServer]\nstatement=true\ntrustNum=2\n", 0600));
    }();
    std::string others = mHome->Path() + "/Tavlio/Pivora/others/";
    NevraTest::RunCommand("mkdir -p " + others);
    for (const std::string& entry : entries) {
        if (entry.back() == '/') {
            NevraTest::RunCommand("mkdir -p " + others + entry);
        } else {
            NevraTest::WriteFile(others + entry, "trusted phone record", 0600);
        }
    }
    return others;
}

// Opens the settings, presses 全部清除 and confirms; the settings page's area.
QRect GuiTest::ConfirmClearing(const Window& main)
{
    QRect panel = main.Panel(MAIN_PANEL);
    OpenMenuEntry(main, 1);
    if (!BecomesLike("settings-two-trusted", panel)) {
        qWarning("the settings do not show two trusted phones");
    }
    Click(panel.topLeft() + QPoint(168 + 590 + 41, 44 + 190 + 12));  // 全部清除
    Window confirm;
    if (FindWindow(mTavlio.Pid(), SMALL_PANEL, confirm)) {
        QRect card = confirm.Panel(SMALL_PANEL);
        if (!BecomesLike("clear-confirm", card)) {
            qWarning("the confirmation differs from its golden image");
        }
        mConfirmId = confirm.id;
        Click(card.topLeft() + RIGHT_BUTTON);  // 确定
    }
    return panel;
}

namespace {
// Presses the left button at a point, moves by an offset in steps and lets go.
void Drag(const QPoint& from, const QPoint& by)
{
    X("xdotool mousemove --sync " + std::to_string(from.x()) + " " + std::to_string(from.y()) + " mousedown 1");
    for (int step = 1; step <= 4; ++step) {
        QPoint p = from + by * step / 4;
        X("xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()));
        QTest::qWait(50);
    }
    X("xdotool mouseup 1");
    QTest::qWait(300);
}
} // namespace

void GuiTest::DragByTopStrip()
{
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    QVERIFY(BecomesLike("main", panel));
    // Just below the 44-pixel strip nothing moves.
    Drag(panel.topLeft() + QPoint(450, 44), QPoint(-80, 40));
    QCOMPARE(Geometry(main.id).topLeft(), main.geometry.topLeft());
    // In the strip, also over the menu column, the window follows the pointer. Without shadows
    // (no compositing manager here) the panel's corner lands where the window's was held: the
    // window moves by its 1-pixel frame more.
    const QPoint frame = panel.topLeft() - main.geometry.topLeft();
    const QPoint extra = frame == QPoint(1, 1) ? frame : QPoint();
    Drag(panel.topLeft() + QPoint(100, 43), QPoint(-80, 40));
    QTRY_COMPARE_WITH_TIMEOUT(Geometry(main.id).topLeft(), main.geometry.topLeft() + QPoint(-80, 40) + extra,
        NevraTest::Scaled(5000));
    ExitThroughConfirmation({main.id, Geometry(main.id)});
}

void GuiTest::ClearTrustedDevices()
{
    const std::vector<std::string> files{"cd59de12d29aa1b8c695576f73fed493", "b527a39b0674942c13c451bc81ea6792",
                                         "2e5e9c1f131587ab665a2f38ec73e412"};
    std::string others = TrustTwoPhones(files);
    StartTavlio();
    Window main = Main();
    QRect panel = ConfirmClearing(main);
    QTRY_VERIFY_WITH_TIMEOUT(ConfigText().find("trustNum=0") != std::string::npos, NevraTest::Scaled(10000));
    for (const std::string& f : files) {
        QCOMPARE(NevraTest::ModeOf(others + f), 0xFFFFFFFFu);
    }
    QVERIFY(BecomesLike("settings", panel));
    ExitThroughConfirmation(main);
}

void GuiTest::ClearTrustedDevicesFailure()
{
    // A record that cannot be erased: something in its place that is no file.
    TrustTwoPhones({"b527a39b0674942c13c451bc81ea6792/"});
    StartTavlio();
    Window main = Main();
    QRect panel = ConfirmClearing(main);
    Window failure;
    QTRY_VERIFY_WITH_TIMEOUT(FindWindow(mTavlio.Pid(), SMALL_PANEL, failure, 200) && failure.id != mConfirmId,
        NevraTest::Scaled(10000));
    QVERIFY(BecomesLike("clear-failed", failure.Panel(SMALL_PANEL)));
    QVERIFY(ConfigText().find("trustNum=2") != std::string::npos);
    Click(failure.Panel(SMALL_PANEL).topLeft() + SINGLE_BUTTON);
    QVERIFY(BecomesLike("settings-two-trusted", panel));
    ExitThroughConfirmation(main);
}

void GuiTest::MissingLauncherWarns()
{
    if (::access(NevraTest::Installed::PIVORA.c_str(), X_OK) == 0) {
        QSKIP("a cast launcher is installed here");
    }
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    Click(panel.topLeft() + QPoint(168 + 560 + 56, 44 + 20 + 16));  // 开始投屏
    Window warning;
    QVERIFY(FindWindow(mTavlio.Pid(), SMALL_PANEL, warning));
    QVERIFY(BecomesLike("launcher-missing", warning.Panel(SMALL_PANEL)));
    Click(warning.Panel(SMALL_PANEL).topLeft() + SINGLE_BUTTON);
    QTRY_VERIFY_WITH_TIMEOUT(!IsViewable(warning.id), NevraTest::Scaled(10000));
    ExitThroughConfirmation(main);
}

// QSKIP and QVERIFY end only the function they are written in: a test calls this through
// INSTALL_CAST_STUB, which skips or ends the test itself.
void GuiTest::InstallCastStub()
{
    // The stub plays the cast window program: it reports over the status link and, like the real
    // one before its model exists, ignores SIGTERM.
    std::string stub = mHome->Path() + "/Pivora";
    QVERIFY(NevraTest::WriteFile(stub, std::string("#!/bin/sh\ntrap '' TERM\nexec ") + REPORTER_BIN +
                                           " \"$HOME/Tavlio/PivoraIpc\" init wait:300 run wait:60000\n", 0755));
    QVERIFY(NevraTest::InstallTree::Install(stub, NevraTest::Installed::PIVORA));
}

#define INSTALL_CAST_STUB()                                                                          \
    do {                                                                                             \
        if (!g_installTree) {                                                                        \
            QSKIP(qPrintable(QString::fromStdString("no private install tree: " + g_installWhy)));   \
        }                                                                                            \
        InstallCastStub();                                                                           \
        if (QTest::currentTestFailed()) {                                                            \
            return;                                                                                  \
        }                                                                                            \
    } while (false)

void GuiTest::ExitWhileCasting()
{
    INSTALL_CAST_STUB();
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    Click(panel.topLeft() + QPoint(168 + 560 + 56, 44 + 20 + 16));
    QVERIFY(BecomesLike("casting", panel));
    // The exit waits for the cast program, kills it after the stop wait, and ends cleanly.
    ExitThroughConfirmation(main);
    QCOMPARE(NevraTest::RunCommand("pgrep -f '[t]avlio-statusreporter " + mHome->Path() + "' || true"), std::string());
}

void GuiTest::StartAndStopCasting()
{
    INSTALL_CAST_STUB();
    AcceptAgreementInConfig();
    StartTavlio();
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    QVERIFY(BecomesLike("main", panel));
    Click(panel.topLeft() + QPoint(168 + 560 + 56, 44 + 20 + 16));  // 开始投屏
    QVERIFY(BecomesLike("casting", panel));
    Click(panel.topLeft() + QPoint(168 + 560 + 56, 44 + 20 + 16));  // 结束投屏
    QTest::qWait(1000);
    QVERIFY(LooksLike("casting", Grab(panel)));  // SIGTERM alone did not end it
    QVERIFY(BecomesLike("main", panel));         // SIGKILL after the stop wait did
    ExitThroughConfirmation(main);
}

// A restart while the suite that was quit still ends: its daemon (the stand-in of every test)
// holds the daemon's name, and the new suite's daemon waits in the bus's queue for it. Casting
// is not offered and one line says why; once the name is our daemon's it is offered. Pressed
// while our daemon's first line, its teardown, still runs, the cast waits for that and starts.
void GuiTest::CastingWaitsForTheSuiteThatEnds()
{
    INSTALL_CAST_STUB();
    AcceptAgreementInConfig();
    const std::string calls = mHome->Path() + "/calls";
    const std::string gate = mHome->Path() + "/teardown-gate";
    QVERIFY(NevraTest::WriteFile(gate, "", 0644));
    NevraTest::Launch launch;
    launch.argv = {"/bin/bash", "-c",
                   "(while [ \"$(cat /proc/$$/comm)\" != Tavlio ]; do sleep 0.01; done; "
                   "BUS_SERVICE_QUEUE=1 BUS_SERVICE_HOLD_TEARDOWN=\"$3\" exec -a tavliod \"$2\" \"$4\" >/dev/null) & "
                   "exec -a Tavlio \"$0\" $! 2>>\"$1\"",
                   TAVLIO_BIN, ErrorsPath(), BUS_SERVICE, gate, calls};
    QVERIFY(mTavlio.Start(launch));
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    const QPoint button = panel.topLeft() + QPoint(168 + 560 + 56, 44 + 20 + 16);
    // The button's place and the line beside it: the rest of the page is as always.
    const QRect buttonRow(168 + 560 + 112 - 401, 44 + 20, 401, 32);
    QVERIFY(AreaBecomesLike("old-suite-ending", panel, buttonRow));
    const std::string log = mHome->Path() + "/Tavlio/log/tavlio.log";
    QVERIFY(NevraTest::ReadFile(log).find("casting waits for tavliod") != std::string::npos);
    // Where the button was, a press starts nothing (the page shows no cast below).
    Click(button);
    X("xdotool mousemove --sync " + std::to_string(panel.left() + 168 + 360) + " " +
      std::to_string(panel.top() + 44 + 200));
    // The old suite's daemon ends: ours owns the name and casting is offered.
    ::kill(mDaemon.Pid(), SIGTERM);
    QVERIFY(mDaemon.Wait(10000) != -1);
    QVERIFY(AreaBecomesLike("main", panel, buttonRow));
    QVERIFY(QTest::qWaitFor([&] { return NevraTest::ReadFile(calls).find("--teardown") != std::string::npos; },
                            NevraTest::Scaled(10000)));
    Click(button);
    QVERIFY(QTest::qWaitFor([&] {
        return NevraTest::ReadFile(log).find("cast start waits for the teardown") != std::string::npos;
    }, NevraTest::Scaled(10000)));
    // The cast program starts only once the teardown has been answered.
    const std::string castProgram = "pgrep -f '[t]avlio-statusreporter " + mHome->Path() + "' || true";
    QCOMPARE(NevraTest::RunCommand(castProgram), std::string());
    ::unlink(gate.c_str());
    QVERIFY(BecomesLike("casting", panel));
    ExitThroughConfirmation(main, false, false);
    QVERIFY(NevraTest::ReadFile(calls).find("tavliod --exit") != std::string::npos);
}

// A restart whose old daemon keeps the name past both waits (the old assistant's and the new
// daemon's): the new daemon gives up and ends with 1, and this suite can no longer cast. Casting
// is not offered then; one line in the button's place says what holds the name and what to do,
// and once nothing holds it any more, that the assistant is to be opened again.
void GuiTest::NoCastingOnceTheDaemonGaveUp()
{
    AcceptAgreementInConfig();
    // The old suite's daemon, by the daemon's program name; it never lets the name go.
    ::kill(mDaemon.Pid(), SIGTERM);
    QVERIFY(mDaemon.Wait(10000) != -1);
    const std::string oldDaemon = mHome->Path() + "/tavliod";
    QCOMPARE(::symlink(BUS_SERVICE, oldDaemon.c_str()), 0);
    NevraTest::Launch old;
    old.argv = {oldDaemon};
    QVERIFY(mDaemon.Start(old));
    std::string ready;
    QVERIFY(mDaemon.ReadLine(ready, NevraTest::Scaled(10000)));
    QCOMPARE(ready, std::string("ready"));
    // Ours waits in the bus's queue until told that its wait is over.
    const std::string waitOver = mHome->Path() + "/wait-over";
    NevraTest::Launch launch;
    launch.argv = {"/bin/bash", "-c",
                   "(while [ \"$(cat /proc/$$/comm)\" != Tavlio ]; do sleep 0.01; done; "
                   "BUS_SERVICE_QUEUE=1 BUS_SERVICE_GIVE_UP=\"$3\" exec -a tavliod \"$2\" >/dev/null 2>&1) & "
                   "exec -a Tavlio \"$0\" $! 2>>\"$1\"",
                   TAVLIO_BIN, ErrorsPath(), BUS_SERVICE, waitOver};
    QVERIFY(mTavlio.Start(launch));
    Window main = Main();
    QRect panel = main.Panel(MAIN_PANEL);
    const QRect buttonRow(168 + 560 + 112 - 401, 44 + 20, 401, 32);
    QVERIFY(AreaBecomesLike("old-suite-ending", panel, buttonRow));
    QVERIFY(NevraTest::WriteFile(waitOver, "", 0644));
    QVERIFY(AreaBecomesLike("daemon-name-held", panel, buttonRow));
    const std::string log = mHome->Path() + "/Tavlio/log/tavlio.log";
    const std::string holder = "com.velmora.tavlio is held by tavliod (pid " + std::to_string(mDaemon.Pid()) + ")";
    QVERIFY2(NevraTest::ReadFile(log).find(holder) != std::string::npos, NevraTest::ReadFile(log).c_str());
    std::string line;
    QVERIFY(QTest::qWaitFor([&] { return DaemonLine(line); }, NevraTest::Scaled(10000)));
    QVERIFY2(line.find("ended with status 1: com.velmora.tavlio on the system bus belongs to another process") !=
                 std::string::npos, line.c_str());
    ::kill(mDaemon.Pid(), SIGTERM);
    QVERIFY(mDaemon.Wait(10000) != -1);
    QVERIFY(AreaBecomesLike("daemon-gone", panel, buttonRow));
    ::kill(mTavlio.Pid(), SIGTERM);
    QVERIFY(mTavlio.Wait(15000) != -1);
}

void GuiTest::SmallScreenKeepsCloseButtonOnScreen()
{
    // A screen smaller than the main window (898 x 506), with and without shadows: the window's
    // title strip and its close button at the top right lie on the screen, where a click opens
    // the exit confirmation.
    const std::string saved = g_display;
    for (bool shadow : {false, true}) {
        if (shadow) {
            StartDaemon();
        }
        {
            NevraTest::PrivateDisplay small(640, 480);
            QVERIFY(small.Ok());
            g_display = small.Name();
            QVERIFY(!shadow || small.StartCompositor());
            AcceptAgreementInConfig();
            StartTavlio();
            Window main;
            QVERIFY2(FindWindow(mTavlio.Pid(), MAIN_PANEL, main), shadow ? "with shadows" : "without");
            Click(QPoint(640 - 28, 22));
            Window confirm;
            const bool confirmed = FindWindow(mTavlio.Pid(), SMALL_PANEL, confirm, 10000);
            ::kill(mTavlio.Pid(), SIGTERM);
            mTavlio.Wait(15000);
            ::kill(mDaemon.Pid(), SIGTERM);
            mDaemon.Wait(5000);
            g_display = saved;
            ::setenv("DISPLAY", saved.c_str(), 1);
            QVERIFY2(confirmed, qPrintable(QString("no close button at the screen's top right %1: the window lies at "
                                                   "%2,%3").arg(shadow ? "with shadows" : "without")
                                               .arg(main.geometry.x()).arg(main.geometry.y())));
        }
    }
}

int main(int argc, char** argv)
{
    // A private mount namespace must be entered while this process has one thread.
    g_installTree = NevraTest::InstallTree::Enter(g_installWhy);
    // A display of our own, numbered by the server so that parallel runs do not collide.
    NevraTest::PrivateDisplay display(SCREEN_W, SCREEN_H);
    if (!display.Ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    g_display = display.Name();
    g_privateDisplay = &display;
    ::unsetenv("QT_QPA_PLATFORM");

    int result = 0;
    {
        QApplication app(argc, argv);
        GuiTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "gui_test.moc"
