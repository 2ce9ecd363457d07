// Socket, framing, message parsing and the server, against raw loopback clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <cerrno>
#include <netinet/in.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conntest.h"
#include "connectmngr/controlhandler.h"
#include "connectmngr/heartbeathandler.h"
#include "connectmngr/heartbeatservice.h"
#include "errorcode.h"
#include "loopback.h"
#include "tcpmngr/acceptqueue.h"
#include "tcpmngr/admission.h"
#include "tcpmngr/peerbudget.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/tcpsocket.h"
#include "testutils.h"

using namespace conntest;
using namespace Nevra;
using namespace Nevra::ErrorCode::CommonStatus;
using namespace Nevra::ErrorCode::TcpErrorCode;

namespace {

LoopbackDevice g_device;
FakeCast g_cast;

// The reply as the JSON library's default stream writer styles it.
const std::string kHeartbeatResp0 = "{\n\t\"ConnectionStatus\" : 0,\n\t\"OperType\" : \"HeartbeatResp\"\n}";

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
        SingletonNew<HeartbeatService>::GetInstance().RegCastStatus(&g_cast);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// A heartbeat server on loopback that records the status codes its sessions report.
struct HeartbeatServer {
    explicit HeartbeatServer(bool serveNamedPhone = false)
    {
        server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
        server->SetServeNamedPhone(serveNamedPhone);
        server->mSessionStatusCb = [this](int code) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(code);
        };
        EXPECT_EQ(server->Start(), ACTION_SUCCESS);
        port = server->GetListenPort();
    }
    ~HeartbeatServer() { server->Stop(); }
    int Count(int code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    // The owner hears of a session's end just before its slot is freed: the next phone must
    // wait for the slot, or it is refused.
    bool WaitForFreeSlot()
    {
        return WaitFor([this]() {
            std::lock_guard<std::mutex> lock(server->mSessionMutex);
            return server->mSessions.empty();
        });
    }
    std::shared_ptr<TcpServer> server;
    int port = 0;
    std::mutex mutex;
    std::vector<int> codes;
};

TEST(TcpSocket, CreateBindsKernelPortOnLoopbackAndRefusesForeignAddress)
{
    TcpSocket ok("127.0.0.1", 0);
    EXPECT_EQ(ok.Create(), ACTION_SUCCESS);
    EXPECT_GT(ok.GetPort(), 0u);
    ok.Close();
    std::string peer = "unchanged";
    errno = EINTR;  // a stale passing error must not make the accept loop retry a closed socket
    EXPECT_EQ(ok.Accept(peer), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(peer, "unchanged");
    TcpSocket foreign("192.0.2.1", 0);
    EXPECT_EQ(foreign.Create(), TCP_BIND_FAILED);
    EXPECT_EQ(foreign.GetFd(), 0);
}

// The kernel's line on a listening socket: the connections it completed that nobody accepted yet,
// fewer again as they are accepted; none on a closed socket.
TEST(TcpSocket, WaitingInLineCountsConnectionsNotYetAccepted)
{
    TcpSocket listening("127.0.0.1", 0);
    ASSERT_EQ(listening.Create(), ACTION_SUCCESS);
    EXPECT_EQ(listening.WaitingInLine(), 0u);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(NevraTest::ConnectToLoopback(static_cast<int>(listening.GetPort())));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_TRUE(WaitFor([&]() { return listening.WaitingInLine() == 3; }));
    std::string peer;
    const int accepted = listening.Accept(peer);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(listening.WaitingInLine(), 2u);
    close(accepted);
    listening.Close();
    EXPECT_EQ(listening.WaitingInLine(), 0u);
    for (int fd : clients) {
        close(fd);
    }
}

// Reads on a connected pair: a read that times out with part of the bytes in keeps them.
TEST(TcpSocket, ReadOutcomes)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TcpSocket reader(pair[0]);
    unsigned char buf[20] = {0};
    EXPECT_EQ(reader.Receive(pair[0], buf, 0, 1), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(reader.Receive(pair[0], buf, sizeof(buf), 1), TCP_RECEIVE_AGAIN);

    std::thread late([&]() {
        ASSERT_EQ(write(pair[1], "0123456789", 10), 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_EQ(write(pair[1], "abcdefghij", 10), 10);
    });
    EXPECT_EQ(reader.Receive(pair[0], buf, sizeof(buf), 1), ACTION_SUCCESS);
    late.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 20), "0123456789abcdefghij");

    ASSERT_EQ(write(pair[1], "0123456789", 10), 10);
    close(pair[1]);
    EXPECT_EQ(reader.Receive(pair[0], buf, sizeof(buf), 1), ACTION_FAILED);
    EXPECT_EQ(reader.Send(pair[0], buf, sizeof(buf)), ACTION_FAILED);  // no SIGPIPE either
}

struct MessageCase {
    const char* json;
    const char* key;
    const char* text;
    int asInt;
    int64_t asInt64;
};
const MessageCase kMessageCases[] = {
    {"{\"FileSize\":12}", "FileSize", "12", 12, 12},
    {"{\"FileSize\":12.9}", "FileSize", "12.9", 12, 0},
    {"{\"FileSize\":\"12\"}", "FileSize", "12", 0, 0},
    {"{\"FileSize\":5000000000}", "FileSize", "5000000000", 0, 5000000000LL},
    {"{\"FileSize\":-1}", "FileSize", "-1", -1, -1},
    {"{\"Other\":1}", "FileSize", "", 0, 0},
    {"[1,2]", "FileSize", "", 0, 0},
    {"plain words", "FileSize", "", 0, 0},
    {"{\"OperType\":5}", "OperType", "5", 5, 5},
};

TEST(TcpMessage, MemberReads)
{
    for (const auto& c : kMessageCases) {
        TcpMessage a(c.json, static_cast<int>(strlen(c.json)));
        EXPECT_EQ(a.GetKeyValue(c.key), c.text) << c.json;
        TcpMessage b(c.json, static_cast<int>(strlen(c.json)));
        EXPECT_EQ(b.GetValueInt(c.key), c.asInt) << c.json;
        TcpMessage d(c.json, static_cast<int>(strlen(c.json)));
        EXPECT_EQ(d.GetValueInt64(c.key), c.asInt64) << c.json;
    }
}

// What the heartbeat session does with each kind of input.
struct FrameCase {
    const char* name;
    std::string bytes;
    bool byteByByte;
    std::vector<uint32_t> replyIds;  // replies expected, in order
    bool sessionEnds;                // 605 and the connection closed
};

std::vector<FrameCase> FrameCases()
{
    Frame good{0x0BEF, 2, 7, kHeartbeatReq};
    Frame second{0x0BEF, 2, 8, kHeartbeatReq};
    Frame badMagic{0x0BEE, 2, 7, kHeartbeatReq};
    std::string padded = kHeartbeatReq + std::string(4096 - kHeartbeatReq.size(), ' ');
    Frame full{0x0BEF, 2, 9, padded};
    return {
        {"one frame", Encode(good), false, {7}, false},
        {"byte by byte", Encode(good), true, {7}, false},
        {"two frames in one segment", Encode(good) + Encode(second), false, {7, 8}, false},
        {"payload of 4096 bytes", Encode(full), false, {9}, false},
        {"wrong magic", Encode(badMagic), false, {}, true},
        {"length above 4096", Encode(Frame{0x0BEF, 2, 7, std::string(4097, ' ')}), false, {}, true},
        {"length 0", Encode(Frame{0x0BEF, 2, 7, ""}), false, {}, true},
        {"not JSON", Encode(Frame{0x0BEF, 2, 7, "hello"}) + Encode(good), false, {7}, false},
        {"unknown operation", Encode(Frame{0x0BEF, 2, 6, "{\"OperType\":\"heartbeatreq\"}"}) + Encode(good), false,
         {7}, false},
    };
}

TEST(TcpSession, Framing)
{
    for (const auto& c : FrameCases()) {
        HeartbeatServer hb;
        int fd = NevraTest::ConnectToLoopback(hb.port);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(SendBytes(fd, c.bytes, c.byteByByte)) << c.name;
        for (uint32_t id : c.replyIds) {
            Frame reply;
            ASSERT_TRUE(ReadFrame(fd, reply)) << c.name;
            EXPECT_EQ(reply.magic, 0x0BEFu) << c.name;
            EXPECT_EQ(reply.version, 2u) << c.name;
            EXPECT_EQ(reply.id, id) << c.name;
            EXPECT_EQ(reply.payload, kHeartbeatResp0) << c.name;
        }
        if (c.sessionEnds) {
            EXPECT_TRUE(ClosedWithoutData(fd)) << c.name;
            EXPECT_TRUE(WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == 1; })) << c.name;
        } else {
            // Still served afterwards.
            ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, 99, kHeartbeatReq})));
            Frame again;
            ASSERT_TRUE(ReadFrame(fd, again)) << c.name;
            EXPECT_EQ(again.id, 99u) << c.name;
        }
        close(fd);
    }
}

