// The control channel against the simulated phone: pairing by PIN and by trust key, commands
// sealed for the phone, the phone's messages, and the port opened through the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "conntest.h"
#include "connectmngr/pivoracontrolservice.h"
#include "errorcode.h"
#include "loopback.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/tcpsession.h"
#include "tcpmngr/tcpsessionauthent.h"
#include "tempdir.h"
#include "testbus.h"
#include "testutils.h"
#include "velkeystore.h"

using namespace conntest;
using namespace Nevra;
using namespace Nevra::ErrorCode::CommonStatus;

namespace {

// Before any thread or socket exists: the suite's floods stay in a network namespace of its own,
// whose kernel counts of dropped handshakes are this suite's alone.
const bool g_ownNetwork = OwnNetworkNamespace();

const std::string kPhoneId = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

std::unique_ptr<NevraTest::TempDir> g_store;
TestBusService g_bus;
LoopbackDevice g_device;
RecordingReporter g_reporter;
RecordingFiles g_files;

// The trust store's files, kept the way the discovery side keeps them: plain files in a folder.
std::string StorePath(const char* name)
{
    return *g_store / name;
}
int ReadStore(const char* name, unsigned int offset, unsigned char* buf, unsigned int len)
{
    std::ifstream in(StorePath(name), std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(buf), len);
    return in.gcount() > 0 ? static_cast<int>(in.gcount()) : -1;
}
int WriteStore(const char* name, unsigned int offset, const unsigned char* data, unsigned int len)
{
    std::fstream out(StorePath(name), std::ios::binary | std::ios::in | std::ios::out);
    if (!out) {
        out.open(StorePath(name), std::ios::binary | std::ios::out);
    }
    out.seekp(offset);
    out.write(reinterpret_cast<const char*>(data), len);
    return out ? 0 : -1;
}
int StoreSize(const char* name)
{
    struct stat st {};
    return stat(StorePath(name).c_str(), &st) == 0 ? static_cast<int>(st.st_size) : -1;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_store = std::make_unique<NevraTest::TempDir>();
        ASSERT_TRUE(g_bus.Start());
        static const vkey_file_callbacks files = {ReadStore, WriteStore, StoreSize};
        vkey_register_file_callbacks(&files);
        SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
        PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
        control.RegErrorReporter(&g_reporter);
        control.RegFileTransferHandler(&g_files);
    }
    void TearDown() override
    {
        SingletonNew<PivoraControlService>::GetInstance().Stop();
        g_bus.Stop();
        g_store.reset();
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

PivoraControlService& Control()
{
    return SingletonNew<PivoraControlService>::GetInstance();
}

// A started control service with its PIN; stopped again at the end of each test.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Control().Start(), ACTION_SUCCESS);
        ASSERT_EQ(Control().SetPin(mPin), ACTION_SUCCESS);
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mPhoneStore = *g_store / (std::string("phone-") + test);
    }
    void TearDown() override { Control().Stop(); }

    std::vector<std::string> PhoneArgs(const std::string& pin, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--mode", "control", "--port", std::to_string(Control().mPort),
                                         "--pin", pin, "--phone-id", kPhoneId, "--store", mPhoneStore};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    PhoneRun RunPhone(const std::string& pin, std::vector<std::string> extra = {})
    {
        Phone phone(PhoneArgs(pin, std::move(extra)));
        return phone.Wait();
    }
    static Json::Value Parse(const std::string& line)
    {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(line);
        Json::parseFromStream(b, in, &v, &errs);
        return v;
    }
    static bool WaitSessionGone()
    {
        return WaitFor([]() {
            unsigned char key[16];
            return !Control().GetSessionKey(key, sizeof(key));
        });
    }

    std::string mPin;
    std::string mPhoneStore;
};

std::string WrongPin(const std::string& pin)
{
    std::string wrong = pin;
    wrong[0] = pin[0] == '9' ? '0' : static_cast<char>(pin[0] + 1);
    return wrong;
}

// A station at source that the PC has served: connected, with the PC's handshake request read;
// -1 when it was not.
int ServedStation(const std::string& source, int port)
{
    int fd = ConnectFrom(source, port);
    Frame request;
    if (fd >= 0 && !ReadFrame(fd, request)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

TEST_F(ControlTest, PortOpenedThroughTheDaemonAndPinDrawn)
{
    std::vector<std::string> commands = g_bus.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), kPortScript + " --randomPort " + std::to_string(Control().mPort));
    EXPECT_EQ(mPin.size(), 6u);
    EXPECT_EQ(mPin.find_first_not_of("0123456789"), std::string::npos);
}

TEST(ControlService, RefusedPortFailsTheStartButKeepsListening)
{
    g_bus.SetReply("auth failed");
    EXPECT_EQ(Control().Start(), ACTION_FAILED);
    g_bus.SetReply("");
    int fd = NevraTest::ConnectToLoopback(Control().mPort);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(Control().Stop(), ACTION_SUCCESS);
}

