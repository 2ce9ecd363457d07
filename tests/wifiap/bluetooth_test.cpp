// The Bluetooth manager on a fake machine: adapter found or not, unblocked and powered through a
// stand-in daemon, the phone's link seen or not, and the agent and PulseAudio children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include <chrono>
#include <thread>

#include "bluetooth/bluetoothmgr.h"
#include "errorcode.h"
#include "fakesystem.h"
#include "namedprocess.h"
#include "testutils.h"

using namespace Nevra::ErrorCode::BTErrorCode;
using Nevra::WirelessDevInfo;

namespace {

const std::string kFakeBin = std::string(NEVRA_SOURCE_DIR) + "/tests/wifiap/fakebin/";
const char* const kHeadset = "\t> ACL 00:1B:66:AA:BB:CC handle 11 state 1 lm MASTER AUTH ENCRYPT\n";
const char* const kPhone = "\t< ACL 48:2C:A0:11:22:33 handle 12 state 1 lm MASTER AUTH ENCRYPT\n";

class TestBluetoothManager : public Nevra::BlueToothManager {
protected:
    std::string AgentProgram() const override { return kFakeBin + "btagent"; }
    std::string PulseAudioProgram() const override { return kFakeBin + "pulseaudio"; }
    std::string PulseAudioPidFile() const override
    {
        return std::string(::getenv("NEVRA_FAKE_STATE")) + "/pulseaudio.pid";
    }
};

bool Alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

class Bluetooth : public ::testing::Test {
protected:
    void SetUp() override
    {
        system.Install("rfkill-open", "rfkill");
        system.Install("hciconfig-hci0", "hciconfig-hci0");
        ASSERT_TRUE(daemon.Start());
        manager.RegNotifyInfoCb([this](int code) { reported.push_back(code); });
    }
    void TearDown() override { EXPECT_TRUE(daemon.Refused().empty()) << daemon.Refused().front(); }

    // Waits for a state file that a child writes once it runs (until it holds the text).
    std::string WaitFor(const std::string& file, const std::string& text = "\n")
    {
        for (int i = 0; i < NevraTest::Scaled(500) && system.Read(file).find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return system.Read(file);
    }

    FakeSystem system;
    StandInDaemon daemon{system};
    TestBluetoothManager manager;
    std::vector<int> reported;
    WirelessDevInfo info;
};

TEST_F(Bluetooth, AdapterFoundOrNot)
{
    struct {
        const char* name;
        const char* rfkill;   // fixture, or nullptr for none
        const char* state;    // the adapter's state line before the start
        bool staysDown;
        int result;
        std::vector<int> reported;
        std::vector<std::string> commands;
    } cases[] = {
        {"no adapter", "rfkill-wifi-only", "UP RUNNING", false, BTK_START_FAILED, {BTMGR_NO_DEVICE}, {}},
        {"no rfkill at all", nullptr, "UP RUNNING", false, BTK_START_FAILED, {BTMGR_NO_DEVICE}, {}},
        {"ready", "rfkill-open", "UP RUNNING PSCAN", false, 0, {}, {"--nohidden hci0"}},
        {"blocked and down", "rfkill-bt-blocked", "DOWN", false, 0, {},
         {"--unblock 1", "--btup hci0", "--nohidden hci0"}},
        {"stays down", "rfkill-open", "DOWN", true, BTK_START_FAILED, {BTK_START_FAILED}, {"--btup hci0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rfkill != nullptr) {
            system.Install(c.rfkill, "rfkill");
        } else {
            system.Remove("rfkill");
        }
        system.Write("hci-state-hci0", c.state);
        if (c.staysDown) {
            daemon.KeepAdapterDown();
        }
        reported.clear();
        daemon.ClearCommands();
        info = WirelessDevInfo();
        EXPECT_EQ(manager.Start(info), c.result);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(daemon.Commands(), c.commands);
        if (c.result == 0) {
            EXPECT_EQ(info.mBtMac, "00-1A-7D-DA-71-13");
            // "kylin-PC #1": the first word, without its quotes.
            EXPECT_EQ(info.mBtName, "kylin-PC");
        } else {
            EXPECT_EQ(info.mBtMac, "");
        }
        manager.Stop();
    }
}

TEST_F(Bluetooth, PhoneLinkSeenOrNot)
{
    // A headset connected before the start is never taken for the phone.
    system.Write("hcitool-con", kHeadset);
    ASSERT_EQ(manager.Start(info), 0);
    EXPECT_EQ(manager.GetClientMac(), 0);
    EXPECT_EQ(manager.mWirelessDevInfo.mBtClientMac, "");
    EXPECT_EQ(manager.GetConnectBtMac(), "00:1B:66:AA:BB:CC");

    system.Write("hcitool-con", std::string(kHeadset) + kPhone);
    EXPECT_EQ(manager.GetClientMac(), 0);
    EXPECT_EQ(manager.mWirelessDevInfo.mBtClientMac, "48:2C:A0:11:22:33");

    daemon.ClearCommands();
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"--disconbt hci0 48:2C:A0:11:22:33"});
    EXPECT_EQ(manager.mWirelessDevInfo.mBtPhy, "");