TEST(TcpSession, VersionBelowTwoReportedOnceAndStillHandled)
{
    HeartbeatServer hb;
    int fd = NevraTest::ConnectToLoopback(hb.port);
    ASSERT_GE(fd, 0);
    for (uint32_t version : {2u, 1u, 1u, 0u}) {
        ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, version, version, kHeartbeatReq})));
        Frame reply;
        ASSERT_TRUE(ReadFrame(fd, reply)) << version;
        EXPECT_EQ(reply.id, version);
    }
    EXPECT_EQ(hb.Count(TCP_VERSION_UNCOMP), 1);
    EXPECT_EQ(hb.Count(TCP_RECEIVE_FAILED), 0);
    close(fd);
}

// A payload that comes after the 2-second receive time-out still belongs to its header.
TEST(TcpSession, LatePayloadIsNotTakenForAHeader)
{
    HeartbeatServer hb;
    int fd = NevraTest::ConnectToLoopback(hb.port);
    ASSERT_GE(fd, 0);
    std::string bytes = Encode(Frame{0x0BEF, 2, 5, kHeartbeatReq});
    ASSERT_TRUE(SendBytes(fd, bytes.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    ASSERT_TRUE(SendBytes(fd, bytes.substr(20)));
    Frame reply;
    ASSERT_TRUE(ReadFrame(fd, reply));
    EXPECT_EQ(reply.id, 5u);
    EXPECT_EQ(hb.Count(TCP_RECEIVE_FAILED), 0);
    close(fd);
}

TEST(TcpSession, SendDataSizeLimit)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto session = std::make_shared<TcpSession>(pair[0], std::make_shared<HeartBeartHandler>());
    session->mRunning = true;
    std::string payload(4076, 'x');
    EXPECT_EQ(session->SendData(payload.data(), payload.size(), 3), ACTION_SUCCESS);
    Frame f;
    ASSERT_TRUE(ReadFrame(pair[1], f));
    EXPECT_EQ(f.payload.size(), 4076u);
    EXPECT_EQ(f.id, 3u);
    payload.push_back('x');
    EXPECT_EQ(session->SendData(payload.data(), payload.size(), 3), INVALID_INPUT_PARAMETER);
    session->Stop();
    EXPECT_EQ(session->SendData("x", 1, 0), ACTION_FAILED);  // never on a stopped session
    close(pair[1]);
}

bool Answered(int fd, uint32_t id)
{
    Frame reply;
    return SendBytes(fd, Encode(Frame{0x0BEF, 2, id, kHeartbeatReq})) && ReadFrame(fd, reply) && reply.id == id;
}

// Once the discovery pairing has named the phone's address, a session from there is served and
// those waiting from elsewhere give way; nobody else gets in until it ends.
TEST(TcpServer, TheNamedPhoneTakesItsSlot)
{
    HeartbeatServer hb(true);
    int other = ConnectFrom("127.0.0.2", hb.port);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(Answered(other, 1));  // nobody named yet: a waiting session is answered too

    g_device.NamePhone("127.0.0.1");
    int phone = NevraTest::ConnectToLoopback(hb.port);
    ASSERT_GE(phone, 0);
    EXPECT_TRUE(ClosedWithoutData(other));
    close(other);
    EXPECT_TRUE(Answered(phone, 2));
    int late = ConnectFrom("127.0.0.3", hb.port);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(ClosedWithoutData(late));
    close(late);
    EXPECT_TRUE(Answered(phone, 3));
    EXPECT_EQ(hb.Count(TCP_RECEIVE_FAILED), 0);

    close(phone);
    ASSERT_TRUE(WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == 1; }));
    ASSERT_TRUE(hb.WaitForFreeSlot());
    late = ConnectFrom("127.0.0.3", hb.port);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(Answered(late, 4));
    close(late);
    g_device.NamePhone("");
}