// PIN first; the trusted phone then pairs by its key (its PIN is wrong on purpose); a phone that
// claims no trust pairs by PIN again, and a wrong PIN gives no key on either side.
TEST_F(ControlTest, PairingByPinThenByTrustKey)
{
    PhoneRun first = RunPhone(mPin);
    Json::Value hello = Parse(first.Event("handshake"));
    EXPECT_EQ(hello["pcId"].asString(), kPcId);
    const std::string expectedHello = std::string("{\n\t\"data\" : \"{\\n\\t\\\"isGenericTrusted\\\" : false,") +
                                      "\\n\\t\\\"selfId\\\" : \\\"" + kPcId + "\\\"\\n}\",\n\t\"operType\" : 1," +
                                      "\n\t\"version\" : \"1.0\"\n}";
    EXPECT_EQ(hello["text"].asString(), expectedHello);
    Json::Value paired = Parse(first.Event("paired"));
    ASSERT_EQ(paired["mode"].asString(), "pin") << first.lines.size();

    PhoneRun byKey = RunPhone(WrongPin(mPin));
    EXPECT_EQ(Parse(byKey.Event("paired"))["mode"].asString(), "key");
    EXPECT_NE(Parse(byKey.Event("paired"))["key"].asString(), paired["key"].asString());

    PhoneRun wrong = RunPhone(WrongPin(mPin), {"--no-trust"});
    EXPECT_EQ(wrong.Event("paired"), "");
    EXPECT_EQ(Parse(wrong.Event("failed"))["result"].asInt(), 1);

    PhoneRun again = RunPhone(mPin, {"--no-trust"});
    EXPECT_EQ(Parse(again.Event("paired"))["mode"].asString(), "pin");
}

// The first pairing after a start uses the PIN even for a trusted phone.
TEST_F(ControlTest, FirstPairingAfterStartUsesThePin)
{
    ASSERT_EQ(Parse(RunPhone(mPin).Event("paired"))["mode"].asString(), "pin");
    ASSERT_TRUE(WaitSessionGone());
    Control().Stop();
    ASSERT_EQ(Control().Start(), ACTION_SUCCESS);
    ASSERT_EQ(Control().SetPin(mPin), ACTION_SUCCESS);
    PhoneRun trusted = RunPhone(mPin);
    EXPECT_EQ(Parse(trusted.Event("paired"))["mode"].asString(), "pin");
    PhoneRun later = RunPhone(mPin);
    EXPECT_EQ(Parse(later.Event("paired"))["mode"].asString(), "key");
}

