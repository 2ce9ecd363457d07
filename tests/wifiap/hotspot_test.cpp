// The hotspot on a fake machine: probes against recorded tool outputs, and the command lines
// that a build, a rebuild and a stop send to a stand-in daemon that checks them against the
// real whitelist.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "childprocess.h"
#include "errorcode.h"
#include "fakesystem.h"
#include "iniparser.h"
#include "singleton.h"
#include "testutils.h"
#include "wifiap/wifiapmanager.h"
#include "wifiap/wificreateaphelper.h"

using namespace Nevra::ErrorCode::WifiManagerStatus;
using Nevra::WifiAPManager;
using Nevra::WifiCreateAPHelper;
using Nevra::WirelessDevInfo;

namespace {

const std::set<std::string> kUsable = {"36", "40", "149"};

struct ProbeCase {
    const char* name;
    const char* rfkill;   // fixture, or nullptr for a machine without rfkill entries
    const char* dev;      // text of "iw dev"
    const char* phy;      // fixture printed for phy0
    const char* missing;  // tools that are not installed
    bool enabled;
    int init;
    const char* ifname;
};

const char* const kDevWlan0 = "phy#0\n\tInterface wlan0\n\t\taddr a4:5e:60:01:02:03\n\t\ttype managed\n";

const ProbeCase kProbeCases[] = {
    {"5 GHz card, iw before 5.x", "rfkill-open", kDevWlan0, "phy-5g-old", "", true, 0, "wlan0"},
    {"5 GHz card, iw 5.x and later", "rfkill-open", kDevWlan0, "phy-5g-new", "", true, 0, "wlan0"},
    {"no rfkill entry at all", nullptr, kDevWlan0, "phy-5g-old", "", true, 0, "wlan0"},
    {"Wi-Fi soft-blocked", "rfkill-wifi-blocked", kDevWlan0, "phy-5g-old", "", false, 0, "wlan0"},
    {"no card", "rfkill-open", "", "phy-5g-old", "", true, GET_IW_INTERFACE_NULL, "pivora0"},
    {"2.4 GHz only", "rfkill-open", kDevWlan0, "phy-24only", "", true, GET_IW_INTERFACE_FAILED, ""},
    {"no AP mode", "rfkill-open", kDevWlan0, "phy-noap", "", true, GET_IW_INTERFACE_FAILED, ""},
    {"only channels outside 36-177, no-IR or disabled", "rfkill-open", kDevWlan0, "phy-outside", "", true,
     GET_5G_CHANNEL_FAILED, "wlan0"},
    {"our own virtual interface listed first", "rfkill-open",
     "phy#0\n\tInterface pivora0\n\t\ttype AP\n\tInterface wlan0\n\t\ttype managed\n", "phy-5g-old", "", true, 0,
     "wlan0"},
    {"interface name that is not a word", "rfkill-open", "phy#0\n\tInterface wl-0\n\t\ttype managed\n",
     "phy-5g-old", "", true, GET_IW_INTERFACE_FAILED, ""},
    {"hostile interface name", "rfkill-open", "phy#0\n\tInterface wl;id>x\n\t\ttype managed\n", "phy-5g-old",
     "", true, GET_IW_INTERFACE_FAILED, ""},
    {"iw missing", "rfkill-open", kDevWlan0, "phy-5g-old", "iw\n", true, WIFI_ENV_CHECK_FAILED, "pivora0"},
    {"hostapd missing", "rfkill-open", kDevWlan0, "phy-5g-old", "hostapd\n", true, WIFI_ENV_CHECK_FAILED,
     "pivora0"},
};

TEST(HotspotProbe, RecordedMachines)
{
    for (const ProbeCase& c : kProbeCases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.InstallCard(c.phy);
        if (c.rfkill != nullptr) {
            system.Install(c.rfkill, "rfkill");
        } else {
            system.Remove("rfkill");
        }
        system.Write("iw/dev", c.dev);
        system.Write("iw/info-wl-0", "Interface wl-0\n\twiphy 0\n");
        system.Write("missing", c.missing);

        WifiCreateAPHelper helper;
        EXPECT_EQ(helper.IsWirelessLanEnabled(), c.enabled);
        EXPECT_EQ(helper.WifiInfoInit(), c.init);
        EXPECT_EQ(helper.mWifiInfo.mIfname, c.ifname);
        if (c.init == 0) {
            EXPECT_EQ(helper.mWifiInfo.mIfmac, "a4:5e:60:01:02:03");
            EXPECT_EQ(kUsable.count(helper.mWifiInfo.mChannel), 1u) << helper.mWifiInfo.mChannel;
        }
    }
}

TEST(HotspotProbe, DrawnChannelsAreAlwaysUsable)
{
    for (const char* phy : {"phy-5g-old", "phy-5g-new"}) {
        SCOPED_TRACE(phy);
        FakeSystem system;
        system.InstallCard(phy);
        WifiCreateAPHelper helper;
        ASSERT_EQ(helper.GetIwInterface(), 0);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(helper.Get5gChannelNum(), 0);
            EXPECT_EQ(kUsable.count(helper.mWifiInfo.mChannel), 1u) << helper.mWifiInfo.mChannel;
        }
    }
}