// Several sessions wait at once; when a cap is reached the oldest waiting session of the
// busiest address gives way, and only that one.
TEST(TcpServer, WaitingSessionsGiveWayOldestOfTheBusiestFirst)
{
    HeartbeatServer hb;
    std::vector<int> fds;
    auto add = [&](const std::string& from) {
        int fd = ConnectFrom(from, hb.port);
        EXPECT_GE(fd, 0) << from;
        fds.push_back(fd);
        // Answered: its session is saved before the next one comes.
        EXPECT_TRUE(Answered(fd, static_cast<uint32_t>(fds.size()))) << from;
    };
    for (size_t i = 0; i < TcpServer::MAX_WAITING_PER_SOURCE; ++i) {
        add("127.0.0.2");
    }
    add("127.0.0.2");  // over the cap of its address: its own oldest gives way
    EXPECT_TRUE(ClosedWithoutData(fds[0]));
    for (int i = 3; static_cast<size_t>(i) < 3 + TcpServer::MAX_WAITING - TcpServer::MAX_WAITING_PER_SOURCE; ++i) {
        add("127.0.0." + std::to_string(i));
    }
    add("127.0.0.100");  // over the cap in all: the busiest address (127.0.0.2) gives way again
    EXPECT_TRUE(ClosedWithoutData(fds[1]));
    for (size_t i = 2; i < fds.size(); ++i) {
        EXPECT_TRUE(Answered(fds[i], 100 + static_cast<uint32_t>(i))) << i;
    }
    for (int fd : fds) {
        close(fd);
    }
    // Those that gave way ended quietly; the others' ends are reported.
    EXPECT_TRUE(WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == static_cast<int>(fds.size()) - 2; }));
}

// Who gives way to a newcomer when the places are full, from what the server knows of each waiting
// session. Each session: its address's count (the newcomer's own counted), how it was heard, and
// flags: g its address gave way lately, t it took its turn, n from the named phone's address, f it
// was waiting when the newcomer's connection came; and when its chance to answer ends (ms).
struct GiveWayCase {
    const char* why;
    std::vector<Admission::Waiting> sessions;
    Admission::Newcomer newcomer;
    int givesWay;  // the index of the session that gives way; -1: nobody
    bool itsTurn;
    int chanceEndsOf;  // with nobody: whose chance the newcomer waits out; -1: nobody's
};