// A command sealed by the PC opens with openssl's AES-128-CTR under the key the phone derived.
TEST_F(ControlTest, CommandSealedUnderTheSessionKey)
{
    const std::string cmd = "{\"OperType\":\"ReqPCFileTransfer\",\"FileName\":\"a.txt\"}";
    EXPECT_EQ(Control().SendCmd(cmd.data(), cmd.size(), 0), ACTION_FAILED);  // nobody paired

    Phone phone(PhoneArgs(mPin, {"--expect", "2"}));
    unsigned char key[16];
    ASSERT_TRUE(WaitFor([&]() { return Control().GetSessionKey(key, sizeof(key)); }));
    std::string tooLong(4061, ' ');
    EXPECT_EQ(Control().SendCmd(tooLong.data(), tooLong.size(), 0), ACTION_FAILED);
    std::string wayTooLong(4097, ' ');
    EXPECT_EQ(Control().SendCmd(wayTooLong.data(), wayTooLong.size(), 0), ACTION_FAILED);
    ASSERT_EQ(Control().SendCmd(cmd.data(), cmd.size(), 21), ACTION_SUCCESS);
    std::string longest = std::string(4058, ' ') + "{}";  // sealed, it fills a frame of 4096 bytes
    EXPECT_EQ(Control().SendCmd(longest.data(), longest.size(), 0), ACTION_SUCCESS);
    PhoneRun run = phone.Wait();
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const std::string& l) { return l.find("\"event\": \"cmd\"") != std::string::npos; }),
              2);

    Json::Value paired = Parse(run.Event("paired"));
    Json::Value got = Parse(run.Event("cmd"));
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(got["id"].asUInt(), 21u);
    std::string keyHex = NevraTest::ToHex(key, sizeof(key));
    EXPECT_EQ(keyHex, paired["key"].asString());
    std::string sealed = got["sealed"].asString();
    ASSERT_EQ(sealed.size(), 2 * (cmd.size() + 16));
    NevraTest::TempDir dir;
    std::vector<unsigned char> ct = NevraTest::FromHex(sealed.substr(32));
    NevraTest::WriteFile(dir / "ct", std::string(ct.begin(), ct.end()));
    int status = -1;
    std::string plain = NevraTest::RunCommand(
        "openssl enc -d -aes-128-ctr -K " + keyHex + " -iv " + sealed.substr(0, 32) + " -in " + (dir / "ct"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(plain, cmd);
}

struct FileMessageCase {
    std::string json;
    std::vector<FileCall> calls;
};

// The phone's messages after pairing: end of cast answered plain, file messages passed on.
TEST_F(ControlTest, PhoneMessages)
{
    const std::vector<FileMessageCase> cases = {
        {"{\"OperType\":\"ReqFileTransfer\",\"FileName\":\"a.bin\",\"FileSize\":12,\"FileCheckCode\":\"c\"}",
         {{"drag", "a.bin", 12, 5}}},
        {"{\"OperType\":\"ReqFileTransfer\",\"FileName\":\"big.bin\",\"FileSize\":5000000000}",
         {{"drag", "big.bin", 5000000000ULL, 5}}},
        {"{\"OperType\":\"ReqFileTransfer\",\"FileName\":\"z.bin\",\"FileSize\":0}", {}},
        {"{\"OperType\":\"ReqFileTransfer\",\"FileName\":\"n.bin\",\"FileSize\":-1}", {}},
        {"{\"OperType\":\"ReqFileTransfer\",\"FileName\":\"s.bin\",\"FileSize\":\"12\"}", {}},
        {"{\"OperType\":\"ReqFileTransfer\",\"FileSize\":12}", {}},
        {"{\"OperType\":\"PCFileTransferFinish\",\"ErrorCode\":0,\"FileSavePath\":\"/sdcard/a\"}",
         {{"fini", "/sdcard/a", 0, 0}}},
        {"{\"OperType\":\"PCFileTransferFinish\",\"ErrorCode\":3,\"FileSavePath\":\"/sdcard/a\"}",
         {{"fini", "", 3, 0}}},
        {"{\"OperType\":\"MemoryNotEnough\"}", {{"nospace", "", 0, 0}}},
        {"{\"OperType\":\"HeartbeatReq\"}", {}},
    };
    for (const auto& c : cases) {
        size_t before = g_files.Calls().size();
        size_t reportsBefore = g_reporter.Codes().size();
        // The end of the cast comes last: its plain answer tells that everything before is done.
        PhoneRun run = RunPhone(mPin, {"--id", "5", "--send", c.json, "--send", "{\"OperType\":\"ShutDownCastReq\"}",
                                       "--expect", "1"});
        Json::Value answer = Parse(run.Event("plain"));
        EXPECT_EQ(answer["id"].asUInt(), 5u) << c.json;
        EXPECT_EQ(answer["text"].asString(), "{\n\t\"OperType\" : \"ShutDownCastResp\",\n\t\"Result\" : 0\n}");
        std::vector<int> codes = g_reporter.Codes();
        ASSERT_EQ(codes.size(), reportsBefore + 1) << c.json;
        EXPECT_EQ(codes.back(), Nevra::ErrorCode::TcpErrorCode::TCP_ANDROID_OFFLINE);
        std::vector<FileCall> calls = g_files.Calls();
        ASSERT_EQ(calls.size() - before, c.calls.size()) << c.json;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(calls[before + i].what, c.calls[i].what) << c.json;
            EXPECT_EQ(calls[before + i].name, c.calls[i].name) << c.json;
            EXPECT_EQ(calls[before + i].size, c.calls[i].size) << c.json;
            EXPECT_EQ(calls[before + i].id, c.calls[i].id) << c.json;
        }
        ASSERT_TRUE(WaitSessionGone());
    }
}

// Pairing messages that end the control session before any key exists.
TEST_F(ControlTest, MalformedPairingMessagesEndTheSession)
{
    auto envelope = [](const std::string& operType, const std::string& data) {
        return "{\"version\":\"1.0\",\"operType\":" + operType + ",\"data\":" + data + "}";
    };
    const std::string hello = "\"{\\\"isGenericTrusted\\\":false,\\\"selfId\\\":\\\"" + kPhoneId + "\\\"}\"";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"data is an object", envelope("1", "{\"selfId\":\"x\"}")},
        {"data is not JSON", envelope("1", "\"not json\"")},
        {"envelope is not JSON", "hello"},
        {"abnormal exit", envelope("4", hello)},
        {"unknown operType", envelope("3", hello)},
        {"exchange data out of order", envelope("2", "\"{\\\"pakeStep\\\":3,\\\"cA\\\":\\\"00\\\"}\"")},
        {"id longer than 64 bytes",
         envelope("1", "\"{\\\"selfId\\\":\\\"" + std::string(65, 'a') + "\\\"}\"")},
    };
    for (const auto& c : cases) {
        int fd = NevraTest::ConnectToLoopback(Control().mPort);
        ASSERT_GE(fd, 0) << c.first;
        Frame handshake;
        ASSERT_TRUE(ReadFrame(fd, handshake)) << c.first;
        EXPECT_EQ(handshake.id, 0u);
        ASSERT_TRUE(SendBytes(fd, Encode(Frame{0x0BEF, 2, 1, c.second}))) << c.first;
        EXPECT_TRUE(ClosedWithoutData(fd)) << c.first;
        close(fd);
        ASSERT_TRUE(WaitFor([]() { return !Control().GetCurrentSession(); })) << c.first;
    }
}

