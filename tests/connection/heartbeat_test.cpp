// The heartbeat channel and its watchdog: replies with the cast status, a time-out reported once
// and only while a cast plays, and the delay helper under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "conntest.h"
#include "connectmngr/heartbeatservice.h"
#include "errorcode.h"
#include "loopback.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/threadstart.h"
#include "tcpmngr/timer.h"
#include "testbus.h"

using namespace conntest;
using namespace Nevra;
using namespace Nevra::ErrorCode::CommonStatus;

namespace {

// Before any thread or socket exists: the suite's floods stay in a network namespace of its own,
// whose kernel counts of dropped handshakes are this suite's alone.
const bool g_ownNetwork = OwnNetworkNamespace();

TestBusService g_bus;
LoopbackDevice g_device;
FakeCast g_cast;
CountingStop g_decoder;

// The discovery service's stop also stops the heartbeat service, from the watchdog's thread.
class StoppingDiscovery : public IDiscoveryControl {
public:
    int Stop() override
    {
        ++stops;
        return SingletonNew<HeartbeatService>::GetInstance().Stop();
    }
    std::atomic<int> stops{0};
};
StoppingDiscovery g_discovery;
std::atomic<int> g_timeouts{0};
std::atomic<int> g_lastTimeoutCode{0};
std::atomic<int> g_versionCalls{0};

HeartbeatService& Service()
{
    return SingletonNew<HeartbeatService>::GetInstance();
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(g_bus.Start());
        SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
        Service().RegCastStatus(&g_cast);
        Service().RegDecoderControl(&g_decoder);
        Service().RegDiscoveryControl(&g_discovery);
        Service().RegHeartBeatTimeoutCb([](int code) {
            g_lastTimeoutCode = code;
            ++g_timeouts;
        });
    }
    void TearDown() override
    {
        Service().Stop();
        g_bus.Stop();
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_cast.status = 0;
        g_timeouts = 0;
        g_decoder.stops = 0;
        g_discovery.stops = 0;
        // The discovery pairing has named the phone: its session holds the phone's slot.
        g_device.NamePhone("127.0.0.1");
        ASSERT_EQ(Service().Start(), ACTION_SUCCESS);
        mFd = NevraTest::ConnectToLoopback(Service().mPort);
        ASSERT_GE(mFd, 0);
    }
    void TearDown() override
    {
        if (mFd >= 0) {
            close(mFd);
        }
        Service().Stop();
        g_device.NamePhone("");
    }
    Frame Beat(uint32_t id)
    {
        Frame reply;
        EXPECT_TRUE(SendBytes(mFd, Encode(Frame{0x0BEF, 2, id, kHeartbeatReq})));
        EXPECT_TRUE(ReadFrame(mFd, reply));
        return reply;
    }
    int mFd = -1;
};

TEST_F(HeartbeatTest, PortOpenedAndRepliesCarryTheCastStatus)
{
    std::vector<std::string> commands = g_bus.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), kPortScript + " --randomPort " + std::to_string(Service().mPort));
    Frame reply = Beat(7);
    EXPECT_EQ(reply.id, 7u);
    EXPECT_EQ(reply.payload, "{\n\t\"ConnectionStatus\" : 0,\n\t\"OperType\" : \"HeartbeatResp\"\n}");
    g_cast.status = 1;
    reply = Beat(8);
    EXPECT_EQ(reply.payload, "{\n\t\"ConnectionStatus\" : 1,\n\t\"OperType\" : \"HeartbeatResp\"\n}");
}

// The simulated phone's heartbeats, answered on its own connection with its frame ids.
TEST_F(HeartbeatTest, PhoneHeartbeats)
{
    Beat(0);
    close(mFd);
    mFd = -1;
    g_cast.status = 1;
    ASSERT_TRUE(WaitFor([]() {
        std::shared_ptr<TcpServer> server = Service().mServer;
        std::lock_guard<std::mutex> lock(server->mSessionMutex);
        return server->mSessions.empty();
    }));
    Phone phone({"--mode", "heartbeat", "--port", std::to_string(Service().mPort), "--count", "3", "--interval",
                 "0.5", "--id", "7"});
    PhoneRun run = phone.Wait();
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> beats;
    for (const auto& line : run.lines) {
        if (line.find("\"event\": \"heartbeat\"") != std::string::npos) {
            beats.push_back(line);
        }
    }
    ASSERT_EQ(beats.size(), 3u);
    for (size_t i = 0; i < beats.size(); ++i) {
        EXPECT_NE(beats[i].find("\"id\": " + std::to_string(7 + i) + ","), std::string::npos) << beats[i];
        EXPECT_NE(beats[i].find("\"text\": \"{\\n\\t\\\"ConnectionStatus\\\" : 1,"), std::string::npos)
            << beats[i];
    }
}

