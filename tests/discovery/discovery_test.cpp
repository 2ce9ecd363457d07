// The library's start and stop with the discovery service, its hotspot watch and the events it
// takes from discovery and pairing. Runs in a network namespace of its own (the hotspot's
// 192.168.N.x addresses exist only there) with the daemon played on a private bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "errorcode.h"
#include "logger.h"
#include "server/nevraserver.h"
#include "tempdir.h"
#include "testutils.h"

using namespace disctest;
using namespace Nevra;

namespace {

HotspotDouble& g_hotspot = TheRig().hotspot;
BluetoothDouble& g_bluetooth = TheRig().bluetooth;
PairingDouble& g_pairing = TheRig().pairing;
KeyboardDouble& g_keyboard = TheRig().keyboard;

std::vector<Report> Reports()
{
    return TheRig().Reports();
}
size_t ReportsWith(int status)
{
    return TheRig().ReportsWith(status);
}

// 192.168.N.1 with N from 0 to 255.
bool IsHotspotAddress(const std::string& ip)
{
    unsigned n = 0;
    char tail = 0;
    return std::sscanf(ip.c_str(), "192.168.%u.1%c", &n, &tail) == 1 && n <= 255 &&
           ip == "192.168." + std::to_string(n) + ".1";
}


const auto* g_env = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

// Each test starts from a stopped library with quiet doubles and no rebuild in sight.
class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheRig().Reset();
        mCommandsBefore = Log().bus.Commands().size();
    }
    void TearDown() override { Server().Stop(); }

    std::vector<std::string> NewCommands()
    {
        auto all = Log().bus.Commands();
        return std::vector<std::string>(all.begin() + static_cast<long>(mCommandsBefore), all.end());
    }
    // A phone's session as the discovery adapter reports it.
    static DeviceInfo Phone(const std::string& ip, const std::string& id = "phone-1")
    {
        DeviceInfo info;
        info.remoteIp = ip;
        info.remoteId = id;
        info.remoteName = "Phone";
        return info;
    }
    static std::string PhoneIp()
    {
        std::string local = Discovery().GetDeviceInfo().localIp;
        return local.substr(0, local.size() - 1) + "2";
    }

    size_t mCommandsBefore = 0;
};

// The phone's cast port for a cast that must stay up while a test looks at it: the phone's
// address on this namespace's loopback and a listener there that takes the sink's connection and
// says nothing. A cast to an address nobody answers on ends when the connect gives up, and its end
// stops the discovery service, hotspot and all, at whatever moment the machine's pace sets.
class QuietCastPort {
public:
    explicit QuietCastPort(const std::string& ip) : mIp(ip)
    {
        NevraTest::RunCommand("ip addr add " + mIp + "/32 dev lo");
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t length = sizeof(addr);
        if (mFd >= 0 && inet_pton(AF_INET, mIp.c_str(), &addr.sin_addr) == 1 &&
            bind(mFd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && listen(mFd, 4) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            mPort = ntohs(addr.sin_port);
        }
    }
    ~QuietCastPort()
    {
        if (mFd >= 0) {
            close(mFd);
        }
        NevraTest::RunCommand("ip addr del " + mIp + "/32 dev lo 2>/dev/null");
    }
    QuietCastPort(const QuietCastPort&) = delete;
    QuietCastPort& operator=(const QuietCastPort&) = delete;

    int Port() const { return mPort; }

private:
    std::string mIp;
    int mFd = -1;
    int mPort = 0;
};

TEST_F(Library, StartsAndStopsInOrder)
{
    ASSERT_EQ(0, Server().Start());

    // Hotspot and Bluetooth come before the servers open their ports, pairing after them.
    std::vector<Entry> started = Log().Entries();
    ASSERT_EQ((std::vector<std::string>{"hotspot start", "bluetooth start", "pairing start"}), Log().Names());
    EXPECT_EQ(0u, started[0].busCommands - mCommandsBefore);
    EXPECT_EQ(2u, started[2].busCommands - mCommandsBefore);

    WirelessDevInfo qr = Discovery().GetWirelessDevInfo();
    DeviceInfo device = Discovery().GetDeviceInfo();
    EXPECT_TRUE(IsHotspotAddress(qr.mIp)) << qr.mIp;
    EXPECT_EQ(qr.mIp, device.localIp);
    EXPECT_EQ(qr.mIp.substr(0, qr.mIp.size() - 1) + "255", device.broadCastIp);
    EXPECT_EQ("TestPC", device.localName);
    EXPECT_EQ(64u, device.localId.size());
    EXPECT_TRUE(qr.mPinCode.size() == 6 && qr.mPinCode.find_first_not_of("0123456789") == std::string::npos) << qr.mPinCode;
    EXPECT_EQ("11:22:33:44:55:66", qr.mBtMac);
    std::vector<int> opened = PortsOpened(NewCommands());
    EXPECT_EQ((std::vector<int>{qr.mPort, qr.mControlPort}), opened);
    ASSERT_EQ(1u, Reports().size());
    EXPECT_EQ(AP_CREATED, Reports()[0].status);
    EXPECT_EQ(qr.mSsid, Reports()[0].info.mSsid);

    Log().Clear();
    EXPECT_EQ(0, Server().Stop());
    EXPECT_EQ(0, Server().Stop());
    EXPECT_EQ((std::vector<std::string>{"pairing stop", "hotspot stop", "bluetooth stop", "keyboard stop",
                                        "keyboard stop"}),
              Log().Names());
}

// Holds the discovery port so that the discovery library cannot start.
struct PortBlocker {
    PortBlocker()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5684);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~PortBlocker() { close(fd); }
    int fd;
    bool bound;
};