// Other stations on the control channel while the phone joins: who connects, from which
// address, how it speaks. Several sessions may wait to pair at once, so the phone (127.0.0.1)
// pairs however long it takes to speak and whoever else waits, before its own wait gives up
// (every time, in rows that try it several times); once it has paired, the others'
// connections end and the window hears nothing of them. A roaming phone leaves its paired
// session half-open and reconnects once: it is served on that connection as soon as the
// keep-alive has ended the old one, however many others wait to be looked at again. A phone that
// has answered keeps its place before new stations that have not. Each row prints how long the
// phone waited and the processor time the PC spent meanwhile. Where a row's phone answers within
// its chance and the machine was too busy for the simulated phone to do so (it tells how long the
// PC waited for its answers), the run tells nothing and is made again.
struct ControlRow {
    const char* who;
    Others others;
    int phoneQuietS;  // the phone says nothing this long after connecting
    Others more = {{}, 0, Speech::SILENT, false};  // a second kind of others beside them
    int runs = 1;        // the phone pairs this many times in a row
    bool roams = false;  // the phone's first session is left half-open
    bool named = false;  // the discovery pairing has named the phone's address
    int phoneThinkS = 0;  // the phone takes this long over each pairing step after its handshake
};

TEST_F(ControlTest, ThePhonePairsWhoeverElseWaits)
{
    const ControlRow rows[] = {
        {"nobody else; the phone speaks after 30 s", {{}, 0, Speech::SILENT, false}, 30},
        {"a squatter that reconnects the moment it is closed", {{"127.0.0.2"}, 1, Speech::SILENT, true}, 0},
        {"a squatter sending a heartbeat request every 4 s", {{"127.0.0.2"}, 1, Speech::BEAT_EVERY_4S, true}, 0},
        {"120 slow-loris peers from 12 stations", {Stations(2, 12), 120, Speech::DRIBBLE, false}, 0},
        {"120 slow-loris peers from 12 stations, all at once, reconnecting the moment they are closed",
         {Stations(2, 12), 120, Speech::DRIBBLE, true, true}, 0},
        {"a connect/close flood from 256 peers on 16 stations, all at once",
         {Stations(2, 16), 256, Speech::HANG_UP, true, true}, 0},
        {"16 stations, a silent squatter each, reconnecting; the phone speaks after 5 s",
         {Stations(2, 16), 16, Speech::SILENT, true}, 5},
        {"32 stations, a silent squatter each, reconnecting; the phone speaks after 30 s",
         {Stations(2, 32), 32, Speech::SILENT, true}, 30},
        {"32 stations answering the handshake request and then waiting, and 64 silent stations, all reconnecting; "
         "the phone answers after 1 s",
         {Stations(2, 32), 32, Speech::HANDSHAKE, true}, 1, {Stations(34, 64), 64, Speech::SILENT, true}, 5},
        {"nobody else; the phone roams: its paired session left half-open, it reconnects once",
         {{}, 0, Speech::SILENT, false}, 0, {{}, 0, Speech::SILENT, false}, 1, true},
        {"160 silent connections from 10 stations, all at once, reconnecting; the phone, named, roams: its paired "
         "session left half-open, it reconnects once",
         {Stations(2, 10), 160, Speech::SILENT, true, true}, 0, {{}, 0, Speech::SILENT, false}, 1, true, true},
        {"a stream of silent connections from new addresses, 46 a second; the phone answers at once and takes "
         "1 s over each pairing step",
         {NewStations(184), 184, Speech::SILENT, false, false, 46.0}, 0, {{}, 0, Speech::SILENT, false}, 1, false,
         false, 1},
    };
    // An unnamed phone that gave way in a run that is made again is remembered by its address, and
    // its next session would rightly count as silent at once: it comes from a new address from
    // then on. The named phone is spared that, and keeps the named address.
    std::string source;
    int sources = 0;
    constexpr int ROUNDS = 5;
    // One phone first, so lazily made process-wide objects exist before the baseline.
    ASSERT_NE(RunPhone(mPin).Event("paired"), "");
    ASSERT_TRUE(WaitSessionGone());
    ASSERT_TRUE(WaitFor([]() { return SessionCount(Control().mServer) == 0; }));
    const Baseline baseline;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        g_device.NamePhone(row.named ? "127.0.0.1" : "");
        size_t reported = g_reporter.Codes().size();
        const long drops = ListenDrops();
        std::unique_ptr<Squatters> others = Squatters::Join(Control().mServer, row.others);
        ASSERT_EQ(others != nullptr, row.others.count > 0);
        std::unique_ptr<Squatters> more = Squatters::Join(Control().mServer, row.more);
        ASSERT_EQ(more != nullptr, row.more.count > 0);
        const ServerCpu cpu({others.get(), more.get()});
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> extra = {"--quiet", std::to_string(row.phoneQuietS), "--timeout", "60"};
        if (row.phoneThinkS > 0) {
            extra.push_back("--think");
            extra.push_back(std::to_string(row.phoneThinkS));
        }
        const bool stream = row.others.perSecond > 0.0;
        if (others && !row.others.reconnect && !stream) {
            // It stays paired past the time a turned-away connection is held, so that each of the
            // others has been looked at again while the phone holds the slot (once it has gone,
            // those left would rightly have their turn).
            extra.push_back("--linger");
            extra.push_back(std::to_string((TcpServer::HOLDER_GONE_MS + NevraTest::Scaled(2000)) / 1000.0));
        }
        if (row.roams) {
            extra.push_back("--roam");
        }
        // The unnamed phone answers within its chance unless the row has it quiet for longer.
        const bool inTimeRow = !row.named && row.phoneQuietS * 1000 < TcpServer::ANSWER_MS;
        for (int i = 0; i < row.runs; ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            PhoneRun run;
            long slowest = -1;
            for (int round = 1;; ++round) {
                std::vector<std::string> args = extra;
                if (!row.named && !source.empty()) {
                    args.insert(args.end(), {"--source", source});
                }
                run = RunPhone(mPin, args);
                slowest = PhoneRun::Number(run.Event("link"), "slowest_answer");
                if (!inTimeRow || !run.Event("paired").empty() || slowest < TcpServer::ANSWER_MS || round == ROUNDS) {
                    break;
                }
                std::cout << "[ phone    ] " << row.who << ": not paired, the PC waited " << slowest
                          << " ms for one of its answers: made again" << std::endl;
                source = "127.0.1." + std::to_string(++sources);
                ASSERT_TRUE(WaitSessionGone());
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const std::vector<std::string> pairings = run.Events("paired");
            const std::string paired = pairings.empty() ? std::string() : pairings.back();
            EXPECT_EQ(run.status, 0) << (run.lines.empty() ? std::string() : run.lines.back());
            EXPECT_NE(paired, "") << (run.lines.empty() ? std::string() : run.lines.back());
            if (row.roams) {
                EXPECT_NE(run.Event("roamed").find("\"served\": true"), std::string::npos);
            }
            // How soon is a figure: the phone's own wait (--timeout) is what bounds it here. A roaming
            // phone is served on its reconnect once the keep-alive has ended the half-open session.
            const long since = PhoneRun::Number(paired, "since");
            // The PC's kernel never dropped the phone's handshake (its connect would have tried again).
            const long retransmits = PhoneRun::Number(run.Event("link"), "retransmits");
            EXPECT_EQ(retransmits, 0);
            // Those of the others are a figure, not a check: how far the accept loop keeps up with a
            // flood from this very process depends on the processor time it gets (the accept bench
            // measures it). Counted by the kernel in the suite's own network namespace; -1 without.
            const long dropped = g_ownNetwork ? ListenDrops() - drops : -1;
            std::cout << "[ phone    ] " << row.who << ": " << (paired.empty() ? "not paired" : "paired")
                      << " after " << since << " ms, " << retransmits << " segments sent again, " << dropped
                      << " others' handshakes dropped; the PC waited at most " << slowest
                      << " ms for one of its answers; PC processor time " << cpu.Seconds() << " s in " << wall
                      << " s" << std::endl;
            ASSERT_TRUE(WaitSessionGone());
        }
        if (others && !row.others.reconnect && !stream) {
            // The phone took the slot: nobody else was left waiting.
            EXPECT_TRUE(WaitFor([&]() { return others->Open() == 0; }));
        }
        others.reset();
        more.reset();
        g_device.NamePhone("");
        EXPECT_EQ(g_reporter.Codes().size(), reported);
        ASSERT_TRUE(WaitFor([]() { return SessionCount(Control().mServer) == 0; }));
        EXPECT_EQ(baseline.Back(), "");
    }
}

