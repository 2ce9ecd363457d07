// The child-program manager against real child processes (small shell stubs) and the status
// link against a real reporting process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include "appmanager.h"
#include "baseapp.h"
#include "childprocess.h"
#include "constant.h"
#include "diroperator.h"
#include "pivoraapp.h"
#include "tempdir.h"
#include "testutils.h"
#include "utils.h"

namespace {

// One kind of child whose program is a stub of the test's making.
class StubApp : public BaseApp {
public:
    StubApp(const std::string& socket, const QString& program) : BaseApp(socket)
    {
        mProgram = program;
        SetStopWaitMs(kStopWaitMs);
        SetLastResortMs(LastResortMs());
    }
    static constexpr int kStopWaitMs = 400;
    static int LastResortMs() { return NevraTest::Scaled(3000); }
    // How often the last process ended.
    int lastEnded = 0;
    // What the assistant holds of the children's output.
    qint64 HeldOutput() const
    {
        qint64 held = 0;
        for (const auto& process : mProcesses) {
            held += process->bytesAvailable();
            process->setReadChannel(QProcess::StandardError);
            held += process->bytesAvailable();
        }
        return held;
    }

protected:
    void LastEnded() override { ++lastEnded; }
};

// The cast program's kind with a stub for its program, and the daemon's stand-in of the bus
// client's suite on the private system bus, recording every command line.
class CastStub : public PivoraApp {
public:
    explicit CastStub(const QString& program)
    {
        mProgram = program;
        mArguments.clear();
        SetStopWaitMs(StubApp::kStopWaitMs);
    }
};

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(NevraTest::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::unique_ptr<NevraTest::TempDir> g_home;

} // namespace

class ChildAppsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void StopEndsChild_data();
    void StopEndsChild();
    void TwoStartsOneStartedSignal();
    void MissingProgramReportsError();
    void OutputIsNotHeld();
    void CastRunNeedsOwnChild();
    void CastEndTearsDownHotspot_data();
    void CastEndTearsDownHotspot();
    void CastStartWaitsForTeardown();
    void FixedPaths();

private:
    QString Stub(const char* name, const char* body);
    // The daemon's stand-in, recording into the file; the bus client answers only to it.
    bool StartDaemon(NevraTest::Child& daemon, const std::string& record);
};

void ChildAppsTest::initTestCase()
{
    g_home = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", g_home->Path().c_str(), 1);
}

QString ChildAppsTest::Stub(const char* name, const char* body)
{
    std::string path = *g_home / name;
    NevraTest::WriteFile(path, std::string("#!/bin/sh\n") + body + "\n", 0755);
    return QString::fromStdString(path);
}

void ChildAppsTest::StopEndsChild_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("wait");
    QTest::addColumn<int>("exitCode");
    // The exit code tells how it ended: 9 from SIGKILL's crash report, 15 from SIGTERM's, 7 from
    // a program that stopped by itself. Each stub leaves "$0.ready" once its signal handling is
    // in place.
    const char* endsAtOnce = ": > \"$0.ready\"; exec sleep 30";
    // A program whose own stop takes longer than the exit's wait, as the cast program's on a busy
    // machine: the stop button lets it finish, the exit kills it.
    const char* slowStop = "trap 'sleep 1; exit 7' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done";
    // A program that ignores SIGTERM, as one that hangs: killed after the stop wait, and after the
    // last-resort wait without waiting.
    const char* ignores = "trap '' TERM; : > \"$0.ready\"; exec sleep 30";
    QTest::newRow("ends on SIGTERM, stop button") << endsAtOnce << false << 15;
    QTest::newRow("ends on SIGTERM, exit") << endsAtOnce << true << 15;
    QTest::newRow("slow to stop, stop button") << slowStop << false << 7;
    QTest::newRow("slow to stop, exit") << slowStop << true << 9;
    QTest::newRow("ignores SIGTERM, stop button") << ignores << false << 9;
    QTest::newRow("ignores SIGTERM, exit") << ignores << true << 9;
}

