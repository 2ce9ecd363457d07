// The PivoraCore program as the assistant runs it: its command line, the single instance, the
// stop by SIGTERM (also one that comes before the windows exist, and one while a start-up error
// box waits for the user), and the limit on open files it keeps, under Xvfb with openbox.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include "childprocess.h"
#include "displaymain.h"
#include "fakesystem.h"
#include "pidwords.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

constexpr int SCREEN_W = 1366;
constexpr int SCREEN_H = 768;
// The assistant kills its child when it has not ended this long after SIGTERM.
constexpr int STOP_WAIT_MS = 3000;

NevraTest::Launch Program(const std::string& home, std::vector<std::string> argv)
{
    NevraTest::Launch launch;
    launch.argv = std::move(argv);
    launch.file = PIVORA_BIN;
    launch.ownEnv = true;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) {
            launch.env.push_back(*e);
        }
    }
    launch.env.push_back("HOME=" + home);
    return launch;
}

// Runs the program under the given name with the given arguments and HOME (none when empty),
// keeping what it says on its error output; its exit status.
int RunTold(const std::string& name, const std::vector<std::string>& args, const std::string& home, std::string& told,
            uid_t uid = 0)
{
    NevraTest::Launch launch;
    launch.argv = {"/bin/bash", "-c", "name=$1; shift; exec -a \"$name\" \"$0\" \"$@\" 2>&1 >/dev/null", PIVORA_BIN,
                   name};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.uid = uid;
    launch.ownEnv = true;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) {
            launch.env.push_back(*e);
        }
    }
    if (!home.empty()) {
        launch.env.push_back("HOME=" + home);
    }
    return NevraTest::RunProgram(launch, &told);
}

// The windows that xdotool finds with these search words, one id a line.
std::string FindWindows(const std::string& words)
{
    return NevraTest::RunCommand("xdotool search --onlyvisible " + words + " 2>/dev/null");
}

bool HasVisibleWindow(pid_t pid)
{
    return !FindWindows("--pid " + std::to_string(pid)).empty();
}

// The window that the root window names active (_NET_ACTIVE_WINDOW).
std::string ActiveWindow()
{
    std::string id = NevraTest::RunCommand("xdotool getactivewindow 2>/dev/null");
    return id.substr(0, id.find('\n'));
}

// Whether the program (not the test's fork before it runs the program, which still has the
// test framework's handlers) has its own handler for SIGTERM yet.
bool CatchesSigterm(pid_t pid)
{
    char exe[4096] = {};
    if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1) <= 0 ||
        std::string(exe) != PIVORA_BIN) {
        return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask & (1ULL << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

// The assistant's end of the status link: collects what the program reports.
class StatusLink : public QObject {
public:
    explicit StatusLink(const std::string& path)
    {
        QLocalServer::removeServer(QString::fromStdString(path));
        mServer.listen(QString::fromStdString(path));
        connect(&mServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = mServer.nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, this, [this, s] { received += s->readAll(); });
            }
        });
    }
    QByteArray received;

private:
    QLocalServer mServer;
};

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT
private slots:
    void CommandLine();
    void UnusableHomeIsTold();
    void SigtermEndsCleanlyAndReportsStop();
    void SigtermBeforeWindowsIsHonoured();
    void SecondInstanceLeaves();
    void ErrorBoxIsRaisedAndSigtermEndsIt();
    void NoGlDriverIsLoaded();
    void KeepsTheLimitOnOpenFilesItWasStartedWith();
};

void ProgramTest::CommandLine()
{
    // Each refusal ends with status 1 before any window, and says why in one line.
    NevraTest::TempDir home;
    struct Case { std::string name; std::vector<std::string> args; std::string told; };
    std::vector<Case> cases = {
        {"PivoraCore", {}, "PivoraCore: expected one argument"},
        {"PivoraCore", {"1", "2"}, "PivoraCore: expected one argument"},
        {PIVORA_BIN, {"12"}, "PivoraCore: must be started by the name \"PivoraCore\""},
        {"pivoracore", {"12"}, "PivoraCore: must be started by the name \"PivoraCore\""},
    };
    for (const NevraTest::PidWord& w : NevraTest::PidWords()) {
        if (!w.accepted) {
            cases.push_back({"PivoraCore", {w.word}, "PivoraCore: \"" + w.word + "\" is not a process id"});
        }
    }
    for (const Case& c : cases) {
        std::string told;
        const std::string what = c.name + " '" + (c.args.empty() ? "" : c.args[0]) + "'";
        QVERIFY2(RunTold(c.name, c.args, home.Path(), told) == 1, what.c_str());
        QVERIFY2(told.rfind(c.told, 0) == 0 && std::count(told.begin(), told.end(), '\n') == 1,
                 (what + ": " + told).c_str());
    }
    // Nothing was made in the home folder: the refusal comes first.
    QCOMPARE(NevraTest::ModeOf(home / "Tavlio"), 0xFFFFFFFFu);
}