TEST(HotspotProbe, DriverCompatibility)
{
    struct {
        const char* ethtool;
        int result;
    } cases[] = {
        {"driver: rtl8821cu\nversion: v5.8.1\n", 0},
        {"driver: rtl88x2ce\n", 0},
        {"driver: iwlwifi\nversion: 6.1.0\n", CHECK_COMPATIBILITY_FAILED},
        {"driver: rtl8821cu_x\n", CHECK_COMPATIBILITY_FAILED},
    };
    FakeSystem system;
    system.InstallCard("phy-5g-old");
    WifiCreateAPHelper helper;
    helper.mWifiInfo.mIfname = "wlan0";
    for (const auto& c : cases) {
        system.Write("ethtool-wlan0", c.ethtool);
        EXPECT_EQ(helper.CheckWifiCompatibility(), c.result) << c.ethtool;
    }
}

TEST(HotspotProbe, FrequencyAndChannelLines)
{
    struct {
        const char* freqs;
        bool fiveGHz;
    } freqCases[] = {
        {"2412\n2437\n5180", true},       {"2412\n5180.0", true}, {"4920", true},  {"4920.0", true},
        {"2412\n2484", false},            {"2412.0\n2484.0", false}, {"51800", false}, {"5180.x", false},
        {"518", false},                   {"", false},
    };
    for (const auto& c : freqCases) {
        EXPECT_EQ(WifiCreateAPHelper::Lists5GFrequency(c.freqs), c.fiveGHz) << c.freqs;
    }
    // r mod n, counting from 0: 7 mod 4 = 3 picks the fourth candidate.
    EXPECT_EQ(WifiCreateAPHelper::PickChannel({"36", "40", "44", "48"}, 7), "48");
    EXPECT_EQ(WifiCreateAPHelper::PickChannel({"36", "40", "44", "48"}, 0xFFFFFFFFu), "48");
    EXPECT_EQ(WifiCreateAPHelper::PickChannel({"149"}, 12345), "149");
    // 184 and 196 lie in the 4.9 GHz band, 1 and 5 are 6 GHz channels: the daemon admits none.
    EXPECT_EQ(WifiCreateAPHelper::UsableChannels("36\n184\n1\n5\n40\n177\n178\n035\n-36\n\n149"),
              (std::vector<std::string>{"36", "40", "177", "149"}));
}

TEST(HotspotProbe, AddressAlreadySetComparesTheWholeAddress)
{
    std::string modern = "pivora0: flags=4163<UP>  mtu 1500\n        inet 192.168.1.10  netmask 255.255.255.0\n";
    std::string legacy = "pivora0   Link encap:Ethernet\n          inet addr:192.168.1.1  Bcast:192.168.1.255\n";
    EXPECT_FALSE(WifiCreateAPHelper::HasAddress(modern, "192.168.1.1"));
    EXPECT_TRUE(WifiCreateAPHelper::HasAddress(modern, "192.168.1.10"));
    EXPECT_TRUE(WifiCreateAPHelper::HasAddress(legacy, "192.168.1.1"));
    EXPECT_FALSE(WifiCreateAPHelper::HasAddress(legacy, "192.168.1.10"));
    EXPECT_FALSE(WifiCreateAPHelper::HasAddress("", "192.168.1.1"));

    WifiCreateAPHelper helper;
    for (const char* address : {"192.168.0.1", "192.168.255.1", "192.168.7.1"}) {
        EXPECT_TRUE(helper.IsIpInRange(address)) << address;
    }
    for (const char* address : {"10.0.0.1", "192.168.7.2", "192.168.256.1", "192.168.x.1", "192.168.7.1.1"}) {
        EXPECT_FALSE(helper.IsIpInRange(address)) << address;
    }
}