TEST(Admission, WhoGivesWay)
{
    using H = Admission::Heard;
    const Admission::Clock::time_point t0 = Admission::Clock::now();
    auto w = [&](size_t count, H heard, const std::string& flags, int chanceEndsMs = 2000) {
        auto has = [&](char c) { return flags.find(c) != std::string::npos; };
        return Admission::Waiting{count,    heard,     has('g'), has('t'), has('n'),
                                  has('f'), t0 + std::chrono::milliseconds(chanceEndsMs)};
    };
    const H A = H::ANSWERED;
    const H C = H::WITHIN_CHANCE;
    const H S = H::SILENT;
    const Admission::Newcomer fresh{false, false};
    const Admission::Newcomer returning{false, true};
    const Admission::Newcomer named{true, false};
    const GiveWayCase cases[] = {
        {"the busiest address, even one that answered", {w(1, S, ""), w(2, A, ""), w(2, A, "")}, fresh, 1, false, -1},
        {"silent before within its chance", {w(1, A, ""), w(1, C, ""), w(1, S, ""), w(1, C, "")}, fresh, 2, false, -1},
        {"within its chance before answered", {w(1, A, ""), w(1, C, ""), w(1, A, "")}, fresh, 1, false, -1},
        {"alike but for the address that gave way lately", {w(1, S, ""), w(1, S, "g")}, fresh, 1, false, -1},
        {"all alike: the oldest", {w(1, S, ""), w(1, S, "")}, fresh, 0, false, -1},
        {"within its chance from an address that gave way lately: silent already",
         {w(1, S, ""), w(1, C, "g")}, fresh, 1, false, -1},
        {"answered from an address that gave way lately: still answered", {w(1, C, ""), w(1, A, "g")}, fresh, 0, false,
         -1},
        {"the named phone's sessions never give way to a stranger", {w(3, S, "n"), w(1, A, "")}, fresh, 1, false, -1},
        {"a stranger among the named phone's sessions alone: nobody", {w(1, S, "n"), w(1, C, "nf")}, fresh, -1, false,
         -1},
        {"the named phone's newcomer: its own busier address first", {w(2, S, "n"), w(1, S, "")}, named, 0, false, -1},
        {"the named phone's newcomer waits out nobody's chance", {w(1, C, "gf")}, {true, false}, 0, false, -1},
        {"took its turn: keeps its chance before a newcomer that never gave way",
         {w(1, C, "f"), w(1, C, "gtf")}, fresh, 0, false, -1},
        {"took its turn: silent already before a returning newcomer", {w(1, C, "f"), w(1, C, "gtf")}, returning, 1,
         false, -1},
        {"returning: waits out the chances of those that came first, until the first is over",
         {w(1, C, "f", 1500), w(1, C, "f", 900)}, returning, -1, false, 1},
        {"returning: an answered station gives way instead", {w(1, C, "f"), w(1, A, "f")}, returning, 1, false, -1},
        {"returning: a silent station gives way instead", {w(1, C, "f"), w(1, S, "")}, returning, 1, false, -1},
        {"returning: one behind it in line where nobody else may, its turn",
         {w(1, C, "f"), w(1, C, ""), w(1, C, "")}, returning, 1, true, -1},
        {"returning: behind it in line, the busiest address first", {w(1, C, ""), w(2, C, ""), w(2, C, "")}, returning,
         1, true, -1},
        {"returning: another may give way, so one behind it in line keeps its place",
         {w(1, C, ""), w(1, A, "f")}, returning, 1, false, -1},
        {"returning: the named phone's session behind it in line is spared", {w(1, C, "nf"), w(1, C, "n")}, returning,
         -1, false, -1},
        {"nobody waiting", {}, fresh, -1, false, -1},
        {"the named phone may be in line behind a stranger: nobody gives way, whatever they are",
         {w(2, S, "g"), w(1, S, "")}, {false, false, true}, -1, false, -1},
        {"the named phone's own newcomer takes a place whatever the line", {w(1, S, ""), w(1, A, "")},
         {true, false, true}, 0, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Admission::Choice choice = Admission::WhoGivesWay(c.sessions, c.newcomer);
        EXPECT_EQ(choice.givesWay, c.givesWay < 0 ? Admission::Choice::NOBODY : static_cast<size_t>(c.givesWay));
        EXPECT_EQ(choice.itsTurn, c.itsTurn);
        if (c.givesWay < 0) {
            const Admission::Clock::time_point waitsFor =
                c.chanceEndsOf < 0 ? Admission::Clock::time_point::max()
                                   : c.sessions[static_cast<size_t>(c.chanceEndsOf)].chanceEnds;
            EXPECT_EQ(choice.chanceEnds, waitsFor);
        }
    }
}

// Places run short among addresses of one session each: a session that has spoken outlasts
// silent ones; an address's first give-way of the minute is spared, so that its next session is
// judged as a new station's before newcomers that never gave way; before a newcomer that gave way
// itself, and after a second give-way, an address that had to give way lately gives way before
// one that never did; and while the places are full, an address penalised so has its new
// connection wait without a session and without closing anybody, and served where it waits once
// its penalty is over.
TEST(TcpServer, AdmissionKeepsTheSessionThatGotFurthest)
{
    HeartbeatServer hb;
    std::map<int, int> fds;  // by the last number of the address
    auto connectFrom = [&](int station) {
        fds[station] = ConnectFrom("127.0.0." + std::to_string(station), hb.port);
        return fds[station] >= 0;
    };
    auto hangUp = [&](int station) {
        close(fds[station]);
        fds[station] = -1;
    };
    auto waiting = [&](size_t n) { return WaitFor([&]() { return SessionCount(hb.server) == n; }); };
    for (int station = 2; station < 2 + static_cast<int>(TcpServer::MAX_WAITING); ++station) {
        ASSERT_TRUE(connectFrom(station));
        ASSERT_TRUE(waiting(static_cast<size_t>(station - 1)));  // accepted in this order
    }
    EXPECT_TRUE(Answered(fds[2], 1));  // the oldest has spoken

    ASSERT_TRUE(connectFrom(100));
    EXPECT_TRUE(ClosedWithoutData(fds[3]));  // the oldest silent one gave way
    hangUp(3);

    // A free place takes an address that gave way at once. Back on its spared give-way, it is
    // judged as a new station before a newcomer that never gave way: the older 127.0.0.4 goes.
    hangUp(17);
    ASSERT_TRUE(waiting(TcpServer::MAX_WAITING - 1));
    ASSERT_TRUE(connectFrom(3));
    ASSERT_TRUE(waiting(TcpServer::MAX_WAITING));
    ASSERT_TRUE(connectFrom(101));
    EXPECT_TRUE(ClosedWithoutData(fds[4]));
    hangUp(4);
    // 127.0.0.4 comes back on its own spared give-way: before a newcomer that gave way itself,
    // 127.0.0.3 counts as one that gave way lately, and goes; its second give-way of the minute.
    ASSERT_TRUE(connectFrom(4));
    EXPECT_TRUE(ClosedWithoutData(fds[3]));
    hangUp(3);

    ASSERT_TRUE(connectFrom(3));
    ASSERT_TRUE(SendBytes(fds[3], Encode(Frame{0x0BEF, 2, 3, kHeartbeatReq})));
    // Well within its penalty: held, nobody gave way to it.
    struct pollfd held = {fds[3], POLLIN, 0};
    EXPECT_EQ(poll(&held, 1, 1000), 0);
    EXPECT_EQ(SessionCount(hb.server), TcpServer::MAX_WAITING);
    Frame reply;
    ASSERT_TRUE(ReadFrame(fds[3], reply, TcpServer::PENALTY_MS + 3000));
    EXPECT_EQ(reply.id, 3u);
    // Before it, a newcomer that gave way itself, 127.0.0.4 counts as one that gave way lately.
    EXPECT_TRUE(ClosedWithoutData(fds[4]));
    EXPECT_TRUE(Answered(fds[2], 2));
    for (const auto& f : fds) {
        if (f.second >= 0) {
            close(f.second);
        }
    }
}

// The admission's memory of addresses that had to give way is bounded: a new address finds it
// full and forgets whoever is past remembering, failing that whoever would be forgotten first.
struct MemoryRow {
    const char* name;
    bool firstExpired;  // the first entry in the memory's order is past remembering
};

TEST(TcpServer, AdmissionMemoryStaysBounded)
{
    const MemoryRow rows[] = {
        {"nobody past remembering: the one to be forgotten first goes", false},
        {"the first entry past remembering: it goes, and nobody else", true},
    };
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> peers;
    for (size_t i = 0; i < TcpServer::MAX_REMEMBERED; ++i) {
        peers.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    std::sort(peers.begin(), peers.end());  // the memory's order
    const size_t soonest = peers.size() / 2;
    const std::string newcomer = "10.9.9.9";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
        std::lock_guard<std::mutex> lock(server->mSessionMutex);
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < peers.size(); ++i) {
            Clock::time_point marked = now - std::chrono::milliseconds(i == soonest ? 2000 : 1000);
            if (i == 0 && row.firstExpired) {
                marked = now - std::chrono::milliseconds(TcpServer::REMEMBER_MS + 1);
            }
            server->MarkGaveWay(peers[i], marked);
        }
        server->MarkGaveWay(newcomer, now);
        EXPECT_TRUE(server->GaveWayLately(newcomer, now));
        const std::string forgotten = row.firstExpired ? peers.front() : peers[soonest];
        EXPECT_FALSE(server->GaveWayLately(forgotten, now));
        size_t remembered = 0;
        for (const auto& peer : peers) {
            remembered += server->GaveWayLately(peer, now) ? 1 : 0;
        }
        EXPECT_EQ(remembered, peers.size() - 1);
    }
}

