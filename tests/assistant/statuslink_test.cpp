// The status link: message bytes, the server's parsing, and a real second process as client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include "appmessage.h"
#include "childprocess.h"
#include "connserver.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

// How often each signal of the server has fired; used both for what a test expects and for what
// was seen.
struct Counts {
    int inited;
    int running;
    int stopped;
};

// The three signals of one server, counted.
class Watch {
public:
    // The spies count from construction on, so a test creates its Watch before the messages it
    // wants counted can be handled.
    explicit Watch(ConnServer& server)
        : mInit(&server, &ConnServer::AppInited), mRun(&server, &ConnServer::AppRunning),
          mStop(&server, &ConnServer::AppStoped)
    {
    }
    Counts Now() const { return {int(mInit.count()), int(mRun.count()), int(mStop.count())}; }
    // Lets the event loop run until the counts are reached (or a generous limit passes).
    bool Reach(const Counts& want)
    {
        // The comparison is "at least", so surplus signals pass too and a field of 0 is met from
        // the start: {0, 1, 0} waits for the running signal alone. Tests that must rule out extra
        // signals compare with SameCounts afterwards.
        return QTest::qWaitFor([&] {
            Counts c = Now();
            return c.inited >= want.inited && c.running >= want.running && c.stopped >= want.stopped;
        }, NevraTest::Scaled(10000));
    }

private:
    QSignalSpy mInit;
    QSignalSpy mRun;
    QSignalSpy mStop;
};

// Exact match, which catches the surplus signals that Reach lets through.
bool SameCounts(const Counts& a, const Counts& b)
{
    return a.inited == b.inited && a.running == b.running && a.stopped == b.stopped;
}