class Hotspot : public ::testing::Test {
protected:
    void SetUp() override
    {
        system.InstallCard("phy-5g-old");
        ASSERT_TRUE(daemon.Start());
        record.mIp = "192.168.7.1";
        record.mPort = 40001;
        record.mControlPort = 40002;
        record.mPinCode = "123456";
        record.mBtMac = "00-1A-7D-DA-71-13";
        record.mBtName = "kylin";
    }
    void TearDown() override { EXPECT_TRUE(daemon.Refused().empty()) << daemon.Refused().front(); }

    std::string StoredPid() const
    {
        return Nevra::Config::IniParser::GetInstance().GetKeyValueString(system.IniPath(), "Pivora", "Hostapd");
    }
    std::string HostapdLine(const std::string& verb, const WirelessDevInfo& info) const
    {
        return verb + " " + manager.mHelper.mWifiInfo.mChannel + " " + info.mSsid + " " + info.mPsk + " " +
               manager.mHelper.mWifiInfo.mHostapdOption;
    }

    FakeSystem system;
    StandInDaemon daemon{system};
    WifiAPManager manager;
    WirelessDevInfo record;
};

TEST_F(Hotspot, CleanStartThenStop)
{
    ASSERT_EQ(manager.Start("kylin-PC", record), 0);
    ASSERT_EQ(daemon.RunningHostapds().size(), 1u);
    std::string pid = daemon.RunningHostapds().front();
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{
                                     "--unmanaged a6:5e:60:01:02:03",
                                     "--virt wlan0 pivora0",
                                     "--setIP pivora0 192.168.7.1",
                                     HostapdLine("--hostapd", record),
                                     "-a",
                                 }));
    EXPECT_EQ(manager.mHelper.mWifiInfo.mHostapdOption, "1");
    EXPECT_EQ(StoredPid(), pid);

    // The record carries the QR values; the Bluetooth manager fills its own fields again.
    EXPECT_EQ(record.mSsid.size(), 16u);
    EXPECT_TRUE(std::all_of(record.mSsid.begin(), record.mSsid.end(), ::isalpha)) << record.mSsid;
    EXPECT_EQ(std::string(record.mPassphrase).size(), 8u);
    EXPECT_EQ(std::string(record.mPsk).size(), 64u);
    EXPECT_EQ(record.mDeviceName, "kylin-PC");
    EXPECT_EQ(record.mIp, "192.168.7.1");
    EXPECT_EQ(record.mPort, 40001);
    EXPECT_EQ(record.mControlPort, 40002);
    EXPECT_EQ(record.mPinCode, "123456");
    EXPECT_EQ(record.mBtMac, "");
    EXPECT_EQ(record.mBtName, "");

    // The key is the one every WPA2 station derives from the SSID and passphrase.
    std::string out;
    NevraTest::Launch launch;
    launch.argv = {"wpa_passphrase", record.mSsid, record.mPassphrase};
    ASSERT_EQ(NevraTest::RunProgram(launch, &out), 0);
    EXPECT_NE(out.find("\tpsk=" + std::string(record.mPsk) + "\n"), std::string::npos) << out;

    daemon.ClearCommands();
    std::string passphrase = manager.mHelper.mWifiInfo.mPassphrase;
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"-d", "--kill " + pid, "--delVirt pivora0"}));
    EXPECT_TRUE(daemon.RunningHostapds().empty());
    EXPECT_EQ(system.Read("iw/dev").find("pivora0"), std::string::npos);
    // Neither copy of the record keeps the secrets.
    EXPECT_NE(std::string(manager.mWifiInfo.mPassphrase, 8), passphrase);
    EXPECT_NE(std::string(manager.mHelper.mWifiInfo.mPassphrase, 8), passphrase);
    EXPECT_NE(std::string(manager.mHelper.mWifiInfo.mPsk, 64), std::string(record.mPsk));
    EXPECT_EQ(manager.mWifiInfo.mSsid, "");
}