// An address's first give-way within a minute carries no penalty, so that a phone pushed out once
// is served at its next connection; another within that minute does, so that stations that
// reconnect as fast as they are closed churn through the places once at most. Either way the
// address is remembered as one that gave way lately; only after its spared give-way alone does
// its next session count as a new station's.
struct PenaltyRow {
    const char* why;
    std::vector<int> gaveWayAtMs;
    int askedAtMs;
    bool penalised;
    bool spared;  // its give-ways of late are its spared one alone: its next session counts as new
};

TEST(TcpServer, OneGiveWayAMinuteIsSparedThePenalty)
{
    constexpr int P = TcpServer::PENALTY_MS;
    constexpr int M = TcpServer::SPARED_EVERY_MS;
    const PenaltyRow rows[] = {
        {"never gave way", {}, 0, false, false},
        {"gave way once", {0}, 0, false, true},
        {"a second give-way within the minute", {0, 1000}, 1000, true, false},
        {"a second give-way within the minute, its penalty over", {0, 1000}, 1000 + P, false, false},
        {"a third give-way, after the second's penalty", {0, 1000, 1000 + P}, 1000 + P, true, false},
        {"a second give-way just short of a minute after the first", {0, M - 1}, M - 1, true, false},
        {"a give-way a minute after the spared one", {0, 1000, M}, M, false, true},
        {"the give-way after that", {0, 1000, M, M + 1000}, M + 1000, true, false},
    };
    using Clock = std::chrono::steady_clock;
    const std::string peer = "10.1.1.1";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
        std::lock_guard<std::mutex> lock(server->mSessionMutex);
        const Clock::time_point t0 = Clock::now();
        auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
        for (int ms : row.gaveWayAtMs) {
            server->MarkGaveWay(peer, at(ms));
        }
        EXPECT_EQ(server->Penalised(peer, at(row.askedAtMs)), row.penalised);
        EXPECT_EQ(server->SparedLately(peer, at(row.askedAtMs)), row.spared);
        EXPECT_EQ(server->GaveWayLately(peer, at(row.askedAtMs)), !row.gaveWayAtMs.empty());
    }
}

TEST(TcpServer, StopClosesSessionsQuietlyAndStartsAgain)
{
    HeartbeatServer hb;
    EXPECT_EQ(std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>())->GetListenPort(), ACTION_FAILED);
    int fd = NevraTest::ConnectToLoopback(hb.port);
    ASSERT_GE(fd, 0);
    Frame reply;
    ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, 1, kHeartbeatReq})));
    ASSERT_TRUE(ReadFrame(fd, reply));
    int oldPort = hb.port;
    EXPECT_EQ(hb.server->Stop(), ACTION_SUCCESS);
    EXPECT_TRUE(ClosedWithoutData(fd));
    close(fd);
    EXPECT_EQ(NevraTest::ConnectToLoopback(oldPort), -1);
    EXPECT_EQ(hb.server->GetListenPort(), oldPort);
    EXPECT_EQ(hb.Count(TCP_RECEIVE_FAILED), 0);

    ASSERT_EQ(hb.server->Start(), ACTION_SUCCESS);
    fd = NevraTest::ConnectToLoopback(hb.server->GetListenPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, 4, kHeartbeatReq})));
    ASSERT_TRUE(ReadFrame(fd, reply));
    EXPECT_EQ(reply.id, 4u);
    close(fd);
}

// Running out of descriptors for a moment does not end the accept loop.
//
// The limit is process wide, so the shortage runs in a child process of its own. No object may
// be made while the limit is low: the sanitizer's vptr check probes memory through a pipe, and
// would report every object it meets for the first time while no descriptor is free. So the
// server is up and waiting for connections first. After the limit drops, a signal wakes each
// thread waiting in accept (each holds a number for the connection it waits for) and its handler
// takes every free number, and only then does the phone connect.
// Every number left below the limit, taken on the accept threads.
int g_held[64];
std::atomic<int> g_heldCount{0};
std::atomic<int> g_nudged{0};

void Nudge(int)
{
    // The last dup fails by design: the thread it interrupts must find its errno as it was.
    const int savedErrno = errno;
    int count = g_heldCount.load();
    int fd = -1;
    while (count < 64 && (fd = dup(0)) >= 0) {
        g_held[count++] = fd;
    }
    g_heldCount = count;
    ++g_nudged;
    errno = savedErrno;
}