void ProgramTest::UnusableHomeIsTold()
{
    NevraTest::TempDir top;
    const std::string missing = top / "gone";
    const std::string plain = top / "plain";
    QVERIFY(NevraTest::WriteFile(plain, "not a folder"));
    const std::string readOnly = top / "readonly";
    QCOMPARE(::mkdir(readOnly.c_str(), 0555), 0);
    // Root could write there anyway: the read-only case runs as an unprivileged user.
    QCOMPARE(::chown(readOnly.c_str(), NevraTest::NOBODY, NevraTest::NOBODY), 0);
    QCOMPARE(::chmod(top.Path().c_str(), 0755), 0);
    struct Case { std::string home; uid_t uid; std::string told; };
    const Case cases[] = {
        {"", 0, "PivoraCore: HOME is not set"},
        {missing, 0, "PivoraCore: home folder " + missing + ": No such file or directory"},
        {plain, 0, "PivoraCore: home folder " + plain + " is not a folder"},
        {readOnly, NevraTest::NOBODY, "PivoraCore: cannot create " + readOnly + "/Tavlio: Permission denied"},
    };
    const std::string pid = std::to_string(::getpid());
    const bool othersCanRun = NevraTest::OthersCanRun(PIVORA_BIN);
    for (const Case& c : cases) {
        if (c.uid != 0 && !othersCanRun) {
            continue;
        }
        std::string told;
        QCOMPARE(RunTold("PivoraCore", {pid}, c.home, told, c.uid), 1);
        QVERIFY2(told.rfind(c.told, 0) == 0 && std::count(told.begin(), told.end(), '\n') == 1,
                 (c.home + ": " + told).c_str());
    }
    if (!othersCanRun) {
        QSKIP("read-only home: another user cannot run the program in this build tree");
    }
}

void ProgramTest::SigtermEndsCleanlyAndReportsStop()
{
    NevraTest::TempDir home;
    ::mkdir((home / "Tavlio").c_str(), 0700);
    StatusLink link(home / "Tavlio/PivoraIpc");
    NevraTest::Child program;
    QVERIFY(program.Start(Program(home.Path(), {"PivoraCore", "12"})));
    QVERIFY(QTest::qWaitFor([&] { return HasVisibleWindow(program.Pid()); }, NevraTest::Scaled(30000)));
    QTRY_VERIFY_WITH_TIMEOUT(link.received.contains("\"init\""), NevraTest::Scaled(10000));

    QElapsedTimer clock;
    clock.start();
    ::kill(program.Pid(), SIGTERM);
    // Serve the link while the program stops, so its last report can arrive.
    QTRY_VERIFY_WITH_TIMEOUT(link.received.contains("\"stop\""), NevraTest::Scaled(STOP_WAIT_MS));
    // The program ends by itself with status 0. Its time is a figure, not an assertion: the
    // sanitizer build's leak check at exit alone can take seconds on a loaded machine.
    QCOMPARE(program.Wait(STOP_WAIT_MS * 3), 0);
    qInfo("stop took %lld ms (the assistant waits %d ms)", clock.elapsed(), STOP_WAIT_MS);
    const std::string log = NevraTest::ReadFile(home / "Tavlio/log/nevra.log");
    QVERIFY(log.find("PivoraMain Fini Ok") != std::string::npos);
}

void ProgramTest::SigtermBeforeWindowsIsHonoured()
{
    // No status server: the program waits a while for it before it makes its windows, and a
    // stop that comes meanwhile must still end it.
    NevraTest::TempDir home;
    NevraTest::Child program;
    QVERIFY(program.Start(Program(home.Path(), {"PivoraCore", std::to_string(::getpid())})));
    QVERIFY(QTest::qWaitFor([&] { return CatchesSigterm(program.Pid()); }, NevraTest::Scaled(20000)));
    ::kill(program.Pid(), SIGTERM);
    QCOMPARE(program.Wait(10000), 0);
    const std::string log = NevraTest::ReadFile(home / "Tavlio/log/nevra.log");
    QVERIFY(log.find("PivoraMain Start Ok") != std::string::npos);
}