TEST_F(Hotspot, SecondStartReloadsTheRunningHostapd)
{
    ASSERT_EQ(manager.Start("kylin-PC", record), 0);
    std::string pid = StoredPid();
    std::string firstSsid = record.mSsid;
    daemon.ClearCommands();

    ASSERT_EQ(manager.ResetAp("kylin-PC", record), 0);
    EXPECT_NE(record.mSsid, firstSsid);
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{
                                     "--unmanaged a6:5e:60:01:02:03",
                                     HostapdLine("--reload", record) + " " + pid,
                                     "-a",
                                 }));
    EXPECT_EQ(manager.mHelper.mWifiInfo.mHostapdOption, "0");
    EXPECT_EQ(daemon.RunningHostapds(), std::vector<std::string>{pid});

    daemon.ClearCommands();
    manager.Stop();
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"-d", "--kill " + pid, "--delVirt pivora0"}));
}

TEST_F(Hotspot, AnotherHostapdIsNeverOurs)
{
    // With a hostapd of the system running beside the recorded one, a new one is started, and
    // only that one is ended at stop.
    std::string foreign = daemon.StartForeignHostapd();
    ASSERT_EQ(manager.Start("kylin-PC", record), 0);
    std::string ours = StoredPid();
    EXPECT_NE(ours, foreign);
    ASSERT_EQ(manager.ResetAp("kylin-PC", record), 0);
    std::string newer = StoredPid();
    EXPECT_NE(newer, ours);
    EXPECT_NE(newer, foreign);

    daemon.ClearCommands();
    manager.Stop();
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"-d", "--kill " + newer, "--delVirt pivora0"}));
    std::vector<std::string> left = daemon.RunningHostapds();
    EXPECT_EQ(left, std::vector<std::string>{foreign});
}

TEST_F(Hotspot, HostapdThatDoesNotComeUpIsReported)
{
    daemon.SetReply("--hostapd", "hostapd did not start");
    EXPECT_EQ(manager.Start("kylin-PC", record), CREATE_AP_FAILED);
    // Everything made so far is taken down again, and nothing is announced.
    std::vector<std::string> commands = daemon.Commands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[2], "--setIP pivora0 192.168.7.1");
    EXPECT_EQ(commands[3].rfind("--hostapd ", 0), 0u);
    EXPECT_EQ(commands[4], "--teardown");
    EXPECT_EQ(commands[5], "-d");
    EXPECT_EQ(system.Read("iw/dev").find("pivora0"), std::string::npos);
    EXPECT_EQ(StoredPid(), "");
    EXPECT_EQ(record.mSsid, "pivora");
}