// The hotspot's network is never one the machine has: with every 192.168.N.0/24 but N = 255
// routed elsewhere, each start takes 255.
TEST_F(Library, HotspotNetworkIsNoneTheMachineHas)
{
    const char* const routes[] = {"192.168.0.0/17",  "192.168.128.0/18", "192.168.192.0/19", "192.168.224.0/20",
                                  "192.168.240.0/21", "192.168.248.0/22", "192.168.252.0/23", "192.168.254.0/24"};
    for (const char* route : routes) {
        int status = -1;
        NevraTest::RunCommand(std::string("ip route add ") + route + " dev lo", &status);
        ASSERT_EQ(0, status) << route;
    }
    for (int run = 0; run < 5; ++run) {
        ASSERT_EQ(0, Server().Start());
        EXPECT_EQ("192.168.255.1", Discovery().GetDeviceInfo().localIp);
        EXPECT_EQ("192.168.255.255", Discovery().GetDeviceInfo().broadCastIp);
        Server().Stop();
    }
    for (const char* route : routes) {
        NevraTest::RunCommand(std::string("ip route del ") + route + " dev lo");
    }
}

TEST_F(Library, FailedStartTakesDownWhatItBroughtUp)
{
    struct Case {
        const char* step;
        std::function<void()> arrange;
        int code;
        std::vector<std::string> journal;
        size_t portsOpened;
    };
    const std::vector<std::string> allUp = {"hotspot start", "bluetooth start", "pairing start", "pairing stop",
                                            "bluetooth stop", "hotspot stop", "keyboard stop"};
    std::unique_ptr<PortBlocker> blocker;
    const Case cases[] = {
        {"hotspot", [] { g_hotspot.failCode = 400; }, 400, {"hotspot start", "keyboard stop"}, 0},
        {"heartbeat server", [] { g_hotspot.withAddress = false; }, -1,
         {"hotspot start", "bluetooth start", "bluetooth stop", "hotspot stop", "keyboard stop"}, 0},
        {"pairing", [] { g_pairing.failCode = 505; }, 505, allUp, 2},
        {"discovery library", [&blocker] { blocker = std::make_unique<PortBlocker>(); }, 1, allUp, 2},
        {"bluetooth only warns", [] { g_bluetooth.failCode = 711; }, 0,
         {"hotspot start", "bluetooth start", "pairing start"}, 2},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange();
        int ret = Server().Start();
        if (c.code == -1) {
            EXPECT_NE(0, ret) << c.step;
        } else {
            EXPECT_EQ(c.code, ret) << c.step;
        }
        EXPECT_EQ(c.journal, Log().Names()) << c.step;
        std::vector<std::string> commands = NewCommands();
        std::vector<int> opened = PortsOpened(commands);
        std::vector<int> closed = PortsClosed(commands);
        EXPECT_EQ(c.portsOpened, opened.size()) << c.step;
        if (ret != 0) {
            std::sort(opened.begin(), opened.end());
            std::sort(closed.begin(), closed.end());
            EXPECT_EQ(opened, closed) << c.step;
            EXPECT_EQ(0u, ReportsWith(AP_CREATED)) << c.step;
        }
        blocker.reset();
        Server().Stop();

        // Nothing was left behind that keeps the next start from working.
        SetUp();
        ASSERT_EQ(0, Server().Start()) << c.step;
        Server().Stop();
    }
}