// A station that had to give way comes back as soon as its penalty is over, and as often as it
// is closed; back, it pushes out no session that still has its chance to answer. The phone is quiet
// for its first second and every place is taken when the returning station comes in that second:
// it takes the place of another station or waits until the phone's chance is over, and the phone
// pairs. That holds for a phone that answers each message within its chance: where the machine
// was too busy for the simulated phone to do so (it tells how long the PC waited for it), the
// round tells nothing and is made again.
struct ReturningRow {
    const char* who;
    Speech others;    // how the other waiting stations speak
    bool phoneFirst;  // the phone connects before the others (else after they have spoken)
};

TEST_F(ControlTest, AReturningStationWaitsOutAQuietPhonesChance)
{
    const ReturningRow rows[] = {
        // Each of them ranks above a session that has not answered yet.
        {"the others have answered the handshake request", Speech::HANDSHAKE, false},
        // All as silent as the phone so far, and newer.
        {"the others are silent and came after the phone", Speech::SILENT, true},
    };
    const int port = Control().mPort;
    const std::shared_ptr<TcpServer> server = Control().mServer;
    const auto others = static_cast<int>(TcpServer::MAX_WAITING) - 1;
    auto sessions = [&](int n) { return WaitFor([&]() { return SessionCount(server) == static_cast<size_t>(n); }); };
    // A round's phone comes from an address the server has not seen: one that gave way in an
    // earlier round is remembered, and its next session would rightly count as silent at once.
    int phones = 0;
    auto round = [&](const ReturningRow& row, PhoneRun& run) {
        ASSERT_TRUE(sessions(0));
        // 127.0.0.40 has to give way: the oldest of a full room, when one more comes.
        int returning = ServedStation("127.0.0.40", port);
        ASSERT_GE(returning, 0);
        {
            Squatters silent(port, Stations(41, others), others, Speech::SILENT, false);
            ASSERT_TRUE(sessions(others + 1));
            int one = ConnectFrom("127.0.0.60", port);
            ASSERT_GE(one, 0);
            EXPECT_TRUE(ClosedWithoutData(returning));
            close(returning);
            close(one);
        }
        ASSERT_TRUE(sessions(0));
        // Its penalty began before its connection was closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(TcpServer::PENALTY_MS));

        const std::vector<std::string> quiet = {"--quiet", "1", "--source", "127.0.1." + std::to_string(++phones)};
        std::unique_ptr<Phone> phone;
        if (row.phoneFirst) {
            phone = std::make_unique<Phone>(PhoneArgs(mPin, quiet));
            ASSERT_TRUE(sessions(1));
        }
        Squatters waiting(port, Stations(row.phoneFirst ? 41 : 2, others), others, row.others, false);
        if (row.others == Speech::HANDSHAKE) {
            ASSERT_TRUE(WaitFor([&]() {
                std::lock_guard<std::mutex> lock(server->mSessionMutex);
                return std::count_if(server->mSessions.begin(), server->mSessions.end(),
                                     [](const auto& s) { return s->IsProven(); }) == others;
            }));
        }
        if (!phone) {
            phone = std::make_unique<Phone>(PhoneArgs(mPin, quiet));
        }
        ASSERT_TRUE(sessions(others + 1));
        returning = ConnectFrom("127.0.0.40", port);
        ASSERT_GE(returning, 0);
        run = phone->Wait();
        close(returning);
        ASSERT_TRUE(WaitSessionGone());
    };
    constexpr int ROUNDS = 5;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        for (int n = 1;; ++n) {
            SCOPED_TRACE("round " + std::to_string(n));
            PhoneRun run;
            round(row, run);
            if (HasFatalFailure()) {
                return;
            }
            const long slowest = PhoneRun::Number(run.Event("link"), "slowest_answer");
            ASSERT_GE(slowest, 0) << (run.lines.empty() ? std::string() : run.lines.back());
            const bool inTime = slowest < TcpServer::ANSWER_MS;
            std::cout << "[ phone    ] " << row.who << ", round " << n << ": "
                      << (run.Event("paired").empty() ? "not paired" : "paired")
                      << "; the PC waited at most " << slowest << " ms for one of its answers" << std::endl;
            if (!inTime && n < ROUNDS) {
                continue;
            }
            ASSERT_TRUE(inTime) << "in " << ROUNDS << " rounds the machine never let the phone answer in time";
            EXPECT_EQ(run.status, 0) << (run.lines.empty() ? std::string() : run.lines.back());
            EXPECT_NE(run.Event("paired"), "");
            break;
        }
    }
}

