// The PivoraCore program as the assistant runs it: its command line, the single instance, and
// the stop by SIGTERM (also one that comes before the windows exist), under Xvfb with openbox.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtTest>

#include "childprocess.h"
#include "displaymain.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

constexpr int SCREEN_W = 1366;
constexpr int SCREEN_H = 768;
// The assistant kills its child when it has not ended this long after SIGTERM.
constexpr int STOP_WAIT_MS = 3000;

NevraTest::Launch Program(const NevraTest::TempDir& home, std::vector<std::string> argv)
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
    launch.env.push_back("HOME=" + home.Path());
    return launch;
}

bool HasVisibleWindow(pid_t pid)
{
    return !NevraTest::RunCommand("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null").empty();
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
    void SigtermEndsCleanlyAndReportsStop();
    void SigtermBeforeWindowsIsHonoured();
    void SecondInstanceLeaves();
};

void ProgramTest::CommandLine()
{
    NevraTest::TempDir home;
    struct Case { std::vector<std::string> argv; int status; };
    const Case cases[] = {
        {{"PivoraCore", "-1"}, 1},
        {{"PivoraCore", "abc"}, 1},
        {{"PivoraCore", ""}, 1},
        {{"PivoraCore", "99999999999"}, 1},
        {{"PivoraCore"}, 1},
        {{"PivoraCore", "1", "2"}, 1},
        {{PIVORA_BIN, "0"}, 1},
        {{"pivoracore", "0"}, 1},
    };
    for (const Case& c : cases) {
        QCOMPARE(NevraTest::RunProgram(Program(home, c.argv)), c.status);
    }
}

void ProgramTest::SigtermEndsCleanlyAndReportsStop()
{
    NevraTest::TempDir home;
    ::mkdir((home / "Tavlio").c_str(), 0700);
    StatusLink link(home / "Tavlio/PivoraIpc");
    NevraTest::Child program;
    // The number is read like stoi reads it: "12" followed by letters starts with id 12.
    QVERIFY(program.Start(Program(home, {"PivoraCore", "12abc"})));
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
    QVERIFY(program.Start(Program(home, {"PivoraCore", "0"})));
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
    QVERIFY(first.Start(Program(home, {"PivoraCore", "0"})));
    QVERIFY(QTest::qWaitFor([&] { return HasVisibleWindow(first.Pid()); }, NevraTest::Scaled(30000)));
    QCOMPARE(NevraTest::RunProgram(Program(home, {"PivoraCore", "0"})), 0);
    ::kill(first.Pid(), SIGTERM);
    QCOMPARE(first.Wait(10000), 0);
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<QCoreApplication, ProgramTest>(argc, argv, SCREEN_W, SCREEN_H);
}

#include "program_test.moc"