// The threads of this process that wait in accept, from /proc's per-thread system call.
std::vector<pid_t> ThreadsWaitingInAccept()
{
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return found;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        if (in >> number && number == SYS_accept4 && std::atol(entry->d_name) != getpid()) {
            found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
    closedir(dir);
    return found;
}

int DescriptorShortageChild()
{
    struct sigaction nudge {};
    nudge.sa_handler = Nudge;  // no SA_RESTART: the waiting accept returns EINTR
    if (sigaction(SIGUSR1, &nudge, nullptr) != 0) {
        return 1;
    }
    HeartbeatServer hb;
    int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (hb.port <= 0 || queued < 0) {
        return 2;
    }
    std::vector<pid_t> acceptors;
    if (!WaitFor([&]() {
            acceptors = ThreadsWaitingInAccept();
            return acceptors.size() == static_cast<size_t>(TcpServer::ACCEPT_THREADS);
        })) {
        return 3;
    }
    struct rlimit saved {};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        return 4;
    }
    int lowestFree = dup(0);  // every number below it is taken
    if (lowestFree < 0) {
        return 5;
    }
    close(lowestFree);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        return 6;
    }
    // A waiting accept has given its number back by the time the signal's handler runs on its
    // thread; the handler takes it and any other left below the limit, so the next accept finds
    // none.
    for (size_t i = 0; i < acceptors.size(); ++i) {
        syscall(SYS_tgkill, getpid(), acceptors[i], SIGUSR1);
        if (!WaitFor([&]() { return g_nudged.load() > static_cast<int>(i); }, 5000)) {
            setrlimit(RLIMIT_NOFILE, &saved);
            return 10;
        }
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(hb.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(queued, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    // Several accepts fail for want of a descriptor meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (setrlimit(RLIMIT_NOFILE, &saved) != 0 || connected != 0) {
        return 7;
    }
    for (int i = 0; i < g_heldCount.load(); ++i) {
        close(g_held[i]);
    }

    Frame reply;
    if (!SendBytes(queued, Encode(Frame{0x0BEF, 2, 2, kHeartbeatReq})) || !ReadFrame(queued, reply)) {
        return 8;
    }
    close(queued);
    return reply.id == 2u ? 0 : 9;
}

TEST(TcpServerDeathTest, AcceptSurvivesDescriptorShortage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(DescriptorShortageChild()), ::testing::ExitedWithCode(0), "");
}

// A phone gone without a word leaves a half-open connection: in a network namespace of its own,
// the loopback link goes down under a quiet session, and the server's keep-alive ends it.
int HalfOpenChild()
{
    if (!OwnNetworkNamespace()) {
        return 2;
    }
    HeartbeatServer hb;  // no bound on silence: only the keep-alive can notice
    int fd = NevraTest::ConnectToLoopback(hb.port);
    Frame reply;
    if (fd < 0 || !SendBytes(fd, Encode(Frame{0x0BEF, 2, 1, kHeartbeatReq})) || !ReadFrame(fd, reply)) {
        return 3;
    }
    if (!SetLoopback(false)) {
        return 4;
    }
    bool ended = WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == 1; }, 30000);
    close(fd);
    return ended ? 0 : 5;
}

TEST(TcpServerDeathTest, HalfOpenConnectionEndsWithinSeconds)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(HalfOpenChild()), ::testing::ExitedWithCode(0), "");
}

// A phone that is gone before its handshake request could be written does not keep the only
// session slot: the next phone gets its handshake request.
TEST(TcpServer, FailedSessionStartFreesTheSlot)
{
    // The first phone resets its connection while the server holds the session back, between
    // saving it and writing its handshake request, so that the write fails.
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(first, 0);
    std::atomic<bool> resetDone{false};
    std::atomic<bool> connected{false};
    auto server = std::make_shared<TcpServer>(std::make_unique<ControlHandler>());
    server->mShouldAuth = true;
    server->SetPin("123456");
    server->mSessionStatusCb = [](int) {};
    server->mSessionConnectedCb = [&](std::shared_ptr<TcpSession>& session) {
        if (resetDone.exchange(true)) {
            return;
        }
        // The test's connect has returned before the socket is closed here.
        while (!connected.load()) {
            std::this_thread::yield();
        }
        struct linger reset = {1, 0};
        setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(first);
        // The reset has arrived once the server's end reports the hang-up.
        struct pollfd pfd = {session->mId, POLLIN, 0};
        poll(&pfd, 1, NevraTest::Scaled(5000));
    };
    ASSERT_EQ(server->Start(), ACTION_SUCCESS);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->GetListenPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connectResult = connect(first, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    connected = true;
    ASSERT_EQ(connectResult, 0);
    ASSERT_TRUE(WaitFor([&]() { return resetDone.load(); }));

    int next = NevraTest::ConnectToLoopback(server->GetListenPort());
    ASSERT_GE(next, 0);
    Frame handshake;
    EXPECT_TRUE(ReadFrame(next, handshake));
    EXPECT_NE(handshake.payload.find("\"operType\" : 1"), std::string::npos);
    close(next);
    server->Stop();
}

// A stop that comes while a phone is being accepted and its pairing set up: the server ends
// cleanly, the phone's connection is closed and the next start serves again (the thread
// sanitizer run checks that the stop and the set-up never touch the session at once).
TEST(TcpServer, StopWhileAPhoneIsAccepted)
{
    auto server = std::make_shared<TcpServer>(std::make_unique<ControlHandler>());
    server->mShouldAuth = true;
    server->SetPin("123456");
    server->mSessionStatusCb = [](int) {};
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(server->Start(), ACTION_SUCCESS) << i;
        int fd = NevraTest::ConnectToLoopback(server->GetListenPort());
        ASSERT_GE(fd, 0) << i;
        server->Stop();
        std::string heard;
        EXPECT_TRUE(PlayUntilClosed(fd, "", 0, 10000, &heard)) << i;
        close(fd);
    }
}

// A phone whose first frame ends its session at once: the owner hears of the session before it
// hears of its end, every time, so an ended session is never installed as the current one.
TEST(TcpServer, OwnerHearsOfASessionBeforeItsEnd)
{
    std::mutex mutex;
    std::vector<std::string> events;
    auto server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
    server->mSessionConnectedCb = [&](std::shared_ptr<TcpSession>&) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("connected");
    };
    server->mSessionStatusCb = [&](int code) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::to_string(code));
    };
    ASSERT_EQ(server->Start(), ACTION_SUCCESS);
    const std::string badMagic = Encode(Frame{0x0BEE, 2, 1, kHeartbeatReq});
    const std::string ended = std::to_string(TCP_RECEIVE_FAILED);
    for (int i = 0; i < 100; ++i) {
        int fd = NevraTest::ConnectToLoopback(server->GetListenPort());
        ASSERT_GE(fd, 0) << i;
        // Already waiting when the reader starts, so the reader ends as early as it can.
        ASSERT_TRUE(SendBytes(fd, badMagic)) << i;
        shutdown(fd, SHUT_WR);
        ASSERT_TRUE(WaitFor([&]() {
            std::lock_guard<std::mutex> lock(mutex);
            return events.size() == 2;
        })) << i;
        close(fd);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(events, (std::vector<std::string>{"connected", ended})) << i;
        events.clear();
    }
    server->Stop();
}

