// The daemon's whitelist: which network-script command lines may run.
#include <gtest/gtest.h>

#include <string>

#include "logger.h"
#include "namedprocess.h"
#include "singleton.h"
#include "tempdir.h"
#include "testutils.h"
#include "utils.h"
#include "verifycmds.h"

namespace {

using NevraTest::NamedProcess;

const std::string S = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network";
const std::string SSID = "abcdEFGH1234_xyz";
const std::string PSK(64, 'f');

struct LineCase {
    std::string line;
    bool admitted;
};

TEST(Whitelist, CommandLines)
{
    NamedProcess hostapd("hostapd");
    NamedProcess other("wpa_supplicant");
    EXPECT_TRUE(hostapd.Ready());
    EXPECT_TRUE(other.Ready());
    const std::string hostapdArgs = " 36 " + SSID + " " + PSK + " 0";

    const LineCase cases[] = {
        // Verbs without arguments, long and short forms, also those nobody sends.
        {S + " -a", true}, {S + " --add", true}, {S + " -d", true}, {S + " --delete", true},
        {S + " -s", true}, {S + " --search", true}, {S + " --nopluginInput", true},
        {S + " --nopluginNull", true}, {S + " -a x", false}, {S + " --add ", true},
        // The hotspot's teardown takes no argument at all.
        {S + " --teardown", true}, {S + " --teardown pivora0", false}, {S + " --teardown 1234", false},
        {"tavliod --teardown", false},
        // The teardown that takes down whoever's hostapd is the daemon's own line at its start.
        {S + " --teardown-any", false},
        // The first word must be the script itself.
        {"/bin/sh -a", false}, {"tavlio_network -a", false}, {S + "x -a", false}, {" " + S + " -a", false},
        // The exit line passes the whitelist (the daemon never runs it); nothing else with its verb does.
        {"tavliod --exit", true}, {S + " --exit", false}, {"tavliod --exit now", false},
        // Unknown verbs, too few words, empty line, case of the verb.
        {"", false}, {S, false}, {S + " --reboot", false}, {S + " --ADD", false}, {S + "  -a", false},
        // --kill: digits only, at most 12, and only a process that is hostapd.
        {S + " --kill " + hostapd.Pid(), true}, {S + " --kill " + other.Pid(), false},
        {S + " --kill 12a4", false}, {S + " --kill 1234567890123", false}, {S + " --kill", false},
        {S + "  --kill " + hostapd.Pid(), false}, {S + " --kill  " + hostapd.Pid(), false},
        {S + " --kill " + hostapd.Pid() + ";reboot", false}, {S + " --kill 0", false},
        // --hostapd: channel 36..177, SSID of 16, PSK of 64 word characters, digits; 6 or 7 words.
        {S + " --hostapd" + hostapdArgs, true}, {S + " --hostapd" + hostapdArgs + " 1", true},
        {S + " --hostapd 177 " + SSID + " " + PSK + " 1", true},
        {S + " --hostapd 35 " + SSID + " " + PSK + " 1", false},
        {S + " --hostapd 178 " + SSID + " " + PSK + " 1", false},
        {S + " --hostapd 036x " + SSID + " " + PSK + " 1", false},
        {S + " --hostapd +36 " + SSID + " " + PSK + " 1", false},
        {S + " --hostapd 36 " + SSID.substr(1) + " " + PSK + " 1", false},
        {S + " --hostapd 36 abcdEFGH1234-xyz " + PSK + " 1", false},
        {S + " --hostapd 36 " + SSID + " " + PSK.substr(1) + " 1", false},
        {S + " --hostapd 36 " + SSID + " " + PSK + " x", false},
        {S + " --hostapd" + hostapdArgs + " 1a", false}, {S + " --hostapd" + hostapdArgs + " 1 2", false},
        // --reload: the hostapd words plus a pid.
        {S + " --reload" + hostapdArgs + " 4242", true}, {S + " --reload" + hostapdArgs, false},
        {S + " --reload" + hostapdArgs + " 42x", false},
        {S + " --reload" + hostapdArgs + " 1234567890123", false},
        // Virtual interface: created, addressed and removed only as pivora0.
        {S + " --virt wlan0 pivora0", true}, {S + " --virt wlan0 pivora1", false},
        {S + " --virt wlan-0 pivora0", false}, {S + " --virt wlan0;x pivora0", false},
        {S + " --setIP pivora0 192.168.7.1", true}, {S + " --setIP pivora0 192.168.07.1", false},
        {S + " --setIP wlan0 192.168.7.1", false}, {S + " --setIP pivora0 0.1.2.3", false},
        // Only the hotspot's own form 192.168.N.1: any other address could be a network the PC
        // has, its LAN or its gateway.
        {S + " --setIP pivora0 192.168.0.1", true}, {S + " --setIP pivora0 192.168.255.1", true},
        {S + " --setIP pivora0 192.168.256.1", false}, {S + " --setIP pivora0 10.20.5.1", false},
        {S + " --setIP pivora0 192.168.7.254", false}, {S + " --setIP pivora0 192.168.7.10", false},
        {S + " --setIP pivora0 192.169.7.1", false}, {S + " --setIP pivora0 172.16.7.1", false},
        {S + " --setIP pivora0 192.168.-1.1", false}, {S + " --setIP pivora0 192.168.7.1.1", false},
        {S + " --delVirt pivora0", true}, {S + " --delVirt wlan0", false}, {S + " --delVirt eth0", false},
        // MAC addresses.
        {S + " --unmanaged a6:11:22:33:44:55", true}, {S + " --unmanaged ff:ff:ff:ff:ff:ff", false},
        {S + " --unmanaged 00:00:00:00:00:00", false}, {S + " --unmanaged a6:11:22:33:44", false},
        {S + " --unmanaged a6-11-22-33-44-55", false},
        // Ports: the whole word is the number, 0..65535.
        {S + " --randomPort 65535", true}, {S + " --randomPort 0", true}, {S + " --randomPort 8080", true},
        {S + " --randomPort 65536", false}, {S + " --randomPort -1", false}, {S + " --randomPort 80;reboot", false},
        {S + " --randomPort  80", false}, {S + " --randomPort +80", false}, {S + " --randomPort 80 ", true},
        {S + " --randomPort 99999999999999999999", false}, {S + " --randomPort", false},
        {S + " --randomPortDel 65535", true}, {S + " --randomPortDel 65536", false},
        {S + " --randomPortDel 1e3", false},
        // rfkill index 0..99.
        {S + " --unblock 99", true}, {S + " --unblock 0", true}, {S + " --unblock 100", false},
        {S + " --unblock 9x", false},
        // Bluetooth adapter words.
        {S + " --btup hci0", true}, {S + " --btup hci0;x", false}, {S + " --btup", false},
        {S + " --nohidden hci0", true}, {S + " --nohidden hci/0", false},
        {S + " --disconbt hci0 a6:11:22:33:44:55", true}, {S + " --disconbt hci0 FF:FF:FF:FF:FF:FF", false},
        {S + " --disconbt hci0", false}, {S + " --disconbt $(x) a6:11:22:33:44:55", false},
    };
    const Nevra::VerifyCmds& verify = SingletonNew<Nevra::VerifyCmds>::GetInstance();
    for (const LineCase& c : cases) {
        EXPECT_EQ(verify.Verify(c.line), c.admitted) << "line: [" << c.line << "]";
    }
}

struct KeyCase {
    std::string line;
    size_t index;
};

// The hotspot's key is the one word the daemon hands the script on its standard input.
TEST(Whitelist, KeyWordOfAdmittedLines)
{
    const KeyCase cases[] = {
        {S + " --hostapd 36 " + SSID + " " + PSK + " 1", 4},
        {S + " --hostapd 36 " + SSID + " " + PSK + " 1 0", 4},
        {S + " --reload 36 " + SSID + " " + PSK + " 0 4242", 4},
        {S + " -a", 0}, {S + " --kill 4242", 0}, {S + " --setIP pivora0 192.168.7.1", 0},
        {S + " --unmanaged a6:11:22:33:44:55", 0}, {"tavliod --exit", 0}, {S + " --hostapd", 0},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(Nevra::VerifyCmds::KeyWordIndex(Nevra::Utils::Split(c.line, " ")), c.index) << c.line;
    }
}

struct LogCase {
    std::string line;
    bool logged;
};

TEST(Whitelist, OnlyAnUnknownVerbIsLogged)
{
    NevraTest::TempDir dir;
    const std::string logFile = dir / "tavliod.log";
    Singleton<Nevra::Logger>::GetInstance()->Init(logFile);
    const LogCase cases[] = {
        // Unknown verbs, whatever the first word; two blanks make the verb an empty word.
        {S + " --reboot", true}, {S + " -A", true}, {"/bin/sh --reboot", true}, {S + "  -a", true},
        // Too few words, and refusals of a known verb, go unlogged.
        {"", false}, {S, false}, {S + " ", false}, {S + " -a", false}, {"/bin/sh -a", false},
        {S + " --kill 12a4", false},
    };
    const Nevra::VerifyCmds& verify = SingletonNew<Nevra::VerifyCmds>::GetInstance();
    for (const LogCase& c : cases) {
        const size_t before = NevraTest::ReadFile(logFile).size();
        (void)verify.Verify(c.line);
        const std::string added = NevraTest::ReadFile(logFile).substr(before);
        EXPECT_EQ(added.find("PIVORA_TAVLIOD: It doesn't find this command\n") != std::string::npos, c.logged)
            << "line: [" << c.line << "] logged: " << added;
        EXPECT_EQ(added.empty(), !c.logged) << "line: [" << c.line << "] logged: " << added;
    }
}

} // namespace