TEST_F(Library, HotspotRebuiltWithoutPhoneOnRequestAndAfterRefusal)
{
    struct Case {
        const char* why;
        std::function<void()> trigger;
    };
    const Case cases[] = {
        {"no phone for a while", [] { DiscoveryService::sRefreshLimit = 20; }},
        {"user request", [] { Discovery().ManualReStart(); }},
        {"user refused the phone",
         [] {
             Discovery().RegOnDeviceAuthentCb([](DeviceInfo& info) {
                 info.trustType = 0;
                 return 0;
             });
             DeviceInfo phone = Phone(PhoneIp());
             Discovery().OnAuthentEvent(AUTH_ASK_USER, phone);
         }},
        {"nobody to ask", [] {
             DeviceInfo phone = Phone(PhoneIp());
             phone.trustType = 2;
             EXPECT_EQ(-1, Discovery().OnDeviceAuthent(phone));
             EXPECT_EQ(0, phone.trustType);
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_EQ(0, Server().Start()) << c.why;
        WirelessDevInfo before = Discovery().GetWirelessDevInfo();
        size_t commands = Log().bus.Commands().size();
        c.trigger();
        ASSERT_TRUE(WaitFor([] { return ReportsWith(AP_RECREATED) >= 1; })) << c.why;
        Report rebuilt = Reports().back();
        EXPECT_EQ(AP_RECREATED, rebuilt.status) << c.why;
        EXPECT_NE(before.mSsid, rebuilt.info.mSsid) << c.why;
        EXPECT_EQ(before.mPort, rebuilt.info.mPort) << c.why;
        EXPECT_EQ(before.mPinCode, rebuilt.info.mPinCode) << c.why;
        // The servers keep their ports; the firewall is opened for them again.
        auto all = Log().bus.Commands();
        std::vector<int> reopened = PortsOpened(std::vector<std::string>(all.begin() + static_cast<long>(commands), all.end()));
        EXPECT_EQ((std::vector<int>{before.mPort, before.mControlPort}),
                  std::vector<int>(reopened.begin(), reopened.begin() + std::min<size_t>(2, reopened.size())))
            << c.why;
        EXPECT_EQ(1u, Log().Count("bluetooth restart")) << c.why;
        Server().Stop();
    }
}

TEST_F(Library, TrustAnswerBelongsToOnePhone)
{
    struct Case {
        const char* what;
        bool registered;
        int written;  // -1: the callback leaves the record as it is
        int trustType;
        bool rebuild;
    };
    const Case cases[] = {
        {"refused", true, 0, 0, true},
        {"this time", true, 1, 1, false},
        {"always", true, 2, 2, false},
        {"callback without an answer", true, -1, 0, true},
        {"no callback", false, -1, 0, true},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_EQ(0, Server().Start());
        if (c.registered) {
            int written = c.written;
            Discovery().RegOnDeviceAuthentCb([written](DeviceInfo& info) {
                if (written >= 0) {
                    info.trustType = written;
                }
                return written;
            });
        }
        // The previous phone was trusted for good; a new one must not inherit that.
        DeviceInfo earlier = Phone(PhoneIp(), "phone-before");
        earlier.trustType = 2;
        Discovery().OnLokariConnectStatus(earlier, LOKARI_CONNECTED);
        Discovery().OnLokariConnectStatus(Phone(PhoneIp(), "phone-now"), LOKARI_CONNECTED);
        DeviceInfo record = g_pairing.Info();
        EXPECT_EQ("phone-now", record.remoteId) << c.what;
        EXPECT_EQ(0, record.trustType) << c.what;
        record.trustType = 2;  // a stale answer in the pairing's copy
        Discovery().OnAuthentEvent(AUTH_ASK_USER, record);
        EXPECT_EQ(c.trustType, record.trustType) << c.what;
        EXPECT_EQ(c.trustType, Discovery().GetDeviceInfo().trustType) << c.what;
        if (c.rebuild) {
            EXPECT_TRUE(WaitFor([] { return ReportsWith(AP_RECREATED) == 1; })) << c.what;
        }
        Server().Stop();
        if (!c.rebuild) {
            EXPECT_EQ(0u, ReportsWith(AP_RECREATED)) << c.what;
        }
    }
}

TEST_F(Library, StationWatch)
{
    DiscoveryService::sRefreshLimit = 20;
    ASSERT_EQ(0, Server().Start());
    g_hotspot.stations = true;
    ASSERT_TRUE(WaitFor([] { return ReportsWith(AP_CLIENT_JOINED) == 1; }));
    // A phone that joined and left: the state stays, nothing is rebuilt until the user asks.
    g_hotspot.stations = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, Log().Count("hotspot reset"));
    EXPECT_EQ(1u, ReportsWith(AP_CLIENT_JOINED));
    Discovery().ManualReStart();
    ASSERT_TRUE(WaitFor([] { return ReportsWith(AP_RECREATED) == 1; }));
}

TEST_F(Library, NothingRunsAfterStop)
{
    DiscoveryService::sRefreshLimit = 5;
    ASSERT_EQ(0, Server().Start());
    ASSERT_TRUE(WaitFor([] { return Log().Count("hotspot reset") >= 2; }));
    DeviceInfo phone = Phone(PhoneIp());
    Server().Stop();
    // Stop waited for the watch: no rebuild after it, requested or timed.
    size_t resets = Log().Count("hotspot reset");
    size_t reports = Reports().size();
    Discovery().ManualReStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(resets, Log().Count("hotspot reset"));

    // Late events from discovery, pairing and the consult are dropped.
    g_pairing.SetDeviceInfo(DeviceInfo());
    Discovery().OnLokariConnectStatus(phone, LOKARI_CONNECTED);
    const unsigned char bytes[] = "late";
    Discovery().OnLokariRecevieData(7, bytes, 4);
    Discovery().OnAuthentEvent(AUTH_ASK_USER, phone);
    unsigned char key[16] = {};
    EXPECT_NE(0, Discovery().OnConnect(phone, key));
    EXPECT_EQ("", g_pairing.Info().remoteId);
    EXPECT_TRUE(g_pairing.Messages().empty() || g_pairing.Messages().back() != "late");
    EXPECT_EQ(reports, Reports().size());
    EXPECT_EQ(0u, Log().Count("keyboard start"));
}

TEST_F(Library, PhoneAddressMustBeOnTheHotspot)
{
    struct Case {
        const char* ip;
        bool accepted;
    };
    const Case cases[] = {
        {"192.168.7.2", true},    {"192.168.7.254", true}, {"192.168.7.1", false},   {"192.168.7.0", false},
        {"192.168.7.255", false}, {"192.168.8.2", false},  {"10.0.0.2", false},      {"127.0.0.1", false},
        {"192.168.7.02", false},  {"192.168.7", false},    {"192.168.7.2 ", false},  {"", false},
        {"192.168.7.2;x", false}, {"::1", false},          {"192.168.7.256", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.accepted, DiscoveryService::IsHotspotPeer(c.ip, "192.168.7.1")) << c.ip;
    }

    ASSERT_EQ(0, Server().Start());
    g_pairing.SetDeviceInfo(DeviceInfo());
    Discovery().OnLokariConnectStatus(Phone("10.1.2.3"), LOKARI_CONNECTED);
    EXPECT_EQ("", g_pairing.Info().remoteId);
    unsigned char key[16] = {};
    EXPECT_EQ(ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER, Discovery().OnConnect(Phone("10.1.2.3"), key));
    EXPECT_EQ(0u, ReportsWith(AP_CAST_CONNECTED));
    Discovery().OnLokariConnectStatus(Phone(PhoneIp()), LOKARI_CONNECTED);
    EXPECT_EQ(PhoneIp(), g_pairing.Info().remoteIp);
}

TEST_F(Library, NextRunAfterACastWatchesAgain)
{
    ASSERT_EQ(0, Server().Start());
    QuietCastPort castPort(PhoneIp());
    ASSERT_NE(0, castPort.Port());
    DeviceInfo phone = Phone(PhoneIp());
    phone.port = castPort.Port();
    unsigned char key[16] = {};
    ASSERT_EQ(0, Discovery().OnConnect(phone, key));
    ASSERT_EQ(1u, ReportsWith(AP_CAST_CONNECTED));
    // Stopped while the phone still holds the cast, so that no end of it reaches the next run.
    Server().Stop();
    ASSERT_EQ(0, Server().Start());
    Discovery().ManualReStart();
    EXPECT_TRUE(WaitFor([] { return ReportsWith(AP_RECREATED) == 1; }));
}

// A PC whose Bluetooth cannot serve the keyboard still casts: keys go over the cast session.
TEST_F(Library, CastStartsWithoutKeyboard)
{
    g_keyboard.failCode = 701;
    ASSERT_EQ(0, Server().Start());
    QuietCastPort castPort(PhoneIp());
    ASSERT_NE(0, castPort.Port());
    DeviceInfo phone = Phone(PhoneIp());
    phone.port = castPort.Port();
    unsigned char key[16] = {};
    EXPECT_EQ(0, Discovery().OnConnect(phone, key));
    EXPECT_EQ(1u, ReportsWith(AP_CAST_CONNECTED));
    EXPECT_EQ(1u, Log().Count("keyboard start"));
    EXPECT_EQ(0u, Log().Count("hotspot stop"));
    EXPECT_EQ(PhoneIp(), Discovery().GetDeviceInfo().remoteIp);
    Server().Stop();
}

// The announcement of the hotspot goes through the discovery library only; its failures are
// returned and written to the log.
TEST_F(Library, StartAdvAnnouncesThroughTheDiscoveryLibraryOnly)
{
    NevraTest::TempDir dir;
    Singleton<Logger>::GetInstance()->Init(dir / "nevra.log");
    auto lines = [&](const std::string& text) {
        const std::string log = NevraTest::ReadFile(dir / "nevra.log");
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_EQ(0, Server().Start());
    // Announced again on the running library at the same address.
    EXPECT_EQ(ErrorCode::CommonStatus::ACTION_SUCCESS, Discovery().StartAdv(DISCOVERY_PROTO_LOKARI));
    EXPECT_EQ(-1, Discovery().StartAdv(0));
    EXPECT_EQ(0u, lines("Unknown dicovery proto"));
    EXPECT_EQ(-1, Discovery().StartAdv(7));
    EXPECT_EQ(1u, lines("Unknown dicovery proto"));
    EXPECT_EQ(0u, lines("mLokariCoapDrv Start adv"));
    Server().Stop();
    // The library has stopped: nothing to announce through.
    EXPECT_EQ(ErrorCode::CommonStatus::ACTION_FAILED, Discovery().StartAdv(DISCOVERY_PROTO_LOKARI));
    EXPECT_EQ(1u, lines("mLokariCoapDrv Start adv, error code: 1"));
}

}  // namespace