// A handler that takes its time over a heartbeat request.
class SlowHandler : public TcpMsgHandler {
public:
    TcpMsgHandleFunc GetMessageHandler(const std::string& operType) override
    {
        if (operType != OPER_HEARTBEAT_REQ) {
            return nullptr;
        }
        return [this](std::shared_ptr<TcpSession>&, TcpMessage&, unsigned int) {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            finished = true;
        };
    }
    std::string GetName() const override { return "slow"; }
    void InitHandlers() override {}
    void RegisterHandler(const std::string&, TcpMsgHandleFunc) override {}
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

// A stopped server leaves no reader behind, not even the one of a phone that has already hung
// up: a reader still running when the process ends would use what is already gone.
TEST(TcpServer, StopWaitsForTheReadersOfSessionsThatEnded)
{
    auto owned = std::make_unique<SlowHandler>();
    SlowHandler* handler = owned.get();
    auto server = std::make_shared<TcpServer>(std::move(owned));
    std::mutex mutex;
    std::weak_ptr<TcpSession> seen;
    server->mSessionConnectedCb = [&](std::shared_ptr<TcpSession>& session) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = session;
    };
    server->mSessionStatusCb = [](int) {};
    ASSERT_EQ(server->Start(), ACTION_SUCCESS);
    int fd = NevraTest::ConnectToLoopback(server->GetListenPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, 1, kHeartbeatReq})));
    close(fd);
    ASSERT_TRUE(WaitFor([&]() { return handler->started.load(); }));

    server->Stop();
    EXPECT_TRUE(handler->finished.load());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(seen.expired());
}

// The phone channels' peers take a share of the soft limit on open files as the program was
// started with it, whatever it is: the program leaves it as it found it, for itself and for every
// program it starts.
TEST(PeerBudget, TheBoundIsAShareOfTheSoftLimitAsItIs)
{
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        struct rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    struct Case {
        rlim_t soft;
        size_t bound;
    };
    // A desktop's limit first.
    const Case cases[] = {{1024, 256}, {256, 64}, {4099, 1024}};
    for (const Case& c : cases) {
        if (c.soft > saved.rlim_max) {
            continue;
        }
        struct rlimit limit = saved;
        limit.rlim_cur = c.soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(PeerBudget::Bound(), c.bound) << c.soft;
    }
}

// Whether a thread of this process is asleep in a futex wait (a condition variable's).
// A session that gave way keeps its descriptor until the last reference to it goes (its reader's,
// here the test's): it is counted in the peers' budget until then, so that strangers are held only
// in what is left.
TEST(PeerBudget, ASessionThatGaveWayIsCountedUntilItIsClosed)
{
    HeartbeatServer hb;
    std::vector<int> fds;
    for (size_t i = 0; i < TcpServer::MAX_WAITING; ++i) {
        fds.push_back(ConnectFrom("127.0.0." + std::to_string(2 + i), hb.port));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(WaitFor([&]() { return SessionCount(hb.server) == i + 1; }));
    }
    std::shared_ptr<TcpSession> oldest;
    {
        std::lock_guard<std::mutex> lock(hb.server->mSessionMutex);
        oldest = hb.server->mSessions.front();
    }
    const size_t counted = PeerBudget::Counted();
    fds.push_back(ConnectFrom("127.0.0.100", hb.port));
    ASSERT_GE(fds.back(), 0);
    EXPECT_TRUE(ClosedWithoutData(fds[0]));  // the oldest silent one gave way
    EXPECT_NE(fcntl(oldest->mId, F_GETFD), -1);  // still open while referred to
    EXPECT_EQ(PeerBudget::Counted(), counted + 1);
    oldest.reset();
    EXPECT_TRUE(WaitFor([&]() { return PeerBudget::Counted() == counted; }));
    for (int fd : fds) {
        close(fd);
    }
}

// Whether the thread sleeps on a futex with no time limit (the wait's fourth argument, its time
// limit, is null): a wait that would give up at a time of its own is told from one that waits for
// its condition alone, whatever the machine's speed.
bool SleepsOnAFutexForGood(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string uaddr, op, value, limit;
    return in >> number >> uaddr >> op >> value >> limit && number == SYS_futex && limit == "0x0";
}