void ProgramTest::SecondInstanceLeaves()
{
    NevraTest::TempDir home;
    NevraTest::Child first;
    QVERIFY(first.Start(Program(home.Path(), {"PivoraCore", std::to_string(::getpid())})));
    QVERIFY(QTest::qWaitFor([&] { return HasVisibleWindow(first.Pid()); }, NevraTest::Scaled(30000)));
    QCOMPARE(NevraTest::RunProgram(Program(home.Path(), {"PivoraCore", std::to_string(::getpid())})), 0);
    ::kill(first.Pid(), SIGTERM);
    QCOMPARE(first.Wait(10000), 0);
}

void ProgramTest::ErrorBoxIsRaisedAndSigtermEndsIt()
{
    // A machine without a Wi-Fi card, where the program has run before (no guide pages): the
    // program shows its "no Wi-Fi card" box and nothing else, and the box waits for a click.
    FakeSystem machine;
    machine.Install("rfkill-open", "rfkill");
    QVERIFY(NevraTest::WriteFile(machine.IniPath(), "[Pivora]\nfirstFlag=false\n", 0600));
    const std::string home = std::getenv("HOME");
    const std::string socket = home + "/Tavlio/pivora";
    const std::string daemon = std::to_string(::getpid());
    NevraTest::Child program;
    QVERIFY(program.Start(Program(home, {"PivoraCore", daemon})));
    std::string box;
    QVERIFY(QTest::qWaitFor([&] { return !(box = FindWindows("--pid " + std::to_string(program.Pid()))).empty(); },
                            NevraTest::Scaled(30000)));
    QVERIFY2(box.find('\n') == box.size() - 1, box.c_str());
    box.pop_back();
    QVERIFY(NevraTest::ReadFile(home + "/Tavlio/log/nevra.log").find("no wifi device") != std::string::npos);

    // The user clicks another window, which comes above the box and takes the focus; a second
    // start of the program brings the box back to the front.
    NevraTest::Child other;
    NevraTest::Launch message;
    message.argv = {"xmessage", "-name", "pivora-test-other", "another window"};
    QVERIFY(other.Start(message));
    std::string otherWindow;
    QVERIFY(QTest::qWaitFor([&] { return !(otherWindow = FindWindows("--classname pivora-test-other")).empty(); },
                            NevraTest::Scaled(10000)));
    otherWindow = otherWindow.substr(0, otherWindow.find('\n'));
    QVERIFY(QTest::qWaitFor(
        [&] {
            NevraTest::RunCommand("xdotool windowactivate --sync " + otherWindow + " 2>/dev/null");
            return ActiveWindow() == otherWindow;
        },
        NevraTest::Scaled(10000)));
    QCOMPARE(NevraTest::RunProgram(Program(home, {"PivoraCore", daemon})), 0);
    QVERIFY2(QTest::qWaitFor([&] { return ActiveWindow() == box; }, NevraTest::Scaled(10000)),
             ("active: " + ActiveWindow() + ", box: " + box).c_str());

    // The assistant's stop ends the program while the box is open, and the single-instance
    // socket goes with it.
    struct stat st {};
    QVERIFY(::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
    QElapsedTimer clock;
    clock.start();
    ::kill(program.Pid(), SIGTERM);
    QCOMPARE(program.Wait(NevraTest::Scaled(STOP_WAIT_MS * 3)), 0);
    qInfo("stop with the box open took %lld ms (the assistant waits %d ms)", clock.elapsed(), STOP_WAIT_MS);
    QCOMPARE(NevraTest::ModeOf(socket), 0xFFFFFFFFu);
    QVERIFY(NevraTest::ReadFile(home + "/Tavlio/log/nevra.log").find("PivoraMain Fini Ok") != std::string::npos);
}

// Nothing is drawn with OpenGL: Qt's GLX probe, and the GL driver it loads, stay out (the
// display here offers GLX). A user's own choice of integration would be kept.
void ProgramTest::NoGlDriverIsLoaded()
{
    NevraTest::TempDir home;
    NevraTest::Launch launch = Program(home.Path(), {"PivoraCore", std::to_string(::getpid())});
    launch.env.erase(std::remove_if(launch.env.begin(), launch.env.end(),
                                    [](const std::string& e) { return e.rfind("QT_XCB_GL_INTEGRATION=", 0) == 0; }),
                     launch.env.end());
    NevraTest::Child program;
    QVERIFY(program.Start(launch));
    QVERIFY(QTest::qWaitFor([&] { return HasVisibleWindow(program.Pid()); }, NevraTest::Scaled(30000)));
    const std::string maps = NevraTest::ReadFile("/proc/" + std::to_string(program.Pid()) + "/maps");
    ::kill(program.Pid(), SIGTERM);
    QCOMPARE(program.Wait(10000), 0);
    QVERIFY(!maps.empty());
    // Qt's libraries link the GL dispatch library itself; the probe adds the plugin, the GLX
    // vendor library and the driver with its compiler.
    for (const char* library : {"glx-integration", "libGLX_mesa", "_dri.so", "libLLVM"}) {
        QVERIFY2(maps.find(library) == std::string::npos, library);
    }
}

// The program leaves its limit on open files as it was started with it, so that every program it
// starts, however it is made (fork, posix_spawn, popen, system, vfork, a library's clone),
// inherits that limit. Its own is read from /proc, and a tool it runs anyway at its start (the
// environment check's "which", through popen, whose child glibc makes with posix_spawn) reports
// the one it got.
void ProgramTest::KeepsTheLimitOnOpenFilesItWasStartedWith()
{
    struct rlimit ours {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // A desktop's soft limit, below the hard one.
    const rlim_t found = std::min<rlim_t>(ours.rlim_max / 2, 1024);
    QVERIFY(found > 0 && found < ours.rlim_max);
    const std::string soft = std::to_string(found);
    const std::string hard = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);

    // The machine of the error box row: the program runs its tools and then waits with its box.
    FakeSystem machine;
    machine.Install("rfkill-open", "rfkill");
    QVERIFY(NevraTest::WriteFile(machine.IniPath(), "[Pivora]\nfirstFlag=false\n", 0600));
    NevraTest::TempDir tools;
    const std::string reports = tools / "limits";
    QVERIFY(NevraTest::WriteFile(tools / "which",
                                 "#!/bin/sh\nulimit -S -n >> '" + reports + "'\nexec '" NEVRA_SOURCE_DIR
                                 "/tests/wifiap/fakebin/which' \"$@\"\n",
                                 0755));
    NevraTest::Launch launch = Program(std::getenv("HOME"), {"/bin/bash", "-c",
                                                             "ulimit -S -n " + soft +
                                                                 " && exec -a PivoraCore \"$0\" \"$@\"",
                                                             PIVORA_BIN, std::to_string(::getpid())});
    launch.file.clear();
    for (std::string& e : launch.env) {
        if (e.rfind("PATH=", 0) == 0) {
            e = "PATH=" + tools.Path() + ":" + e.substr(5);
        }
    }
    NevraTest::Child program;
    QVERIFY(program.Start(launch));
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::string told = NevraTest::ReadFile(reports);
            return !told.empty() && told.back() == '\n';
        },
        NevraTest::Scaled(30000)));
    const std::string pid = std::to_string(program.Pid());
    char exe[4096] = {};
    QVERIFY(::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof(exe) - 1) > 0);
    QCOMPARE(std::string(exe), std::string(PIVORA_BIN));
    std::string kept;
    std::istringstream limits(NevraTest::ReadFile("/proc/" + pid + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            kept = line;
        }
    }
    ::kill(program.Pid(), SIGTERM);
    QCOMPARE(program.Wait(NevraTest::Scaled(STOP_WAIT_MS * 3)), 0);

    std::istringstream keptWords(kept.substr(std::min(kept.size(), std::strlen("Max open files"))));
    std::string keptSoft;
    std::string keptHard;
    keptWords >> keptSoft >> keptHard;
    QVERIFY2(keptSoft == soft && keptHard == hard, ("started with " + soft + " " + hard + ": " + kept).c_str());
    std::istringstream told(NevraTest::ReadFile(reports));
    for (std::string line; std::getline(told, line);) {
        QCOMPARE(line, soft);
    }
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<QCoreApplication, ProgramTest>(argc, argv, SCREEN_W, SCREEN_H);
}

#include "program_test.moc"