// Runs the reporter program to its end against the given socket and returns what RunProgram
// reports. The words follow the socket path as its arguments, in order, so {"init", "wait:100"} is
// a small script.
int RunReporter(const std::string& socket, std::vector<std::string> words, uid_t uid = 0)
{
    NevraTest::Launch launch;
    launch.argv = {REPORTER_BIN, socket};
    launch.argv.insert(launch.argv.end(), words.begin(), words.end());
    launch.uid = uid;
    // The reporter is a real Qt program: it runs while this process keeps serving its socket.
    int status = -1;
    QEventLoop loop;
    // RunProgram blocks until the reporter ends, so it gets its own thread while loop.exec() below
    // keeps handling the server's socket events on this one. The quit is queued to the loop's
    // thread: even if the reporter ends before exec() begins, the call stays in the queue and
    // still ends the loop.
    std::thread runner([&] {
        status = NevraTest::RunProgram(launch);
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    // The join comes before status is read, so the worker's write to it is complete.
    runner.join();
    return status;
}

} // namespace

// QtTest runs the private slots as tests, and ServerParsing once for each row that
// ServerParsing_data adds.
class StatusLinkTest : public QObject {
    Q_OBJECT
private slots:
    void MessageBytes();
    void SplitsUnframedStream();
    void ServerParsing_data();
    void ServerParsing();
    void RealClientProcess();
    void TakesOverStaleSocket();
    void ServerStartedAfterClient();
    void OtherUserIsRefused();
};

void StatusLinkTest::MessageBytes()
{
    QCOMPARE(AppMessage(APP_STATUS_INIT).GetAppMsg(), QByteArray(R"({"status":"init"})"));
    QCOMPARE(AppMessage(APP_STATUS_RUN).GetAppMsg(), QByteArray(R"({"status":"run"})"));
    QCOMPARE(AppMessage(APP_STATUS_STOP).GetAppMsg(), QByteArray(R"({"status":"stop"})"));
    // A status number without a text gives an empty object, not an empty byte array.
    QCOMPARE(AppMessage(7).GetAppMsg(), QByteArray("{}"));
}

void StatusLinkTest::SplitsUnframedStream()
{
    struct Case {
        const char* input;
        QList<QByteArray> messages;
        const char* rest;
    };
    // Complete messages come out in order and an unfinished tail stays in the buffer: the second
    // case yields one message and keeps {"sta for the next read. Text outside braces becomes a
    // message of its own, while the space between two objects is dropped.
    const Case cases[] = {
        {R"({"status":"init"}{"status":"run"})", {R"({"status":"init"})", R"({"status":"run"})"}, ""},
        {R"({"status":"init"}{"sta)", {R"({"status":"init"})"}, R"({"sta)"},
        {R"({"status":"}{"})", {R"({"status":"}{"})"}, ""},        // braces inside a string
        {R"({"a":{"b":1}} {"status":"stop"})", {R"({"a":{"b":1}})", R"({"status":"stop"})"}, ""},
        {R"(junk{"status":"run"})", {"junk", R"({"status":"run"})"}, ""},
        {"plain text", {"plain text"}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each case, since TakeMessages removes from it what it returns.
        QByteArray buffer(c.input);
        QCOMPARE(AppMessage::TakeMessages(buffer), c.messages);
        QCOMPARE(buffer, QByteArray(c.rest));
    }
}

void StatusLinkTest::ServerParsing_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<int>("inited");
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("stopped");
    QByteArray run = R"({"status":"run"})";
    QTest::newRow("two in one write") << QList<QByteArray>{R"({"status":"init"}{"status":"run"})"} << 1 << 1 << 0;
    // Neither half is valid alone; the server has to hold {"stat until us":"stop"} arrives, then
    // signal once.
    QTest::newRow("split across writes")
        << QList<QByteArray>{R"({"stat)", R"(us":"stop"})"} << 0 << 0 << 1;
    QList<QByteArray> tenRuns;
    for (int i = 0; i < 10; ++i) {
        tenRuns.append(run);
    }
    QTest::newRow("ten repeats, one signal") << tenRuns << 0 << 1 << 0;
    // If "pause" replaced the remembered status, the second "run" would look like a change and
    // running would be 2.
    QTest::newRow("unknown status keeps the last") << QList<QByteArray>{run, R"({"status":"pause"})", run}
                                                   << 0 << 1 << 0;
    QTest::newRow("status not a string") << QList<QByteArray>{R"({"status":1})"} << 0 << 0 << 0;
    QTest::newRow("not json, then good") << QList<QByteArray>{"hello", R"({"status":"stop"})"} << 0 << 0 << 1;
    QTest::newRow("stop then init relays both")
        << QList<QByteArray>{R"({"status":"stop"})", R"({"status":"init"})", run} << 1 << 1 << 1;
}

void StatusLinkTest::ServerParsing()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(int, inited);
    QFETCH(int, running);
    QFETCH(int, stopped);
    NevraTest::TempDir dir;
    ConnServer server(dir / "PivoraIpc", nullptr);
    QCOMPARE(server.ServerStart(), 0);
    Watch watch(server);
    QLocalSocket client;
    client.connectToServer(QString::fromStdString(dir / "PivoraIpc"));
    QVERIFY(client.waitForConnected(5000));
    for (const QByteArray& bytes : writes) {
        client.write(bytes);
        QVERIFY(client.waitForBytesWritten(5000));
        // The server lives in this thread, so it reads only while the event loop runs. Without
        // this wait, several writes could pile up and be read as one, and the split row would no
        // longer test a split.
        QTest::qWait(20);  // separate reads on the server's side
    }
    Counts want{inited, running, stopped};
    // A timeout here needs no check of its own, because the exact comparison below then fails.
    watch.Reach(want);
    QTest::qWait(100);  // nothing more may follow
    QVERIFY2(SameCounts(watch.Now(), want), "signal counts differ");
}

void StatusLinkTest::RealClientProcess()
{
    NevraTest::TempDir dir;
    std::string socket = dir / "PivoraIpc";
    ConnServer server(socket, nullptr);
    QCOMPARE(server.ServerStart(), 0);
    Watch watch(server);
    // Re-sends once a second repeat "stop"; they must not add signals.
    QCOMPARE(RunReporter(socket, {"init", "wait:100", "run", "wait:100", "stop", "wait:1500"}), 0);
    QVERIFY(watch.Reach({1, 1, 1}));
    QTest::qWait(50);
    // Reach would also accept a second "stop" signal; this comparison does not.
    QVERIFY(SameCounts(watch.Now(), {1, 1, 1}));

}

void StatusLinkTest::TakesOverStaleSocket()
{
    NevraTest::TempDir dir;
    std::string socket = dir / "PivoraIpc";
    // What an assistant that was killed leaves behind: a socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it. A plain bind
    // to the same path would then fail as already in use, so a ServerStart that returns 0 has
    // dealt with the old file.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ConnServer server(socket, nullptr);
    QCOMPARE(server.ServerStart(), 0);
    Watch watch(server);
    QCOMPARE(RunReporter(socket, {"run", "wait:100"}), 0);
    QVERIFY(watch.Reach({0, 1, 0}));
}

void StatusLinkTest::ServerStartedAfterClient()
{
    // A cast window program that started before the assistant listened: its next status change
    // connects by itself and arrives.
    NevraTest::TempDir dir;
    std::string socket = dir / "PivoraIpc";
    int status = -1;
    std::string tried = dir / "tried";
    // RunReporter would return only after the program ends, but here the server must be created
    // while it is still running, hence a separate thread.
    std::thread reporter([&] {
        NevraTest::Launch launch;
        // The wait before "run" leaves time for the server to start listening; the one after it
        // keeps the process alive long enough to connect and deliver.
        launch.argv = {REPORTER_BIN, socket, "mark:" + tried, "wait:1500", "run", "wait:2500"};
        status = NevraTest::RunProgram(launch);
    });
    // Listen only once the reporter has given up its first connection, however slow the machine.
    QVERIFY(QTest::qWaitFor([&] { return ::access(tried.c_str(), F_OK) == 0; }, NevraTest::Scaled(20000)));
    ConnServer server(socket, nullptr);
    QCOMPARE(server.ServerStart(), 0);
    Watch watch(server);
    QVERIFY(watch.Reach({0, 1, 0}));
    QTest::qWait(100);
    // Waiting this way keeps the event loop going until the reporter is done, which a bare join
    // would not.
    QVERIFY(QTest::qWaitFor([&] { return status != -1; }, NevraTest::Scaled(20000)));
    reporter.join();
    QCOMPARE(status, 1);  // its first connection failed, as it reports
    QVERIFY(SameCounts(watch.Now(), {0, 1, 0}));
}

void StatusLinkTest::OtherUserIsRefused()
{
    // Only root may start a process under another user id.
    if (::getuid() != 0) {
        QSKIP("needs root to run the client as another user");
    }
    // The directory is opened up below so the other user can reach the socket by path; otherwise
    // file permissions would stop the client before the server sees it.
    NevraTest::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    std::string socket = dir / "PivoraIpc";
    ConnServer server(socket, nullptr);
    QCOMPARE(server.ServerStart(), 0);
    ::chmod(socket.c_str(), 0777);  // only the peer check stands in the way now
    Watch watch(server);
    RunReporter(socket, {"init", "run", "wait:200"}, NevraTest::NOBODY);
    QTest::qWait(100);
    // Reach({0, 0, 0}) would return at once and prove nothing, so the test waits a fixed time and
    // then compares.
    QVERIFY(SameCounts(watch.Now(), {0, 0, 0}));
    // The user's own program is still heard.
    QCOMPARE(RunReporter(socket, {"init", "wait:100"}), 0);
    // The refusal must not stop the server from serving the next client.
    QVERIFY(watch.Reach({1, 0, 0}));
}

// The tests need an event loop for sockets and signals but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(StatusLinkTest)
#include "statuslink_test.moc"