// Once the script has run, a start that fails leaves no hostapd of ours and no pid file; one
// whose hostapd is known by the script's pid file succeeds beside any other hostapd.
TEST_F(Hotspot, HostapdOfAFailedStartGoes)
{
    struct {
        const char* name;
        int lateMs;   // the script answers this late (the bus client gives up after 5 s)
        bool second;  // another process named hostapd comes up beside ours
        int result;
    } cases[] = {
        {"the script answers after the bus client gave up", 5500, false, CREATE_AP_FAILED},
        {"a hostapd that answers in time, alone", 0, false, 0},
        {"a second hostapd comes up beside ours", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.SetDelay("--hostapd", c.lateMs);
        if (c.second) {
            daemon.SecondHostapdWithEach();
        }
        std::vector<std::string> before = daemon.RunningHostapds();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(manager.Start("kylin-PC", record), c.result);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::string ours = daemon.RecordedHostapd();
        if (c.result == 0) {
            EXPECT_FALSE(ours.empty());
            EXPECT_EQ(manager.mHelper.mHostapdPid, ours);
            EXPECT_EQ(StoredPid(), ours);
            EXPECT_EQ(manager.Stop(), 0);
        }
        // The stand-in answers in order, as the daemon does; a line it has not answered yet
        // may still be waiting behind the late one.
        auto ourHostapds = [&] {
            std::vector<std::string> now = daemon.RunningHostapds();
            return std::count_if(now.begin(), now.end(), [&](const std::string& pid) {
                return std::find(before.begin(), before.end(), pid) == before.end() && (!c.second || pid == ours);
            });
        };
        EXPECT_TRUE(NevraTest::WaitFor([&] { return ourHostapds() == 0 && daemon.RecordedHostapd().empty(); }))
            << ourHostapds() << " of ours left, pid file " << daemon.RecordedHostapd() << ", after "
            << seconds << " s";
        EXPECT_EQ(system.Read("iw/dev").find("pivora0"), std::string::npos);
        daemon.SetDelay("--hostapd", 0);
    }
}

TEST_F(Hotspot, FailedStepsAndWhatTheyLeave)
{
    struct {
        const char* name;
        const char* cardMac;
        const char* ip;
        const char* iptablesReply;
        int result;
        size_t commands;  // command lines the daemon saw
    } cases[] = {
        {"record without an address", "a4:5e:60:01:02:03", "", nullptr, WIFIINFO_INIT_FAILED, 0},
        {"virtual MAC overflows the first octet", "fe:5e:60:01:02:03", "192.168.7.1", nullptr, CREATE_AP_FAILED, 1},
        {"address outside 192.168.N.1", "a4:5e:60:01:02:03", "10.0.0.1", nullptr, CREATE_AP_FAILED, 4},
        // The hotspot built so far goes again: -d, --kill, --delVirt.
        {"firewall reply with trailing text", "a4:5e:60:01:02:03", "192.168.7.1", "iptables_add success\nwarn",
         IPTABLES_ADD_FAILED, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string info = NevraTest::ReadFile(std::string(NEVRA_SOURCE_DIR) + "/tests/wifiap/fixtures/info-wlan0");
        info.replace(info.find("a4:5e:60:01:02:03"), 17, c.cardMac);
        system.Write("iw/info-wlan0", info);
        daemon.SetReply("-a", c.iptablesReply != nullptr ? c.iptablesReply : "iptables_add success");
        record.mIp = c.ip;
        daemon.ClearCommands();
        EXPECT_EQ(manager.Start("kylin-PC", record), c.result);
        EXPECT_EQ(daemon.Commands().size(), c.commands);
        EXPECT_EQ(manager.mWifiInfo.mSsid, "");
        // Nothing of a failed start stays on the air.
        EXPECT_EQ(daemon.RunningHostapds(), std::vector<std::string>{});
        EXPECT_EQ(system.Read("iw/dev").find("pivora0"), std::string::npos);
        manager.Stop();
    }
}

TEST_F(Hotspot, SoftBlockedWifiChangesNothing)
{
    system.Install("rfkill-wifi-blocked", "rfkill");
    EXPECT_EQ(manager.Start("kylin-PC", record), IS_WIFI_CLOSED);
    EXPECT_TRUE(daemon.Commands().empty());
}

TEST_F(Hotspot, HostileValuesNeverReachTheDaemon)
{
    WifiCreateAPHelper helper;
    helper.mWifiInfo.mIfname = "wlan0";
    helper.mWifiInfo.mIp = "192.168.7.1";
    helper.mWifiInfo.mChannel = "36";
    std::snprintf(helper.mWifiInfo.mPsk, sizeof(helper.mWifiInfo.mPsk), "%s", std::string(64, 'a').c_str());

    helper.mWifiInfo.mSsid = "a;reboot";
    EXPECT_EQ(helper.RunHostapd(), RUN_HOSTAPD_FAILED);
    helper.mWifiInfo.mSsid = "$(id)";
    EXPECT_EQ(helper.RunHostapd(), RUN_HOSTAPD_FAILED);
    helper.mWifiInfo.mSsid = "abcdefghijklmnop";
    helper.mWifiInfo.mChannel = "36 -x";
    EXPECT_EQ(helper.RunHostapd(), RUN_HOSTAPD_FAILED);
    helper.mWifiInfo.mIfname = "wlan0 --x";
    EXPECT_EQ(helper.CreateVirtInterface(), CREATE_VIRT_INTERFACE_FAILED);
    helper.mWifiInfo.mVirIfname = "pivora0;x";
    EXPECT_EQ(helper.SetIP2VirtInterface(), SET_IP_FAILED);
    helper.mHostapdPid = "12 13";
    EXPECT_EQ(helper.StopAp(), 0);
    EXPECT_TRUE(daemon.Commands().empty());
}

const char* const kStation =
    "Station 3c:28:6d:11:22:33 (on pivora0)\n\tinactive time:\t120 ms\n\trx bytes:\t1234\n"
    "\tsignal:  \t-41 dBm\n\tauthorized:\tyes\n";
const char* const kOtherStation =
    "Station 3c:28:6d:44:55:66 (on pivora0)\n\tinactive time:\t4 ms\n\ttx bitrate:\t433.3 MBit/s VHT-MCS 9\n";

// Children of this process that have ended but were never reaped.
std::vector<std::string> Zombies()
{
    std::string listed;
    DIR* tasks = ::opendir("/proc/self/task");
    for (dirent* task = tasks != nullptr ? ::readdir(tasks) : nullptr; task != nullptr; task = ::readdir(tasks)) {
        if (task->d_name[0] != '.') {
            listed += NevraTest::ReadFile(std::string("/proc/self/task/") + task->d_name + "/children") + " ";
        }
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    std::vector<std::string> zombies;
    std::istringstream children(listed);
    for (std::string pid; children >> pid;) {
        std::string stat = NevraTest::ReadFile("/proc/" + pid + "/stat");
        size_t end = stat.rfind(')');
        if (end != std::string::npos && stat.compare(end, 3, ") Z") == 0) {
            zombies.push_back(pid);
        }
    }
    return zombies;
}

// The station query starts iw itself (its parent is this process: no shell and no filter
// around it), with the query's words, and reads the station lines of its output; every iw it
// started has been reaped when the answer comes.
TEST(HotspotStations, StationLinesOfIw)
{
    const std::string longDump = [] {
        std::string dump;
        while (dump.size() < 200 * 1024) {
            dump += kStation;
            dump += kOtherStation;
        }
        return dump;
    }();
    const struct {
        const char* name;
        std::string dump;  // what iw prints; "-" for an iw that fails (no such device)
        bool station;
    } cases[] = {
        {"one station", kStation, true},
        {"several stations", std::string(kStation) + kOtherStation + kStation, true},
        {"no station", "", false},
        {"lines of no station", "\tinactive time:\t10 ms\nStationary 1\n  Station  \n", false},
        {"station line without a last line feed", "Station 3c:28:6d:11:22:33 (on pivora0)", true},
        {"a dump longer than what is read", longDump, true},
        {"iw fails", "-", false},
    };
    FakeSystem system;
    WifiCreateAPHelper helper;
    helper.mWifiInfo.mVirIfname = "pivora0";
    const std::string self = std::to_string(::getpid());
    int asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dump == "-") {
            system.Remove("iw/station-pivora0");
        } else {
            system.Write("iw/station-pivora0", c.dump);
        }
        EXPECT_EQ(helper.ListClients(), c.station ? 0 : GET_AP_CLIENTS_FAILED);
        ++asked;
        std::istringstream queries(system.Read("iw/station-queries"));
        int lines = 0;
        for (std::string iface, parent; queries >> iface >> parent; ++lines) {
            EXPECT_EQ(iface, "pivora0");
            EXPECT_EQ(parent, self);
        }
        EXPECT_EQ(lines, asked);
        EXPECT_EQ(Zombies(), std::vector<std::string>{});
    }
}

// An iw that writes on and on, one that is not installed, and an interface name that is not a
// word: each gives "no station" at once, without a process left behind (or, for the name,
// started at all).
TEST(HotspotStations, IwThatCannotAnswer)
{
    FakeSystem system;
    WifiCreateAPHelper helper;
    helper.mWifiInfo.mVirIfname = "pivora0";
    ASSERT_EQ(::symlink("/dev/zero", system.StatePath("iw/station-pivora0").c_str()), 0);
    EXPECT_EQ(helper.ListClients(), GET_AP_CLIENTS_FAILED);
    EXPECT_EQ(system.Read("iw/station-queries"), "pivora0 " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(Zombies(), std::vector<std::string>{});

    system.Remove("iw/station-pivora0");
    system.Write("iw/station-pivora0", kStation);
    ASSERT_EQ(helper.ListClients(), 0);
    {
        NevraTest::TempDir empty;
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", empty.Path().c_str(), 1);
        EXPECT_EQ(helper.ListClients(), GET_AP_CLIENTS_FAILED);
        ::setenv("PATH", path.c_str(), 1);
    }
    EXPECT_EQ(Zombies(), std::vector<std::string>{});

    const std::string before = system.Read("iw/station-queries");
    for (const char* name : {"pivora-0", "pivora0;id", "pivora0 x", ""}) {
        system.Write("iw/station-" + std::string(name), kStation);
        helper.mWifiInfo.mVirIfname = name;
        EXPECT_EQ(helper.ListClients(), GET_AP_CLIENTS_FAILED) << name;
    }
    EXPECT_EQ(system.Read("iw/station-queries"), before);
}

TEST_F(Hotspot, UdevInit)
{
    EXPECT_EQ(manager.UdevInit(), 0);
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"--unmanaged a6:5e:60:01:02:03"});
    system.Write("iw/dev", "");
    EXPECT_EQ(manager.UdevInit(), GET_IW_INTERFACE_NULL);
}