// The phone's first session gives way, before it has answered, to a stream of stations never seen
// before. Its next connection, in the same stream, takes a stranger's place and pairs there: the
// named phone's however lately its address had to give way; the unnamed phone's, spared a penalty
// for its first give-way, once the chances of those already waiting are over, or in the place of
// a newcomer that came after its connection did. Each row prints how long the connection was held
// before the PC served it.
struct PushedOutRow {
    const char* who;
    bool named;  // the discovery pairing names the phone's address once it has given way
};

TEST_F(ControlTest, ThePhonePushedOutOncePairsAtItsNextConnection)
{
    // The unnamed row first: its address's give-way is then its first of the minute.
    const PushedOutRow rows[] = {
        {"unnamed", false},
        {"named", true},
    };
    const int port = Control().mPort;
    const std::shared_ptr<TcpServer> server = Control().mServer;
    int stations = 0;  // each row's stream is new to the server
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        int first = ServedStation("127.0.0.1", port);
        ASSERT_GE(first, 0);
        constexpr int STREAM = 600;  // 13 s of them
        std::vector<std::string> fresh = NewStations(stations + STREAM);
        fresh.erase(fresh.begin(), fresh.begin() + stations);
        stations += STREAM;
        auto stream = std::make_unique<Squatters>(port, fresh, STREAM, Speech::SILENT, false, false, 46.0);
        EXPECT_TRUE(ClosedWithoutData(first));
        close(first);
        g_device.NamePhone(row.named ? "127.0.0.1" : "");
        ASSERT_TRUE(WaitFor([&]() { return SessionCount(server) == TcpServer::MAX_WAITING; }));
        // One connection: closed before it pairs, the phone ends with an error.
        const auto began = std::chrono::steady_clock::now();
        PhoneRun run = RunPhone(mPin, {"--timeout", "60"});
        const long ran = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        EXPECT_EQ(run.status, 0) << (run.lines.empty() ? std::string() : run.lines.back());
        const std::string paired = run.Event("paired");
        EXPECT_NE(paired, "");
        // -1: never served.
        const long held = PhoneRun::Number(run.Event("handshake"), "since");
        std::cout << "[ phone    ] " << row.who << ": held " << held << " ms, "
                  << (paired.empty() ? std::string("not paired")
                                     : "paired " + std::to_string(PhoneRun::Number(paired, "since")) + " ms")
                  << " after its connect; the phone ran " << ran << " ms and ended with "
                  << (run.lines.empty() ? std::string() : run.lines.back()) << std::endl;
        g_device.NamePhone("");
        ASSERT_TRUE(WaitSessionGone());
        stream.reset();
        ASSERT_TRUE(WaitFor([&]() { return SessionCount(server) == 0; }));
    }
}