    // Without any link: nothing to read, nothing to drop.
    system.Write("hcitool-con", "");
    ASSERT_EQ(manager.Start(info), 0);
    EXPECT_EQ(manager.GetClientMac(), BTMGR_GETCLIENTMAC_FAILED);
    EXPECT_EQ(manager.GetConnectBtMac(), "");
    daemon.ClearCommands();
    manager.Stop();
    EXPECT_TRUE(daemon.Commands().empty());
}

TEST_F(Bluetooth, DaemonThatDoesNotAnswerInTime)
{
    daemon.SetDelay("--nohidden", 5500);
    EXPECT_EQ(manager.Start(info), BTMGR_SETCONF_FAILED);
    EXPECT_EQ(reported, std::vector<int>{BTMGR_NOT_RESPONSE});
    manager.Stop();
}

TEST_F(Bluetooth, ReStartReadsAddressAndNameAgain)
{
    ASSERT_EQ(manager.Start(info), 0);
    WirelessDevInfo rebuilt;
    EXPECT_EQ(manager.ReStart(rebuilt), 0);
    EXPECT_EQ(rebuilt.mBtMac, "00-1A-7D-DA-71-13");
    EXPECT_EQ(rebuilt.mBtName, "kylin-PC");
    manager.Stop();
    EXPECT_EQ(manager.ReStart(rebuilt), BTMGR_GETMAC_FAILED);
}

TEST_F(Bluetooth, AgentAndPulseAudioAreOurChildrenOnly)
{
    // A process that merely carries the agent's name is not ours to end.
    NevraTest::NamedProcess decoy("tavlio_btmngr.p");
    ASSERT_TRUE(decoy.Ready());

    // The cast program runs with a raised ambient capability; the agent must not inherit it.
    cap_t caps = cap_get_proc();
    cap_value_t bind = CAP_NET_BIND_SERVICE;
    bool raised = caps != nullptr && cap_set_flag(caps, CAP_INHERITABLE, 1, &bind, CAP_SET) == 0 &&
                  cap_set_proc(caps) == 0 &&
                  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
    ASSERT_EQ(manager.Start(info), 0);
    if (raised) {
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    }
    cap_free(caps);

    pid_t agent = std::stoi(WaitFor("agent-pid"));
    EXPECT_TRUE(Alive(agent));
    EXPECT_EQ(WaitFor("agent-caps"), "CapAmb:\t0000000000000000\n");
    // The keep-alive found no PulseAudio and started one.
    std::string calls = WaitFor("pulseaudio-calls", "--start");
    EXPECT_EQ(calls.rfind("--check\n--start\n", 0), 0u) << calls;

    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_FALSE(Alive(agent));
    EXPECT_TRUE(Alive(std::stoi(decoy.Pid())));
    // The keep-alive ended with the stop: no call comes after it.
    calls = system.Read("pulseaudio-calls");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(system.Read("pulseaudio-calls"), calls);
}

TEST_F(Bluetooth, PulseAudioIsAskedAboutOnlyWhenItsServerIsGone)
{
    ASSERT_EQ(manager.Start(info), 0);
    WaitFor("pulseaudio.pid");
    pid_t server = std::stoi(system.Read("pulseaudio.pid"));
    ASSERT_TRUE(Alive(server));

    // While the server it found runs, the keep-alive starts no process of its own.
    std::string calls = system.Read("pulseaudio-calls");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(system.Read("pulseaudio-calls"), calls);

    // Once it has gone, the keep-alive asks and starts another.
    ::kill(server, SIGKILL);
    const std::string restarted = calls + "--check\n--start\n";
    EXPECT_EQ(WaitFor("pulseaudio-calls", restarted).rfind(restarted, 0), 0u);
    EXPECT_EQ(manager.Stop(), 0);
}

}  // namespace