// The pollers (hotspot watch, heartbeat and pairing link watches) share one answer a second, and
// nothing is asked while no hotspot is up.
TEST_F(Hotspot, StationsAreAskedOnceASecondWhileTheHotspotIsUp)
{
    auto queries = [this] {
        const std::string log = system.Read("iw/station-queries");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    };
    system.Write("iw/station-pivora0", kStation);
    EXPECT_FALSE(manager.IsWifiConnected());
    ASSERT_EQ(manager.UdevInit(), 0);
    EXPECT_FALSE(manager.IsWifiConnected());
    EXPECT_EQ(queries(), 0);

    ASSERT_EQ(manager.Start("kylin-PC", record), 0);
    // Three pollers asking far more often than once a second.
    std::atomic<bool> quit{false};
    std::atomic<int> wrong{0};
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i) {
        pollers.emplace_back([&] {
            while (!quit) {
                wrong += manager.IsWifiConnected() ? 0 : 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    const bool asked = NevraTest::WaitFor([&] { return queries() >= 3; }, 30000);
    quit = true;
    for (std::thread& t : pollers) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(asked);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(queries(), 1 + static_cast<int>(seconds)) << seconds << " s";

    // A station that leaves is seen within the answer's age. One that joins is seen by the next
    // call: a pairing that has just begun checks the link at once and must not get the "none"
    // of a query from before the phone joined.
    system.Write("iw/station-pivora0", "");
    EXPECT_TRUE(NevraTest::WaitFor([&] { return !manager.IsWifiConnected(); }, 10000));
    system.Write("iw/station-pivora0", kStation);
    EXPECT_TRUE(manager.IsWifiConnected());

    // A stop ends the asking: the answer is false at once and no query runs.
    ASSERT_EQ(manager.Stop(), 0);
    const int before = queries();
    EXPECT_FALSE(manager.IsWifiConnected());
    EXPECT_EQ(queries(), before);
}

TEST_F(Hotspot, DaemonThatDoesNotAnswerInTime)
{
    // The helper reports through the process-wide manager, where the cast window program
    // registers its dispatcher.
    std::vector<int> reported;
    WifiAPManager& shared = SingletonNew<WifiAPManager>::GetInstance();
    shared.RegNotifyInfoCb([&reported](int code) { reported.push_back(code); });
    daemon.SetDelay("-a", 5500);
    WifiCreateAPHelper helper;
    EXPECT_EQ(helper.IptablesAdd(), IPTABLES_ADD_FAILED);
    EXPECT_EQ(reported, std::vector<int>{WIFI_NOT_RESPONSE});
    shared.RegNotifyInfoCb(nullptr);
}

TEST_F(Hotspot, StopBeforeAnyStart)
{
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"-d"});
}

}  // namespace