void ChildAppsTest::StopEndsChild()
{
    QFETCH(QString, body);
    QFETCH(bool, wait);
    QFETCH(int, exitCode);
    const std::string ready = *g_home / "stop-stub.ready";
    ::unlink(ready.c_str());
    StubApp app(*g_home / "ipc-stop", Stub("stop-stub", body.toUtf8().constData()));
    QSignalSpy started(&app, &BaseApp::AppStarted);
    QSignalSpy finished(&app, &BaseApp::AppFinished);
    app.Start();
    QVERIFY(started.wait(NevraTest::Scaled(10000)));
    // However slow the machine, stop only once the stub has set up its signal handling.
    QVERIFY(QTest::qWaitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }, NevraTest::Scaled(10000)));
    QElapsedTimer stopping;
    stopping.start();
    app.Stop(wait);
    if (wait) {
        // Stop(true) returns only when the child is gone.
        QCOMPARE(finished.count(), 1);
    } else {
        QVERIFY(finished.count() == 1 || finished.wait(StubApp::LastResortMs() + NevraTest::Scaled(10000)));
        if (exitCode == 9) {
            // Killed, but only after the last-resort wait.
            QVERIFY2(stopping.elapsed() >= StubApp::LastResortMs(), qPrintable(QString::number(stopping.elapsed())));
        }
    }
    QCOMPARE(app.RunningCount(), 0);
    QCOMPARE(finished.at(0).at(0).toInt(), exitCode);
    // However it ended, what it set up may still be there.
    QCOMPARE(app.lastEnded, 1);
}

void ChildAppsTest::TwoStartsOneStartedSignal()
{
    StubApp app(*g_home / "ipc-two", Stub("two-stub", "exec sleep 30"));
    QSignalSpy started(&app, &BaseApp::AppStarted);
    QSignalSpy finished(&app, &BaseApp::AppFinished);
    app.Start();
    app.Start();
    QVERIFY(QTest::qWaitFor([&] { return app.RunningCount() == 2; }, NevraTest::Scaled(10000)));
    QCOMPARE(started.count(), 1);
    app.Stop(true);
    QCOMPARE(app.RunningCount(), 0);
    QCOMPARE(finished.count(), 1);  // only the end of the last one
    // What the programs set up is left to the last one while another still runs.
    QCOMPARE(app.lastEnded, 1);
}

void ChildAppsTest::MissingProgramReportsError()
{
    StubApp app(*g_home / "ipc-missing", QString::fromStdString(*g_home / "no-such-program"));
    QSignalSpy error(&app, &BaseApp::AppError);
    QSignalSpy started(&app, &BaseApp::AppStarted);
    app.Start();
    QVERIFY(error.wait(NevraTest::Scaled(10000)));
    QCOMPARE(error.at(0).at(0).value<QProcess::ProcessError>(), QProcess::FailedToStart);
    QCOMPARE(started.count(), 0);
}

void ChildAppsTest::OutputIsNotHeld()
{
    StubApp app(*g_home / "ipc-output",
                Stub("chatty-stub", "head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2; exit 3"));
    QSignalSpy finished(&app, &BaseApp::AppFinished);
    app.Start();
    QVERIFY(finished.wait(NevraTest::Scaled(20000)));
    QCOMPARE(finished.at(0).at(0).toInt(), 3);
    QCOMPARE(app.HeldOutput(), qint64(0));
}

void ChildAppsTest::CastRunNeedsOwnChild()
{
    // The manager's cast program listens on the status socket in the per-user folder.
    AppManager* manager = Singleton<AppManager>::GetInstance();
    QVERIFY(manager != nullptr);
    QSignalSpy events(manager, &AppManager::AppEvent);
    std::string socket = StrConstant::GetConstant(Tavlio::STATUS_SOCKET);
    QCOMPARE(socket, g_home->Path() + "/Tavlio/PivoraIpc");

    int status = -1;
    std::thread reporter([&] {
        NevraTest::Launch launch;
        launch.argv = {REPORTER_BIN, socket, "init", "wait:100", "run", "wait:100", "stop", "wait:100"};
        status = NevraTest::RunProgram(launch);
    });
    // "run" from a cast program this assistant did not start is dropped; "init", "stop" pass.
    QVERIFY(QTest::qWaitFor([&] { return events.count() >= 2; }, NevraTest::Scaled(10000)));
    reporter.join();
    QCOMPARE(status, 0);
    QTest::qWait(100);
    QCOMPARE(events.count(), 2);
    QCOMPARE(events.at(0).at(1).value<AppManager::AppEventType>(), AppManager::EVENT_INITED);
    QCOMPARE(events.at(1).at(1).value<AppManager::AppEventType>(), AppManager::EVENT_STOPPED);
    Singleton<AppManager>::Destroy();
    Singleton<PivoraApp>::Destroy();
}

bool ChildAppsTest::StartDaemon(NevraTest::Child& daemon, const std::string& record)
{
    NevraTest::Launch launch;
    launch.argv = {BUS_SERVICE, record};
    std::string line;
    if (!daemon.Start(launch) || !daemon.ReadLine(line, NevraTest::Scaled(10000)) || line != "ready") {
        return false;
    }
    Nevra::Utils::SetDbusServerPid(daemon.Pid());
    return true;
}