struct DeviceIdCase {
    std::string localId;
    unsigned int length;
    int result;
    std::vector<unsigned char> bytes;
};

class FixedDevice : public IDeviceInfoProvider {
public:
    DeviceInfo GetDeviceInfo() const override
    {
        DeviceInfo info;
        info.localIp = "127.0.0.1";
        info.localId = id;
        return info;
    }
    std::string id;
};

TEST(ControlPairing, HardwareIdFromTheLocalId)
{
    const std::vector<DeviceIdCase> cases = {
        {"0a1B2c", 16, 0, {0x0a, 0x1b, 0x2c}},
        {kPcId, 16, 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"abc", 16, -801, {}},
        {"", 16, 0, {}},
    };
    FixedDevice device;
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&device);
    for (const auto& c : cases) {
        device.id = c.localId;
        std::vector<unsigned char> out(c.length + 1, 0xee);
        EXPECT_EQ(TcpSessionAuthent::GetDeviceId(out.data(), c.length), c.result) << c.localId;
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(out[i], c.bytes[i]) << c.localId << " byte " << i;
        }
        if (c.bytes.empty()) {
            EXPECT_EQ(out[0], 0xee) << c.localId;
        }
        EXPECT_EQ(out[c.length], 0xee) << c.localId;
    }
    EXPECT_EQ(TcpSessionAuthent::GetDeviceId(nullptr, 16), -801);
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
}

struct KeyHandOverCase {
    const char* name;
    uint32_t keyLength;     // what the library hands to the key callback
    int32_t serviceResult;  // then reports as the exchange's outcome
    bool paired;
};
const KeyHandOverCase kKeyHandOverCases[] = {
    {"whole key, success", 16, 0, true},
    {"whole key, wrong PIN", 16, 1, false},
    {"longer key", 32, 0, false},
    {"shorter key", 15, 0, false},
    {"success without a key", 0, 0, false},
};