// Heartbeats before the first frame start nothing; during a cast a gap of 5 s ends it once.
TEST_F(HeartbeatTest, TimeoutOnlyDuringACastAndOnce)
{
    for (uint32_t i = 0; i < 3; ++i) {
        Beat(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(HeartbeatService::WATCHDOG_INTERVAL_MS + 1000));
    EXPECT_EQ(g_timeouts, 0);

    g_cast.status = 1;
    for (uint32_t i = 0; i < 3; ++i) {
        Beat(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(g_timeouts, 0);
    ASSERT_TRUE(WaitFor([]() { return g_timeouts.load() == 1; }, 15000));
    EXPECT_EQ(g_lastTimeoutCode, Nevra::ErrorCode::TcpErrorCode::TCP_TIME_OUT);
    EXPECT_EQ(g_decoder.stops, 1);
    EXPECT_EQ(g_discovery.stops, 1);
    EXPECT_TRUE(ClosedWithoutData(mFd));  // the discovery stop took the heartbeat server down
    std::this_thread::sleep_for(std::chrono::milliseconds(HeartbeatService::WATCHDOG_INTERVAL_MS + 1000));
    EXPECT_EQ(g_timeouts, 1);
}

// A cast that ends normally (status back to 0, or the service stopped) reports no time-out,
// and the next cast is watched again.
TEST_F(HeartbeatTest, NormalEndDisarmsAndNextCastArmsAgain)
{
    g_cast.status = 1;
    Beat(1);
    g_cast.status = 0;
    Beat(2);
    g_cast.status = 1;
    Beat(3);
    Service().Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(HeartbeatService::WATCHDOG_INTERVAL_MS + 1500));
    EXPECT_EQ(g_timeouts, 0);

    close(mFd);
    ASSERT_EQ(Service().Start(), ACTION_SUCCESS);
    mFd = NevraTest::ConnectToLoopback(Service().mPort);
    ASSERT_GE(mFd, 0);
    Beat(4);
    ASSERT_TRUE(WaitFor([]() { return g_timeouts.load() == 1; }, 15000));
}

TEST_F(HeartbeatTest, OldProtocolVersionStopsTheServer)
{
    g_versionCalls = 0;
    Service().RegNotifyVersionCb([]() { ++g_versionCalls; });
    ASSERT_TRUE(SendBytes(mFd, Encode(Frame{0x0BEF, 1, 1, kHeartbeatReq})));
    EXPECT_TRUE(WaitFor([]() { return g_versionCalls.load() == 1; }));
    EXPECT_TRUE(ClosedWithoutData(mFd));
    EXPECT_EQ(NevraTest::ConnectToLoopback(Service().mPort), -1);
    Service().RegNotifyVersionCb(nullptr);
}

bool NoSession()
{
    return SessionCount(Service().mServer) == 0;
}

// Who beats every 2 s once the phone's heartbeat session has ended during a cast: each beat is
// answered, but only the phone's keep the cast alive; another station's leave it to end 5 s after
// the phone's last beat. A phone that opened its heartbeat session before the discovery pairing
// named its address is watched as soon as it is named: when it then stops, the cast ends too. So
// is a phone named after another station whose session held the slot: that session ends.
struct AfterThePhoneRow {
    const char* who;
    const char* from;  // nobody beats after the phone when null
    bool castEnds;
    bool namedLate = false;  // the phone's session began before its address was named
    const char* namedBefore = nullptr;  // a station named, and holding the slot, before the phone
};

TEST_F(HeartbeatTest, OnlyThePhonesHeartbeatsKeepTheCastAlive)
{
    const AfterThePhoneRow rows[] = {
        {"another station", "127.0.0.2", true},
        {"the phone, on a new session", "127.0.0.1", false},
        {"nobody; the phone was named only once its session had begun", nullptr, true, true},
        {"another station, named before the phone and holding the slot until then", "127.0.0.2", true, false,
         "127.0.0.2"},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        g_timeouts = 0;
        Service().Stop();
        ASSERT_EQ(Service().Start(), ACTION_SUCCESS);
        if (mFd >= 0) {
            close(mFd);
        }
        if (row.namedLate) {
            g_device.NamePhone("");
        }
        int before = -1;
        if (row.namedBefore != nullptr) {
            g_device.NamePhone(row.namedBefore);
            before = ConnectFrom(row.namedBefore, Service().mPort);
            ASSERT_GE(before, 0);
            Frame reply;
            ASSERT_TRUE(SendBytes(before, Encode(Frame{0x0BEF, 2, 5, kHeartbeatReq})) && ReadFrame(before, reply));
            ASSERT_TRUE(Service().mServer->GetServedSession());
            g_device.NamePhone("127.0.0.1");
        }
        mFd = NevraTest::ConnectToLoopback(Service().mPort);
        ASSERT_GE(mFd, 0);
        if (row.namedLate) {
            ASSERT_TRUE(WaitFor([]() { return SessionCount(Service().mServer) == 1; }));
            g_device.NamePhone("127.0.0.1");
        }
        g_cast.status = 1;
        EXPECT_EQ(Beat(1).id, 1u);  // the phone's last beat starts the watchdog
        const Clock::time_point lastPhoneBeat = Clock::now();
        if (before >= 0) {
            EXPECT_TRUE(ClosedWithoutData(before));  // it gave way to the phone
            close(before);
        }
        close(mFd);
        mFd = -1;
        ASSERT_TRUE(WaitFor(NoSession));
        int beater = row.from != nullptr ? ConnectFrom(row.from, Service().mPort) : -1;
        ASSERT_TRUE(row.from == nullptr || beater >= 0);
        // Long enough for two whole watchdog intervals; a cast that ends, ends the row at once.
        const Clock::time_point until = lastPhoneBeat + std::chrono::milliseconds(
                                                            2 * HeartbeatService::WATCHDOG_INTERVAL_MS);
        const auto timedOut = []() { return g_timeouts.load() > 0; };
        int answered = 0;
        uint32_t id = 10;
        while (!timedOut() && Clock::now() < until) {
            Frame reply;
            if (beater >= 0 && SendBytes(beater, Encode(Frame{0x0BEF, 2, id, kHeartbeatReq})) &&
                ReadFrame(beater, reply) && reply.id == id) {
                ++answered;
            }
            ++id;
            const Clock::time_point next = Clock::now() + std::chrono::seconds(2);
            while (!timedOut() && Clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (row.castEnds) {
            // Only the wait for the watchdog's thread is stretched on a busy machine.
            ASSERT_TRUE(WaitFor(timedOut, HeartbeatService::WATCHDOG_INTERVAL_MS));
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastPhoneBeat);
            EXPECT_GE(after.count(), HeartbeatService::WATCHDOG_INTERVAL_MS - 100);
            EXPECT_LE(after.count(), HeartbeatService::WATCHDOG_INTERVAL_MS + NevraTest::Scaled(1500));
            std::cout << "[ phone    ] " << row.who << " beating: the cast ended " << after.count()
                      << " ms after the phone's last heartbeat, " << answered << " beats answered" << std::endl;
        } else {
            EXPECT_EQ(g_timeouts, 0);
        }
        EXPECT_EQ(answered >= 1, beater >= 0);
        if (beater >= 0) {
            close(beater);
        }
        g_cast.status = 0;
    }
}

class FakeHotspot : public IHotspotStatus {
public:
    bool IsWifiConnected() const override { return connected.load(); }
    std::atomic<bool> connected{true};
};

// When no station is left on the hotspot the heartbeat session is dropped; the server listens on.
TEST_F(HeartbeatTest, SessionDroppedWhenTheHotspotIsEmpty)
{
    FakeHotspot hotspot;
    Beat(0);  // the first session is saved; it ends before the hotspot is watched
    Service().RegHotspotStatus(&hotspot);
    close(mFd);
    ASSERT_TRUE(WaitFor(NoSession));
    mFd = NevraTest::ConnectToLoopback(Service().mPort);
    ASSERT_GE(mFd, 0);
    Beat(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Beat(2);
    hotspot.connected = false;
    EXPECT_TRUE(ClosedWithoutData(mFd));
    Service().RegHotspotStatus(nullptr);
    close(mFd);
    ASSERT_TRUE(WaitFor(NoSession));
    mFd = NevraTest::ConnectToLoopback(Service().mPort);
    ASSERT_GE(mFd, 0);
    Beat(3);
}

// Other stations on the heartbeat channel while the phone joins: who connects, from which
// address, how it speaks, and whether the discovery pairing has named the phone's address
// (127.0.0.1) yet. The phone gets every heartbeat reply, before its own wait gives up, however long
// it stays quiet first and whoever else waits; no other station's frames reach the window (no
// "version too old"). Each row prints how long the phone waited for its first reply (a roaming
// phone whose half-open session holds the slot is served once the keep-alive has ended it) and
// the processor time the PC spent meanwhile.
struct HeartbeatRow {
    const char* who;
    Others others;
    bool named;
    int phoneQuietS;    // the phone says nothing this long after connecting
    int phoneSessions = 1;  // the phone's sessions one after another, the others heard in between
    const char* namedFirst = nullptr;  // named, with the others waiting, before the phone is
    bool roams = false;  // the phone's first session is served and left half-open; it reconnects once
    bool namedOnceBothWait = false;  // the roaming phone is named once both its sessions wait
};

TEST_F(HeartbeatTest, ThePhoneIsServedWhoeverElseWaits)
{
    const HeartbeatRow rows[] = {
        {"nobody else; the phone speaks after 30 s", {{}, 0, Speech::SILENT, false}, true, 30},
        {"a squatter that reconnects the moment it is closed", {{"127.0.0.2"}, 1, Speech::SILENT, true}, true, 0},
        {"a squatter sending a heartbeat request every 4 s", {{"127.0.0.2"}, 1, Speech::BEAT_EVERY_4S, true}, true,
         0},
        {"the same squatter, the phone's address not named yet", {{"127.0.0.2"}, 1, Speech::BEAT_EVERY_4S, true},
         false, 0},
        {"120 slow-loris peers from 12 stations", {Stations(2, 12), 120, Speech::DRIBBLE, false}, true, 0},
        {"120 slow-loris peers from 12 stations, all at once, reconnecting the moment they are closed",
         {Stations(2, 12), 120, Speech::DRIBBLE, true, true}, true, 0},
        {"a connect/close flood from 256 peers on 16 stations, all at once",
         {Stations(2, 16), 256, Speech::HANG_UP, true, true}, true, 0},
        {"16 stations, a silent squatter each, reconnecting; the phone's address not named yet, it speaks after 5 s",
         {Stations(2, 16), 16, Speech::SILENT, true}, false, 5},
        {"32 stations, a silent squatter each, reconnecting; the phone's address not named yet, it speaks after 30 s",
         {Stations(2, 32), 32, Speech::SILENT, true}, false, 30},
        {"a station sending frames of protocol version 1, reconnecting, before and between the phone's sessions",
         {{"127.0.0.2"}, 1, Speech::OLD_VERSION, true}, true, 0, 2},
        {"a station named before the phone, holding the slot and beating every 4 s, reconnecting; the phone is "
         "named after, it speaks after 3 s",
         {{"127.0.0.2"}, 1, Speech::BEAT_EVERY_4S, true}, true, 3, 1, "127.0.0.2"},
        {"nobody else; the phone roams before it is named, and is named once its new session waits beside the "
         "half-open one; it speaks after 2 s",
         {{}, 0, Speech::SILENT, false}, false, 2, 1, nullptr, true, true},
        {"160 silent connections from 10 stations, all at once, reconnecting; the phone roams: its served session "
         "left half-open, it reconnects once",
         {Stations(2, 10), 160, Speech::SILENT, true, true}, true, 0, 1, nullptr, true},
    };
    g_versionCalls = 0;
    Service().RegNotifyVersionCb([]() { ++g_versionCalls; });
    // One phone first, so lazily made process-wide objects exist before the baseline.
    EXPECT_EQ(Beat(0).id, 0u);
    close(mFd);
    mFd = -1;
    ASSERT_TRUE(WaitFor(NoSession));
    ASSERT_EQ(Phone({"--mode", "heartbeat", "--port", std::to_string(Service().mPort)}).Wait().status, 0);
    ASSERT_TRUE(WaitFor(NoSession));
    const Baseline baseline;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        g_device.NamePhone(row.namedFirst != nullptr ? row.namedFirst : row.named ? "127.0.0.1" : "");
        const long drops = ListenDrops();
        std::unique_ptr<Squatters> others = Squatters::Join(Service().mServer, row.others);
        ASSERT_EQ(others != nullptr, row.others.count > 0);
        if (row.namedFirst != nullptr) {
            ASSERT_TRUE(Service().mServer->GetServedSession());
            g_device.NamePhone(row.named ? "127.0.0.1" : "");
        }
        const ServerCpu cpu({others.get()});
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < row.phoneSessions; ++i) {
            SCOPED_TRACE("session " + std::to_string(i + 1));
            if (i > 0 && others) {
                // The slot is free again: the others are heard before the phone's next session.
                const long heard = others->Heard();
                ASSERT_TRUE(WaitFor([&]() { return others->Heard() > heard; }));
            }
            std::vector<std::string> args = {"--mode", "heartbeat", "--port", std::to_string(Service().mPort),
                                             "--count", "3", "--interval", "0.5", "--quiet",
                                             std::to_string(row.phoneQuietS), "--timeout", "60"};
            if (row.roams) {
                args.push_back("--roam");
            }
            Phone phone(args);
            if (row.namedOnceBothWait) {
                ASSERT_TRUE(WaitFor([]() { return SessionCount(Service().mServer) == 2; }));
                g_device.NamePhone("127.0.0.1");
            }
            PhoneRun run = phone.Wait();
            if (row.roams) {
                EXPECT_NE(run.Event("roamed").find("\"served\": true"), std::string::npos);
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            std::vector<std::string> beats = run.Events("heartbeat");
            EXPECT_EQ(beats.size(), 3u) << (run.lines.empty() ? std::string() : run.lines.back());
            // How soon is a figure: the phone's own wait (--timeout) is what bounds it here.
            const long first = beats.empty() ? -1 : PhoneRun::Number(beats[0], "since");
            // The PC's kernel never dropped the phone's handshake (its connect would have tried again).
            const long retransmits = PhoneRun::Number(run.Event("link"), "retransmits");
            EXPECT_EQ(retransmits, 0);
            // Those of the others are a figure, not a check: how far the accept loop keeps up with a
            // flood from this very process depends on the processor time it gets (the accept bench
            // measures it). Counted by the kernel in the suite's own network namespace; -1 without.
            const long dropped = g_ownNetwork ? ListenDrops() - drops : -1;
            std::cout << "[ phone    ] " << row.who << ": " << beats.size() << " of 3 replies, the first after "
                      << first << " ms, " << retransmits << " segments sent again, " << dropped
                      << " others' handshakes dropped; PC processor time " << cpu.Seconds() << " s in " << wall
                      << " s" << std::endl;
            ASSERT_TRUE(WaitFor([]() { return !Service().mServer->GetServedSession(); }));
        }
        EXPECT_EQ(g_versionCalls, 0);
        if (others && !row.others.reconnect) {
            // The phone took its slot: nobody else was left waiting.
            EXPECT_TRUE(WaitFor([&]() { return others->Open() == 0; }));
        }
        others.reset();
        ASSERT_TRUE(WaitFor(NoSession));
        EXPECT_EQ(baseline.Back(), "");
    }
    Service().RegNotifyVersionCb(nullptr);
    g_device.NamePhone("");
}

// The phone, not named yet, has its first session pushed out before it beats by a stream of silent
// stations never seen before. Its next connection, in the same stream, is served and every beat is
// answered. The row prints how long that connection waited for its first reply.
TEST_F(HeartbeatTest, ThePhonePushedOutOnceIsServedAtItsNextConnection)
{
    close(mFd);
    mFd = -1;
    g_device.NamePhone("");
    ASSERT_TRUE(WaitFor(NoSession));
    const std::shared_ptr<TcpServer> server = Service().mServer;
    int first = ConnectFrom("127.0.0.1", Service().mPort);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([&]() { return SessionCount(server) == 1; }));
    constexpr int STREAM = 600;  // 13 s of them
    auto stream = std::make_unique<Squatters>(Service().mPort, NewStations(STREAM), STREAM, Speech::SILENT, false,
                                              false, 46.0);
    EXPECT_TRUE(ClosedWithoutData(first));
    close(first);
    ASSERT_TRUE(WaitFor([&]() { return SessionCount(server) == TcpServer::MAX_WAITING; }));
    // One connection: closed before its beats are answered, the phone ends with an error.
    PhoneRun run = Phone({"--mode", "heartbeat", "--port", std::to_string(Service().mPort), "--count", "3",
                          "--interval", "0.5", "--timeout", "60"})
                       .Wait();
    EXPECT_EQ(run.status, 0) << (run.lines.empty() ? std::string() : run.lines.back());
    const std::vector<std::string> beats = run.Events("heartbeat");
    EXPECT_EQ(beats.size(), 3u);
    std::cout << "[ phone    ] pushed out once: " << beats.size() << " of 3 replies, the first "
              << (beats.empty() ? -1 : PhoneRun::Number(beats[0], "since")) << " ms after its connect" << std::endl;
    stream.reset();
    ASSERT_TRUE(WaitFor(NoSession));
}

// 2,000 stations, each a silent connection reconnecting the moment it is closed, from a process
// of their own, while the named phone connects and beats once a second: every beat is answered
// within the heartbeat's own time-out (the watchdog's interval, after which a cast would end),
// the first counted from the phone's first try to connect. The row prints how long each took and
// how many handshakes the kernel dropped (counted in the suite's own network namespace).
TEST_F(HeartbeatTest, TheNamedPhonesBeatsAreAnsweredUnderAWideSilentFlood)
{
    close(mFd);
    mFd = -1;
    ASSERT_TRUE(WaitFor(NoSession));
    const long drops = ListenDrops();
    NevraTest::Child stations;
    NevraTest::Launch launch;
    launch.argv = {STATIONS_BIN, "2000", "2000", std::to_string(Service().mPort)};
    ASSERT_TRUE(stations.Start(launch));
    std::string line;
    ASSERT_TRUE(stations.ReadLine(line, NevraTest::Scaled(120000)));
    ASSERT_EQ(line, "connected");
    PhoneRun run = Phone({"--mode", "heartbeat", "--port", std::to_string(Service().mPort), "--count", "5",
                          "--interval", "1", "--timeout", "60"})
                       .Wait();
    EXPECT_EQ(run.status, 0) << (run.lines.empty() ? std::string() : run.lines.back());
    const std::vector<std::string> beats = run.Events("heartbeat");
    ASSERT_EQ(beats.size(), 5u);
    std::cout << "[ phone    ] 2,000 silent stations: the first reply " << PhoneRun::Number(beats[0], "since")
              << " ms after the phone's first try to connect; the replies took";
    for (const auto& beat : beats) {
        std::cout << " " << PhoneRun::Number(beat, "ms");
    }
    std::cout << " ms; " << PhoneRun::Number(run.Event("link"), "retransmits") << " of its segments sent again; "
              << (g_ownNetwork ? ListenDrops() - drops : -1) << " handshakes dropped" << std::endl;
    EXPECT_LE(PhoneRun::Number(beats[0], "since"), HeartbeatService::WATCHDOG_INTERVAL_MS);
    for (const auto& beat : beats) {
        EXPECT_LE(PhoneRun::Number(beat, "ms"), HeartbeatService::WATCHDOG_INTERVAL_MS) << beat;
    }
}

// Phones that connect and hang up again while a station stays on the hotspot: the link watch
// is the service's one thread, not one more per session.
TEST_F(HeartbeatTest, ReconnectingPhonesAddNoThreads)
{
    FakeHotspot hotspot;
    Service().RegHotspotStatus(&hotspot);
    close(mFd);
    mFd = -1;
    ASSERT_TRUE(WaitFor(NoSession));
    const int threads = ThreadCount();
    for (uint32_t i = 0; i < 300; ++i) {
        mFd = NevraTest::ConnectToLoopback(Service().mPort);
        ASSERT_GE(mFd, 0) << i;
        Beat(i);
        close(mFd);
        mFd = -1;
        ASSERT_TRUE(WaitFor(NoSession)) << i;
    }
    // The watch itself may be new: one thread more at most, and a reader still ending.
    EXPECT_TRUE(WaitFor([&]() { return ThreadCount() <= threads + 2; }))
        << "threads " << ThreadCount() << " vs " << threads;
    Service().RegHotspotStatus(nullptr);
}

// A thread that cannot be made ends that connection or operation with a log line; the program
// goes on and the next phone is served.
struct ThreadFault {
    const char* what;   // the thread that cannot start
    bool startFails;    // the service's start fails (else the phone's connection is closed)
};

TEST_F(HeartbeatTest, AThreadThatCannotStartEndsOnlyItsConnection)
{
    const ThreadFault faults[] = {
        {"accept", true},
        {"admission", true},
        {"session reader", false},
        {"link watch", false},
    };
    FakeHotspot hotspot;
    close(mFd);
    mFd = -1;
    ASSERT_TRUE(WaitFor(NoSession));
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        Service().RegHotspotStatus(&hotspot);
        // A link watch already running would not be started again: the first row finds none.
        Service().Stop();
        std::string what = f.what;
        SetThreadStartFault([what](const char* name) { return what == name; });
        if (f.startFails) {
            EXPECT_NE(Service().Start(), ACTION_SUCCESS);
        } else {
            ASSERT_EQ(Service().Start(), ACTION_SUCCESS);
            int fd = NevraTest::ConnectToLoopback(Service().mPort);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(ClosedWithoutData(fd));
            close(fd);
        }
        SetThreadStartFault(nullptr);
        Service().Stop();
        ASSERT_EQ(Service().Start(), ACTION_SUCCESS);
        mFd = NevraTest::ConnectToLoopback(Service().mPort);
        ASSERT_GE(mFd, 0);
        EXPECT_EQ(Beat(1).id, 1u);
        close(mFd);
        mFd = -1;
        ASSERT_TRUE(WaitFor(NoSession));
        Service().RegHotspotStatus(nullptr);
    }
}

struct Owner {
    void Fire() { ++calls; }
    std::atomic<int> calls{0};
};

TEST(Timer, CancelledDelayNeverFiresEvenWhenRestartedAtOnce)
{
    Owner owner;
    Timer timer;
    timer.Arm();
    timer.StartOnce(300, &Owner::Fire, &owner);
    timer.Disarm();
    timer.Arm();
    timer.StartOnce(600, &Owner::Fire, &owner);
    ASSERT_TRUE(WaitFor([&]() { return owner.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(owner.calls, 1);
}

TEST(Timer, WatchdogFedInTimeNeverFiresAndFiresAfterAGap)
{
    Owner owner;
    Timer timer;
    timer.Arm();
    timer.StartLoop(1000, &Owner::Fire, &owner);
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        timer.Feed();
    }
    EXPECT_EQ(owner.calls, 0);
    ASSERT_TRUE(WaitFor([&]() { return owner.calls.load() >= 2; }));
    timer.Disarm();
}

// Destroying a timer whose threads still wait ends them without a call and without touching it.
TEST(Timer, DestructionEndsWaitingThreads)
{
    Owner owner;
    int threads = ThreadCount();
    {
        Timer timer;
        timer.Arm();
        timer.StartOnce(60000, &Owner::Fire, &owner);
        timer.StartLoop(60000, &Owner::Fire, &owner);
    }
    EXPECT_TRUE(WaitFor([&]() { return ThreadCount() <= threads; }));
    EXPECT_EQ(owner.calls, 0);
}

}  // namespace