void ChildAppsTest::CastEndTearsDownHotspot_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("how");
    // Status 0 says nothing of the program's own stop: a step may have failed or run out of time.
    QTest::newRow("ends by itself with status 0") << ": > \"$0.ready\"; exit 0" << "itself";
    QTest::newRow("stop button, its stop ends with status 0")
        << "trap 'exit 0' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done" << "stop";
    QTest::newRow("killed during its stop")
        << "echo $$ > \"$0.pid\"; trap 'exec sleep 30' TERM; : > \"$0.ready\"; while :; do sleep 0.05; done" << "kill";
}

void ChildAppsTest::CastEndTearsDownHotspot()
{
    QFETCH(QString, body);
    QFETCH(QString, how);
    const std::string record = *g_home / "teardown-calls";
    const std::string ready = *g_home / "end-stub.ready";
    ::unlink(record.c_str());
    ::unlink(ready.c_str());
    NevraTest::Child daemon;
    QVERIFY(StartDaemon(daemon, record));
    CastStub app(Stub("end-stub", body.toUtf8().constData()));
    QSignalSpy finished(&app, &BaseApp::AppFinished);
    app.Start();
    QVERIFY(QTest::qWaitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }, NevraTest::Scaled(10000)));
    if (how == "stop") {
        app.Stop(false);
    } else if (how == "kill") {
        app.Stop(false);
        const int pid = std::atoi(NevraTest::ReadFile(*g_home / "end-stub.pid").c_str());
        QVERIFY(pid > 0);
        ::kill(pid, SIGKILL);
    }
    QVERIFY(finished.count() == 1 || finished.wait(NevraTest::Scaled(10000)));
    const std::string teardown = SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript + " --teardown";
    QVERIFY(QTest::qWaitFor([&] { return !Lines(record).empty(); }, NevraTest::Scaled(10000)));
    // The exit's stop waits for the try in flight; the daemon answered the one, so once.
    app.Stop(true);
    QCOMPARE(Lines(record), std::vector<std::string>{teardown});
}

void ChildAppsTest::CastStartWaitsForTeardown()
{
    const std::string record = *g_home / "start-calls";
    const std::string ready = *g_home / "start-stub.ready";
    ::unlink(record.c_str());
    NevraTest::Child daemon;
    QVERIFY(StartDaemon(daemon, record));
    const std::string body = "echo started >> " + record + "; : > \"$0.ready\"; exec sleep 30";
    CastStub app(Stub("start-stub", body.c_str()));
    QSignalSpy started(&app, &BaseApp::AppStarted);
    QSignalSpy finished(&app, &BaseApp::AppFinished);
    // Waits for cast number n to start, stops it and waits for its end.
    auto castAndStop = [&](int n) {
        if (started.count() < n && !started.wait(NevraTest::Scaled(10000))) {
            return false;
        }
        if (!QTest::qWaitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }, NevraTest::Scaled(10000))) {
            return false;
        }
        app.Stop(false);
        const bool ended = finished.count() == n || finished.wait(NevraTest::Scaled(10000));
        ::unlink(ready.c_str());
        return ended;
    };
    ::unlink(ready.c_str());
    app.Start();
    // The daemon does not answer while the cast ends: the next start waits for its teardown.
    QVERIFY(::kill(daemon.Pid(), SIGSTOP) == 0);
    QVERIFY(castAndStop(1));
    app.Start();
    QTest::qWait(300);
    QCOMPARE(started.count(), 1);
    QVERIFY(::kill(daemon.Pid(), SIGCONT) == 0);
    QVERIFY(castAndStop(2));
    const std::string teardown = SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript + " --teardown";
    QVERIFY(QTest::qWaitFor([&] { return Lines(record).size() >= 4; }, NevraTest::Scaled(10000)));
    std::vector<std::string> lines = Lines(record);
    QCOMPARE(lines.at(0), std::string("started"));
    QCOMPARE(lines.at(1), teardown);
    QCOMPARE(lines.at(2), std::string("started"));
    QCOMPARE(lines.at(3), teardown);
    // With the daemon gone the teardown is not tried again: the next start does not wait for it.
    QVERIFY(::kill(daemon.Pid(), SIGKILL) == 0);
    daemon.Wait(NevraTest::Scaled(10000));
    app.Start();
    QVERIFY(castAndStop(3));
    app.Start();
    QVERIFY(castAndStop(4));
    app.Stop(true);
}

void ChildAppsTest::FixedPaths()
{
    QCOMPARE(StrConstant::GetConstant(Tavlio::CAST_LAUNCHER),
             std::string("/opt/apps/com.velmora.tavlio/files/pivora/bin/Pivora"));
    QCOMPARE(IntConstant::GetConstant(Tavlio::CHILD_STOP_WAIT_MS), 3000);
}

QTEST_GUILESS_MAIN(ChildAppsTest)
#include "childapps_test.moc"