// The hand-off from the accept threads to the admission: the phone's connections are judged
// first, a full queue makes the accept threads wait rather than close anyone, and nothing waiting
// is left open when the queue goes.
TEST(AcceptQueue, ThePhoneFirstAndNobodyClosedForWantOfAPlace)
{
    // Each connection a socket pair: the far end reads the end of file once it is closed.
    std::vector<int> far;
    auto pushFrom = [&far](AcceptQueue& q, const std::string& peer) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        far.push_back(pair[1]);
        q.Push(pair[0], peer);
    };
    auto readable = [](int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    {
        AcceptQueue q(2);
        EXPECT_FALSE(readable(q.WakeFd()));
        for (size_t i = 0; i < AcceptQueue::CAPACITY; ++i) {
            pushFrom(q, i == AcceptQueue::CAPACITY / 2 ? "127.0.0.1" : "127.0.0.2");
        }
        EXPECT_TRUE(readable(q.WakeFd()));
        std::atomic<int> placed{-1};
        std::atomic<pid_t> accepterId{0};
        std::thread accepter([&]() {
            accepterId = static_cast<pid_t>(syscall(SYS_gettid));
            placed = q.WaitForPlace() ? 1 : 0;
        });
        // Full: the accept thread waits, for a place and nothing else. Looked at only once it
        // sleeps in the wait, so that a queue that let it through would have done so by then, and
        // one whose wait gives up after a while sleeps with a time limit.
        EXPECT_TRUE(WaitFor([&]() { return accepterId.load() != 0 && SleepsOnAFutexForGood(accepterId.load()); }));
        EXPECT_EQ(placed.load(), -1);
        std::vector<AcceptQueue::Connection> taken = q.TakeAll("127.0.0.1");
        accepter.join();
        EXPECT_EQ(placed.load(), 1);
        EXPECT_FALSE(readable(q.WakeFd()));
        ASSERT_EQ(taken.size(), AcceptQueue::CAPACITY);
        EXPECT_EQ(taken[0].peer, "127.0.0.1");
        for (size_t i = 0; i < taken.size(); ++i) {
            // The others in the order they came.
            const size_t came = i == 0 ? AcceptQueue::CAPACITY / 2 : i <= AcceptQueue::CAPACITY / 2 ? i - 1 : i;
            ASSERT_EQ(write(taken[i].fd, "x", 1), 1);
            char c = 0;
            EXPECT_EQ(recv(far[came], &c, 1, MSG_DONTWAIT), 1) << i;
            close(taken[i].fd);
        }
        // Filled again and ended: a waiting accept thread returns, and one more connection is closed.
        for (size_t i = 0; i < AcceptQueue::CAPACITY; ++i) {
            pushFrom(q, "127.0.0.3");
        }
        std::thread stopped([&]() { placed = q.WaitForPlace() ? 1 : 0; });
        q.End();
        stopped.join();
        EXPECT_EQ(placed.load(), 0);
        pushFrom(q, "127.0.0.1");
        EXPECT_FALSE(q.Closed());
        q.AccepterEnded();
        EXPECT_FALSE(q.Closed());
        q.AccepterEnded();
        EXPECT_TRUE(q.Closed());
        std::vector<AcceptQueue::Connection> left = q.TakeAll("");
        EXPECT_EQ(left.size(), AcceptQueue::CAPACITY);
        for (const auto& c : left) {
            close(c.fd);
        }
        EXPECT_TRUE(readable(q.WakeFd()));  // closed: the admission sees it however often it looks
        pushFrom(q, "127.0.0.3");  // after the end: closed at once
    }
    {
        AcceptQueue q(1);
        pushFrom(q, "127.0.0.1");  // left waiting: the queue's destruction closes it
    }
    // Every connection handed back above was closed by its taker; the rest by the queue.
    for (size_t i = 0; i < far.size(); ++i) {
        char c = 0;
        ssize_t n = 0;
        while ((n = recv(far[i], &c, 1, MSG_DONTWAIT)) > 0) {
        }
        EXPECT_EQ(n, 0) << i;
        close(far[i]);
    }
}

// Connections the kernel holds for the listening socket on port (its accept queue), or -1.
long AcceptBacklog(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state == "0A" && std::stol(local.substr(local.find(':') + 1), nullptr, 16) == port) {
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

// An owner that stops the server from its connected callback, on the thread that admits, while
// a flood has filled the hand-off and the accept threads wait for a place: they end and the stop
// returns; every connection is closed.
TEST(TcpServer, StopFromTheAdmissionWhileTheAcceptThreadsWaitForAPlace)
{
    const int threads = ThreadCount();
    std::atomic<bool> flooded{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> calls{0};
    auto server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
    server->mSessionStatusCb = [](int) {};
    server->mSessionConnectedCb = [&](std::shared_ptr<TcpSession>&) {
        if (calls++ == 0) {
            WaitFor([&]() { return flooded.load(); });
            server->Stop();
            stopped = true;
        }
    };
    ASSERT_EQ(server->Start(), ACTION_SUCCESS);
    const int port = server->GetListenPort();
    const long flood = static_cast<long>(AcceptQueue::CAPACITY) + 64;
    std::vector<int> fds;
    for (long i = 0; i < flood; ++i) {
        fds.push_back(NevraTest::ConnectToLoopback(port));
        ASSERT_GE(fds.back(), 0) << i;
    }
    // The first is being admitted, a full hand-off's worth wait for it, the rest in the kernel.
    EXPECT_TRUE(WaitFor([&]() {
        const long backlog = AcceptBacklog(port);
        return backlog >= 0 && backlog <= flood - 1 - static_cast<long>(AcceptQueue::CAPACITY);
    }));
    flooded = true;
    EXPECT_TRUE(WaitFor([&]() { return stopped.load(); }));
    EXPECT_EQ(calls.load(), 1);
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_TRUE(ClosedWithoutData(fds[i])) << i;
        close(fds[i]);
    }
    // The admission, left to end by itself, is gone before the server is.
    EXPECT_TRUE(WaitFor([&]() { return ThreadCount() <= threads; }));
}

TEST(TcpServer, NoThreadOrDescriptorLeftAfterManyPhones)
{
    HeartbeatServer hb;
    // One round first, so lazily made process-wide objects exist before the baseline. It says
    // something: a peer that hangs up without a word gets no session at all.
    int warm = NevraTest::ConnectToLoopback(hb.port);
    ASSERT_GE(warm, 0);
    ASSERT_TRUE(SendBytes(warm, Encode(Frame{0x0BEF, 2, 0, kHeartbeatReq})));
    close(warm);
    ASSERT_TRUE(WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == 1; }));
    int threads = ThreadCount();
    int fds = FdCount();
    for (int i = 0; i < 200; ++i) {
        int fd = NevraTest::ConnectToLoopback(hb.port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, static_cast<uint32_t>(i), kHeartbeatReq})));
        Frame reply;
        ASSERT_TRUE(ReadFrame(fd, reply)) << i;
        close(fd);
        ASSERT_TRUE(WaitFor([&]() { return hb.Count(TCP_RECEIVE_FAILED) == i + 2; })) << i;
        ASSERT_TRUE(hb.WaitForFreeSlot()) << i;
    }
    EXPECT_TRUE(WaitFor([&]() { return ThreadCount() <= threads && FdCount() <= fds; }))
        << "threads " << ThreadCount() << " vs " << threads << ", fds " << FdCount() << " vs " << fds;
}

}  // namespace