// What the device-authentication library's callbacks do to the pairing object: the PIN and ids
// it is given, and when a key reaches the session.
TEST(ControlPairing, LibraryCallbacks)
{
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
    for (const auto& c : kKeyHandOverCases) {
        auto authent = std::make_shared<TcpSessionAuthent>(41, "314159");
        authent->Init();
        std::vector<std::string> sent;
        std::vector<std::vector<unsigned char>> keys;
        authent->mSendFunc = [&sent](const std::string& text) {
            sent.push_back(text);
            return 0;
        };
        authent->mAuthSuccessFunc = [&keys](const unsigned char* key, int len) { keys.emplace_back(key, key + len); };
        authent->mPeerId = kPhoneId;
        session_identity identity{};
        identity.session_id = 41;

        mq_pin pin{};
        operation_parameter params{};
        TcpSessionAuthent::OnGetProtocolParams(&identity, VEL_OP_BIND, &pin, &params);
        EXPECT_EQ(pin.length, 6u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pin.pin)), "314159");
        EXPECT_EQ(params.self_auth_id_len, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(params.self_auth_id), 64), kPcId);
        EXPECT_EQ(params.peer_auth_id_len, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(params.peer_auth_id), 64), kPhoneId);
        EXPECT_EQ(params.key_length, 16u);
        EXPECT_EQ(TcpSessionAuthent::OnConfirmReceiveRequest(nullptr, VEL_OP_BIND), POINTER_IS_NULL);
        EXPECT_EQ(TcpSessionAuthent::OnConfirmReceiveRequest(&identity, VEL_OP_BIND), ACTION_SUCCESS);

        if (c.keyLength != 0) {
            mq_session_key key{};
            key.length = c.keyLength;
            for (uint32_t i = 0; i < c.keyLength; ++i) {
                key.session_key[i] = static_cast<uint8_t>(i + 1);
            }
            TcpSessionAuthent::OnSetSessionKey(&identity, &key);
        }
        TcpSessionAuthent::OnSetServiceResult(&identity, c.serviceResult);
        EXPECT_EQ(authent->IsAuthenticated(), c.paired) << c.name;
        ASSERT_EQ(keys.size(), c.paired ? 1u : 0u) << c.name;
        if (c.paired) {
            EXPECT_EQ(keys[0], std::vector<unsigned char>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
        }

        const char message[] = "{}";
        TcpSessionAuthent::OnTransmit(&identity, message, 2);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0], "{\n\t\"data\" : \"{}\",\n\t\"operType\" : 2,\n\t\"version\" : \"1.0\"\n}");
        TcpSessionAuthent::UnInit(authent.get());
        TcpSessionAuthent::OnTransmit(&identity, message, 2);  // the session has stopped
        EXPECT_EQ(sent.size(), 1u) << c.name;
    }
}

// The trust store on disk never holds a trust key in clear.
TEST(Keystore, SealedOnDisk)
{
    unsigned char key[VKEY_PEER_KEY_LEN];
    for (unsigned int i = 0; i < sizeof(key); ++i) {
        key[i] = static_cast<unsigned char>(0xA0 + i);
    }
    ASSERT_EQ(vkey_put_peer_key("sealed-test-peer", key, sizeof(key)), 0);
    std::string disk = NevraTest::ReadFile(StorePath("vkey_keystore"));
    EXPECT_EQ(disk.find(std::string(reinterpret_cast<char*>(key), sizeof(key))), std::string::npos);
    EXPECT_EQ(disk.find("sealed-test-peer"), std::string::npos);
    unsigned char back[VKEY_PEER_KEY_LEN] = {0};
    ASSERT_EQ(vkey_get_peer_key("sealed-test-peer", back, sizeof(back)), 0);
    EXPECT_EQ(memcmp(back, key, sizeof(key)), 0);
    EXPECT_EQ(vkey_delete_peer_key("sealed-test-peer"), 0);
    EXPECT_NE(vkey_get_peer_key("sealed-test-peer", back, sizeof(back)), 0);
    EXPECT_NE(vkey_delete_peer_key("sealed-test-peer"), 0);
}

bool PcTrustsPhone()
{
    unsigned char key[VKEY_PEER_KEY_LEN];
    return vkey_get_peer_key(kPhoneId.c_str(), key, sizeof(key)) == 0;
}

// Stop deletes the trust entry of a paired, connected phone, and only of such a phone.
TEST_F(ControlTest, StopForgetsOnlyAPairedPhone)
{
    ASSERT_EQ(Parse(RunPhone(mPin).Event("paired"))["mode"].asString(), "pin");
    ASSERT_TRUE(WaitSessionGone());
    EXPECT_TRUE(PcTrustsPhone());
    EXPECT_EQ(Control().Stop(), ACTION_SUCCESS);
    EXPECT_TRUE(PcTrustsPhone());

    ASSERT_EQ(Control().Start(), ACTION_SUCCESS);
    ASSERT_EQ(Control().SetPin(mPin), ACTION_SUCCESS);
    Phone unpaired(PhoneArgs(WrongPin(mPin), {"--no-trust", "--expect", "1"}));
    PhoneRun refused = unpaired.Wait();
    EXPECT_EQ(Parse(refused.Event("failed"))["result"].asInt(), 1);
    EXPECT_EQ(Control().Stop(), ACTION_SUCCESS);
    EXPECT_TRUE(PcTrustsPhone());

    ASSERT_EQ(Control().Start(), ACTION_SUCCESS);
    ASSERT_EQ(Control().SetPin(mPin), ACTION_SUCCESS);
    Phone connected(PhoneArgs(mPin, {"--expect", "1"}));
    unsigned char key[16];
    ASSERT_TRUE(WaitFor([&]() { return Control().GetSessionKey(key, sizeof(key)); }));
    EXPECT_EQ(Control().Stop(), ACTION_SUCCESS);
    EXPECT_FALSE(PcTrustsPhone());
    EXPECT_FALSE(Control().GetSessionKey(key, sizeof(key)));
    EXPECT_EQ(Control().SendCmd("{}", 2, 0), ACTION_FAILED);
    connected.Wait();
}

}  // namespace
