// tavliod on a private system bus, called by busctl and by the common library's bus client from
// the admitted program paths, running a stand-in network script that records its arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "childprocess.h"
#include "installtree.h"
#include "namedprocess.h"
#include "testutils.h"

extern char** environ;

namespace {

using namespace NevraTest;
using namespace NevraTest::Installed;

const std::string& S = NETWORK_SCRIPT;
// The same programs at paths the daemon does not admit.
const std::string STRAY_CLIENT = ROOT + "/stray/Tavlio";
const std::string STRAY_BUSCTL = ROOT + "/stray/busctl";
// Where the stand-in script records what it got and finds what to print.
const std::string CONTROL = "/opt/apps/com.velmora.tavlio/control";
const std::string POPEN_FAILED = "ExecutePopen failed!";
const std::string AUTH_FAILED = "auth failed";
const std::string SCRIPT_ENV = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";

const char* const SCRIPT = R"SH(#!/bin/sh
# Stand-in network script: records its argument words, environment and standard input, then
# prints the prepared reply and exits with the prepared status, leaving a quiet or a writing
# child behind when asked to. Each run takes the prepared number of seconds, as each step does
# on a loaded machine, and is logged where it begins and ends.
c=/opt/apps/com.velmora.tavlio/control
echo "start $*" >> "$c/runs"
if [ -f "$c/delay" ]; then sleep "$(cat "$c/delay")"; fi
while [ -f "$c/gate" ]; do sleep 0.05; done
echo "end $*" >> "$c/runs"
printf '%s\n' "$@" > "$c/args"
tr '\0' '\n' < /proc/$$/environ > "$c/env"
readlink /proc/$$/fd/0 > "$c/stdin"
cat > "$c/input"
if [ -f "$c/linger" ]; then
    sleep 600 &
    echo $! > "$c/linger.pid"
fi
if [ -f "$c/reply" ]; then cat "$c/reply"; fi
if [ -f "$c/chatty" ]; then
    yes &
    echo $! > "$c/chatty.pid"
fi
exit "$(cat "$c/status" 2>/dev/null || echo 0)"
)SH";

std::vector<std::string> WordsAfterProgram(const std::string& line)
{
    std::vector<std::string> words;
    size_t start = line.find(' ');
    while (start != std::string::npos) {
        size_t end = line.find(' ', start + 1);
        words.push_back(line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    return words;
}

std::vector<std::string> RecordedWords()
{
    std::string text = ReadFile(CONTROL + "/args");
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& o : overrides) {
            replaced = replaced || text.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        }
        if (!replaced) {
            env.push_back(text);
        }
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::string MakeHome()
{
    char pattern[] = "/tmp/tavliod-home.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir == nullptr ? "" : dir;
}

// The pid that owns the daemon's bus name, or -1 when nobody does.
int NameOwnerPid(sd_bus* bus)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s", "com.velmora.tavlio");
    if (r >= 0) {
        r = sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r < 0 ? -1 : static_cast<int>(pid);
}

struct ClientReply {
    int status = -1;
    int rc = 0;
    std::string error;
    std::string result;
};

class TavliodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sReady = InstallTree::Enter(sWhy);
        if (!sReady) {
            return;
        }
        sReady = InstallTree::Install(TAVLIOD_BIN, DAEMON) && InstallTree::Install(PEER_BIN, TAVLIO) &&
                 InstallTree::Install(PEER_BIN, STRAY_CLIENT) && InstallTree::Install("/usr/bin/busctl", CORE) &&
                 InstallTree::Install("/usr/bin/busctl", STRAY_BUSCTL) && InstallTree::MakeDir(CONTROL, 0777) &&
                 WriteFile(S, SCRIPT, 0755);
        if (!sReady) {
            sWhy = "cannot lay out the install folders";
        }
        // Orphans (the daemon after its parent left, the lingering child of the script) come to us.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }

    void SetUp() override
    {
        SetUpWithoutDaemon();
        if (!IsSkipped() && !HasFatalFailure()) {
            StartDaemon();
        }
    }

    // The bus, a home folder and the stand-in script, without a daemon yet.
    void SetUpWithoutDaemon()
    {
        if (!sReady) {
            GTEST_SKIP() << sWhy;
        }
        ASSERT_GE(sd_bus_open_system(&mBus), 0);
        mHome = MakeHome();
        ASSERT_FALSE(mHome.empty());
        PrepareScript("done\n");
    }

    void TearDown() override
    {
        if (mDaemonPid > 0) {
            ::kill(mDaemonPid, SIGKILL);
        }
        if (mParent.Pid() > 0) {
            mParent.Wait();
        }
        if (mDaemonPid > 0) {
            NevraTest::WaitForExit(mDaemonPid);
        }
        sd_bus_flush_close_unref(mBus);
        if (!mHome.empty()) {
            Launch rm;
            rm.argv = {"/bin/rm", "-rf", mHome};
            NevraTest::RunProgram(rm);
        }
    }

    // A daemon as the child of the assistant program's stand-in parent; its pid, or -1.
    pid_t LaunchDaemon(NevraTest::Child& parent, const char* how = "serve")
    {
        Launch launch;
        launch.argv = {TAVLIO, how, DAEMON};
        launch.ownEnv = true;
        launch.env = EnvironmentWith({"HOME=" + mHome});
        std::string line;
        return parent.Start(launch) && parent.ReadLine(line) ? std::stoi(line) : -1;
    }

    // The daemon as the child of the assistant program's stand-in, owning its name, once its
    // teardown at the start has run; what that run recorded is forgotten.
    void StartDaemon(const char* how = "serve")
    {
        const size_t logged = Log().size();
        mDaemonPid = LaunchDaemon(mParent, how);
        ASSERT_GT(mDaemonPid, 0);
        ASSERT_TRUE(NevraTest::WaitFor([&] { return NameOwnerPid(mBus) == mDaemonPid; }, 10000))
            << "the daemon did not take its bus name";
        ASSERT_TRUE(StartTeardownDone(logged)) << Log().substr(logged);
        ForgetRuns();
    }

    // Whether a daemon's teardown at the start has run since the log had this size.
    bool StartTeardownDone(size_t logged)
    {
        return NevraTest::WaitFor([&] { return Log().find("hotspot teardown at the start", logged) != std::string::npos; },
                                  20000);
    }

    static void ForgetRuns()
    {
        for (const char* name : {"args", "env", "stdin", "input", "runs"}) {
            ::unlink((CONTROL + "/" + name).c_str());
        }
    }

    // The stand-in script's runs so far, one "start WORDS" and one "end WORDS" line each.
    static std::vector<std::string> Runs()
    {
        std::vector<std::string> lines;
        std::string text = ReadFile(CONTROL + "/runs");
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Each step of the script takes this long from now on.
    static void SlowSteps(int seconds) { WriteFile(CONTROL + "/delay", std::to_string(seconds) + "\n", 0644); }

    // A caller through the bus client, left running: it prints what it got once it ends.
    void StartCaller(NevraTest::Child& caller, const std::string& command)
    {
        Launch launch;
        launch.argv = {TAVLIO, "call", std::to_string(mDaemonPid), command};
        ASSERT_TRUE(caller.Start(launch));
    }

    // Exit code of the daemon, reaped by its parent.
    int DaemonExitCode()
    {
        EXPECT_TRUE(mParent.WriteLine("wait"));
        std::string line;
        EXPECT_TRUE(mParent.ReadLine(line));
        mParent.Wait();
        mDaemonPid = -1;
        return line.empty() ? -1 : std::stoi(line);
    }

    static void PrepareScript(const std::string& reply, int status = 0, bool linger = false)
    {
        for (const char* name : {"args", "env", "stdin", "input", "linger", "linger.pid", "chatty", "chatty.pid", "runs", "delay",
                                 "gate"}) {
            ::unlink((CONTROL + "/" + name).c_str());
        }
        WriteFile(CONTROL + "/reply", reply, 0644);
        WriteFile(CONTROL + "/status", std::to_string(status) + "\n", 0644);
        if (linger) {
            WriteFile(CONTROL + "/linger", "", 0644);
        }
    }

    static bool ScriptRan() { return ::access((CONTROL + "/args").c_str(), F_OK) == 0; }

    // busctl's answer: the reply string, or its error output when the call failed.
    std::string CallBusctl(const std::string& exe, uid_t uid, const std::string& command)
    {
        Launch launch;
        launch.argv = {exe, "--system", "call", "com.velmora.tavlio", "/com/velmora/tavlio",
                       "com.velmora.tavlio", "tavliod", "s", command};
        launch.uid = uid;
        std::string out;
        int status = NevraTest::RunProgram(launch, &out);
        const std::string head = "s \"";
        const std::string tail = "\"\n";
        if (status != 0 || out.compare(0, head.size(), head) != 0 || out.size() < head.size() + tail.size() ||
            out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
            return "busctl status " + std::to_string(status) + ": " + out;
        }
        return out.substr(head.size(), out.size() - head.size() - tail.size());
    }

    ClientReply CallClient(const std::string& exe, uid_t uid, const std::string& command)
    {
        Launch launch;
        launch.argv = {exe, "call", std::to_string(mDaemonPid), command};
        launch.uid = uid;
        std::string out;
        int status = NevraTest::RunProgram(launch, &out);
        return ParseReply(status, out);
    }

    // What a caller started with StartCaller got, once it has ended.
    static ClientReply CallerReply(NevraTest::Child& caller)
    {
        std::string out = caller.ReadAll();
        int status = caller.Wait();
        return ParseReply(status, out);
    }

    static ClientReply ParseReply(int status, const std::string& out)
    {
        ClientReply reply;
        reply.status = status;
        size_t first = out.find('\n');
        size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
        if (second != std::string::npos) {
            reply.rc = std::stoi(out.substr(0, first));
            reply.error = out.substr(first + 1, second - first - 1);
            reply.result = out.substr(second + 1);
        }
        return reply;
    }

    std::string Log() const { return ReadFile(mHome + "/Tavlio/log/tavliod.log"); }

    static inline bool sReady = false;
    static inline std::string sWhy;
    sd_bus* mBus = nullptr;
    std::string mHome;
    NevraTest::Child mParent;
    pid_t mDaemonPid = -1;
};

struct VerbCase {
    std::string line;
    bool admitted;
};

TEST_F(TavliodTest, EveryVerbRunsTheScriptWithExactlyItsWordsOrNothing)
{
    NevraTest::NamedProcess hostapd("hostapd");
    NevraTest::NamedProcess other("dnsmasq");
    const std::string ssid = "Ab3dEfGh1jKlMn_p";
    const std::string psk(64, 'a');
    const std::string mac = "a6:11:22:33:44:55";
    const VerbCase cases[] = {
        {S + " -a", true}, {S + " --add", true}, {S + " -d", true}, {S + " --delete", true},
        {S + " -s", true}, {S + " --search", true}, {S + " --nopluginInput", true}, {S + " --nopluginNull", true},
        {S + " -a;reboot", false}, {S + " -a now", false},
        {S + " --teardown", true}, {S + " --teardown pivora0", false}, {S + " --teardown-any", false},
        {S + " --kill " + hostapd.Pid(), true}, {S + " --kill " + other.Pid(), false},
        {S + " --kill " + hostapd.Pid() + ";reboot", false},
        {S + " --hostapd 36 " + ssid + " " + psk + " 0", true},
        {S + " --hostapd 149 " + ssid + " " + psk + " 0 1", true},
        {S + " --hostapd 35 " + ssid + " " + psk + " 0", false},
        {S + " --hostapd 36 " + ssid + "$(id) " + psk + " 0", false},
        {S + " --reload 36 " + ssid + " " + psk + " 0 " + hostapd.Pid(), true},
        {S + " --reload 36 " + ssid + " " + psk + " 0 4242`id`", false},
        {S + " --virt wlan0 pivora0", true}, {S + " --virt wlan0 pivora1", false},
        {S + " --setIP pivora0 192.168.7.1", true}, {S + " --setIP pivora0 192.168.7.1;id", false},
        {S + " --setIP pivora0 10.20.5.1", false},
        {S + " --delVirt pivora0", true}, {S + " --delVirt wlan0", false},
        {S + " --unmanaged " + mac, true}, {S + " --unmanaged ff:ff:ff:ff:ff:ff", false},
        {S + " --randomPort 8080", true}, {S + " --randomPort 80;reboot", false},
        {S + " --randomPort  80", false}, {S + " --randomPort 65536", false},
        {S + " --randomPortDel 65535", true}, {S + " --randomPortDel -1", false},
        {S + " --unblock 99", true}, {S + " --unblock 100", false},
        {S + " --btup hci0", true}, {S + " --btup hci0|id", false},
        {S + " --nohidden hci0", true}, {S + " --nohidden `id`", false},
        {S + " --disconbt hci0 " + mac, true}, {S + " --disconbt hci0 00:00:00:00:00:00", false},
        {"/bin/sh -a", false}, {"/bin/sh -c id", false}, {"", false},
    };
    for (const VerbCase& c : cases) {
        for (const bool viaBusctl : {true, false}) {
            SCOPED_TRACE((viaBusctl ? "busctl: [" : "client: [") + c.line + "]");
            PrepareScript("done\n");
            std::string reply;
            if (viaBusctl) {
                reply = CallBusctl(CORE, 0, c.line);
            } else {
                ClientReply client = CallClient(TAVLIO, 0, c.line);
                EXPECT_GE(client.rc, 0) << client.error;
                reply = client.result;
            }
            if (!c.admitted) {
                EXPECT_EQ(reply, POPEN_FAILED);
                EXPECT_FALSE(ScriptRan());
                continue;
            }
            EXPECT_EQ(reply, "done");
            // No shell, nothing of the daemon's environment. The hotspot's key is no argument,
            // which every user could read: it comes on standard input, "-" in its place; other
            // lines have nothing to read.
            std::vector<std::string> words = WordsAfterProgram(c.line);
            const bool keyed = words[0] == "--hostapd" || words[0] == "--reload";
            if (keyed) {
                EXPECT_EQ(words[3], psk);
                words[3] = "-";
            }
            EXPECT_EQ(RecordedWords(), words);
            EXPECT_EQ(ReadFile(CONTROL + "/env"), SCRIPT_ENV);
            EXPECT_EQ(ReadFile(CONTROL + "/stdin").compare(0, 5, "pipe:") == 0, keyed) << ReadFile(CONTROL + "/stdin");
            EXPECT_EQ(ReadFile(CONTROL + "/input"), keyed ? psk + "\n" : "");
        }
    }
    EXPECT_EQ(Log().find(psk), std::string::npos);
}

struct CallerCase {
    const char* what;
    std::string exe;
    bool busctl;
    uid_t uid;
    bool admitted;
};

TEST_F(TavliodTest, AdmitsOnlyTheSuitesProgramsOfTheDaemonsOwnUser)
{
    const CallerCase cases[] = {
        {"cast window program", CORE, true, 0, true},
        {"assistant program", TAVLIO, false, 0, true},
        {"busctl where it is installed", "/usr/bin/busctl", true, 0, false},
        {"busctl at another path", STRAY_BUSCTL, true, 0, false},
        {"bus client at another path", STRAY_CLIENT, false, 0, false},
        {"cast window program of another user", CORE, true, NOBODY, false},
        {"assistant program of another user", TAVLIO, false, NOBODY, false},
    };
    for (const CallerCase& c : cases) {
        SCOPED_TRACE(c.what);
        PrepareScript("iptables_add success\n");
        std::string reply;
        if (c.busctl) {
            reply = CallBusctl(c.exe, c.uid, S + " -a");
        } else {
            ClientReply client = CallClient(c.exe, c.uid, S + " -a");
            EXPECT_EQ(client.status, 0);
            if (c.uid != 0) {
                // The bus client of another user sends nothing to a daemon that is not its own.
                EXPECT_LT(client.rc, 0);
                EXPECT_EQ(client.result, "");
                EXPECT_FALSE(ScriptRan());
                continue;
            }
            EXPECT_GE(client.rc, 0) << client.error;
            reply = client.result;
        }
        EXPECT_EQ(reply, c.admitted ? "iptables_add success" : AUTH_FAILED);
        EXPECT_EQ(ScriptRan(), c.admitted);
    }
    // A refused caller cannot stop the daemon either.
    EXPECT_EQ(CallBusctl(STRAY_BUSCTL, 0, "tavliod --exit"), AUTH_FAILED);
    EXPECT_EQ(NameOwnerPid(mBus), mDaemonPid);
    EXPECT_NE(Log().find("CheckAuth failed"), std::string::npos);
}

struct OutputCase {
    const char* what;
    std::string output;
    int status;
    bool linger;
    std::string reply;
    const char* logged;  // the failure's log line, or nullptr
};

const char kTooLong[] = "lenBuf >= MAX_BUF_SIZE or < 1!";
const char kHoldsNul[] = "script output holds a NUL byte!";
const char kNotUtf8[] = "script output is not valid UTF-8!";

TEST_F(TavliodTest, RepliesWithTheOutputLessItsLastByte)
{
    const OutputCase cases[] = {
        {"one line", "iptables_add success\n", 0, false, "iptables_add success", nullptr},
        {"no final line feed", "abc", 0, false, "ab", nullptr},
        {"nothing", "", 0, false, "", nullptr},
        {"several lines", "one\ntwo\n", 0, false, "one\ntwo", nullptr},
        {"exit status is not used", "failed\n", 3, false, "failed", nullptr},
        {"largest output", std::string(102398, 'x') + "\n", 0, false, std::string(102398, 'x'), nullptr},
        {"one byte too many", std::string(102399, 'x') + "\n", 0, false, POPEN_FAILED, kTooLong},
        {"a talkative script is read to its end", std::string(4 << 20, 'y'), 0, false, POPEN_FAILED, kTooLong},
        {"a child holding the output open", "ok\n", 0, true, "ok", nullptr},
        // The reply is one bus string: UTF-8 without NUL bytes, or the failure reply.
        {"UTF-8 text", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\n", 0, false,
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
        {"a stray byte", "ab\xff\n", 0, false, POPEN_FAILED, kNotUtf8},
        {"a cut sequence", "ab\xe2\x82\n", 0, false, POPEN_FAILED, kNotUtf8},
        {"an overlong form", "ab\xc0\xaf\n", 0, false, POPEN_FAILED, kNotUtf8},
        {"a surrogate", "ab\xed\xa0\x80\n", 0, false, POPEN_FAILED, kNotUtf8},
        {"a bad last byte, which is dropped", "abc\xff", 0, false, "abc", nullptr},
        {"a NUL byte", std::string("ab\0cd\n", 6), 0, false, POPEN_FAILED, kHoldsNul},
        {"a NUL as the last byte, which is dropped", std::string("abc\0", 4), 0, false, "abc", nullptr},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        PrepareScript(c.output, c.status, c.linger);
        const size_t logged = Log().size();
        ClientReply client = CallClient(TAVLIO, 0, S + " --randomPort 4242");
        EXPECT_GE(client.rc, 0) << client.error;
        EXPECT_TRUE(client.result == c.reply) << "reply of " << client.result.size() << " bytes";
        // Output that cannot be the reply is logged before the failure reply goes out.
        const std::string added = Log().substr(logged);
        for (const char* line : {kTooLong, kHoldsNul, kNotUtf8}) {
            EXPECT_EQ(added.find(line) != std::string::npos, c.logged == line) << line << " in\n" << added;
        }
        if (c.linger) {
            pid_t lingering = std::atoi(ReadFile(CONTROL + "/linger.pid").c_str());
            ASSERT_GT(lingering, 0);
            ::kill(lingering, SIGKILL);
            NevraTest::WaitForExit(lingering);
        }
    }
    // A child left behind that never stops writing: the call is still answered, with the
    // script's own output first or with the refusal once the output has grown too long.
    PrepareScript("ok\n");
    ASSERT_TRUE(WriteFile(CONTROL + "/chatty", "", 0644));
    ClientReply chatty = CallClient(TAVLIO, 0, S + " --randomPort 4242");
    pid_t writer = std::atoi(ReadFile(CONTROL + "/chatty.pid").c_str());
    ASSERT_GT(writer, 0);
    ::kill(writer, SIGKILL);
    NevraTest::WaitForExit(writer);
    EXPECT_GE(chatty.rc, 0) << chatty.error;
    EXPECT_TRUE(chatty.result == POPEN_FAILED || chatty.result.compare(0, 2, "ok") == 0)
        << "reply of " << chatty.result.size() << " bytes";
    // A script that cannot be started.
    PrepareScript("done\n");
    ASSERT_EQ(::chmod(S.c_str(), 0644), 0);
    EXPECT_EQ(CallBusctl(CORE, 0, S + " -d"), POPEN_FAILED);
    ASSERT_EQ(::chmod(S.c_str(), 0755), 0);
    // The daemon is still there for the next call.
    EXPECT_EQ(CallBusctl(CORE, 0, S + " -d"), "done");
}

TEST_F(TavliodTest, ExitCommandEndsTheDaemonWithoutReply)
{
    // Only the exact line is the exit command; with a trailing blank it is a refused line.
    EXPECT_EQ(CallClient(TAVLIO, 0, "tavliod --exit ").result, POPEN_FAILED);
    EXPECT_EQ(CallBusctl(CORE, 0, "tavliod  --exit"), POPEN_FAILED);
    EXPECT_EQ(NameOwnerPid(mBus), mDaemonPid);

    EXPECT_FALSE(ScriptRan());

    ClientReply client = CallClient(TAVLIO, 0, "tavliod --exit");
    EXPECT_LT(client.rc, 0);
    EXPECT_EQ(client.result, "");
    EXPECT_EQ(DaemonExitCode(), 0);
    // Whatever hotspot is left goes with the daemon.
    EXPECT_EQ(RecordedWords(), std::vector<std::string>{"--teardown"});
}

// However the daemon ends while it serves, by any signal a user can send but SIGKILL, it first
// has the script take the hotspot down: no one could once it is gone. A line that runs when the
// signal comes (a cast's step) ends first.
TEST_F(TavliodTest, EveryEndTakesTheHotspotDown)
{
    struct EndCase {
        const char* how;
        int signal;  // 0: the parent goes
        bool duringStep;
    };
    const EndCase cases[] = {
        {"parent gone", 0, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGINT", SIGINT, false},
        {"SIGQUIT", SIGQUIT, false},
        {"SIGQUIT during a cast's step", SIGQUIT, true},
        {"SIGTERM during a cast's step", SIGTERM, true},
        {"SIGUSR1", SIGUSR1, false},
        {"SIGPIPE", SIGPIPE, false},
        {"SIGALRM", SIGALRM, false},
        {"a real-time signal", SIGRTMIN + 3, false},
        {"SIGSEGV sent", SIGSEGV, false},
        {"SIGABRT sent", SIGABRT, false},
        {"SIGSYS sent", SIGSYS, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.how);
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        PrepareScript("");
        const size_t logged = Log().size();
        pid_t daemon = mDaemonPid;
        NevraTest::Child step;
        if (c.duringStep) {
            SlowSteps(2);
            StartCaller(step, S + " -a");
            ASSERT_TRUE(NevraTest::WaitFor([] { return !Runs().empty(); }));
        }
        if (c.signal == 0) {
            mParent.CloseInput();
            EXPECT_EQ(mParent.Wait(), 0);
            // This process is the subreaper that inherits the orphaned daemon.
            EXPECT_EQ(NevraTest::WaitForExit(daemon), 1);
            mDaemonPid = -1;
        } else {
            ASSERT_EQ(::kill(daemon, c.signal), 0);
            EXPECT_EQ(DaemonExitCode(), 1);
        }
        const std::string log = Log().substr(logged);
        const std::string logLine =
            c.signal == 0 ? "Failed to CheckParent" : "tavliod ends on signal " + std::to_string(c.signal) + "\n";
        EXPECT_NE(log.find(logLine), std::string::npos) << log;
        if (c.duringStep) {
            ClientReply reply = CallerReply(step);
            EXPECT_GE(reply.rc, 0) << reply.error;
            EXPECT_EQ(reply.result, "");
            EXPECT_EQ(Runs(), (std::vector<std::string>{"start -a", "end -a", "start --teardown", "end --teardown"}));
        } else {
            EXPECT_EQ(Runs(), (std::vector<std::string>{"start --teardown", "end --teardown"}));
        }
    }
}

// A bus of the test's own, like the private system bus but open to monitoring by root, and a
// monitor on it: the only way to see a reply that the bus refuses to deliver.
class TavliodRepliesTest : public TavliodTest {
protected:
    void SetUp() override
    {
        if (!sReady) {
            GTEST_SKIP() << sWhy;
        }
        mBusDir = MakeHome();
        std::string config = ReadFile(std::string(NEVRA_SOURCE_DIR) + "/tests/support/system-bus.conf.in");
        Replace(config, "@SOCKET@", mBusDir + "/bus");
        Replace(config, "@POLICY@", std::string(NEVRA_SOURCE_DIR) + "/daemon/com.velmora.tavlio.conf");
        Replace(config, "</busconfig>",
                "<policy user=\"root\"><allow send_destination=\"org.freedesktop.DBus\" "
                "send_interface=\"org.freedesktop.DBus.Monitoring\"/></policy></busconfig>");
        ASSERT_TRUE(WriteFile(mBusDir + "/bus.conf", config, 0644));
        Launch launch;
        launch.argv = {"/usr/bin/dbus-daemon", "--config-file=" + mBusDir + "/bus.conf", "--nofork",
                       "--nopidfile", "--print-address"};
        ASSERT_TRUE(mBusDaemon.Start(launch));
        std::string address;
        ASSERT_TRUE(mBusDaemon.ReadLine(address));
        // Callers of another user must reach the bus too.
        ::chmod(mBusDir.c_str(), 0755);
        ::chmod((mBusDir + "/bus").c_str(), 0666);
        const char* previous = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        mPreviousAddress = previous == nullptr ? "" : previous;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(StartMonitor(address));
        TavliodTest::SetUp();
    }

    void TearDown() override
    {
        TavliodTest::TearDown();
        sd_bus_flush_close_unref(mMonitor);
        if (!mPreviousAddress.empty()) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mPreviousAddress.c_str(), 1);
        }
        if (mBusDaemon.Pid() > 0) {
            ::kill(mBusDaemon.Pid(), SIGTERM);
            mBusDaemon.Wait();
        }
        Launch rm;
        rm.argv = {"/bin/rm", "-rf", mBusDir};
        NevraTest::RunProgram(rm);
    }

    static void Replace(std::string& text, const std::string& what, const std::string& with)
    {
        size_t pos = text.find(what);
        if (pos != std::string::npos) {
            text.replace(pos, what.size(), with);
        }
    }

    bool StartMonitor(const std::string& address)
    {
        if (sd_bus_new(&mMonitor) < 0 || sd_bus_set_address(mMonitor, address.c_str()) < 0 ||
            sd_bus_set_monitor(mMonitor, 1) < 0 || sd_bus_set_bus_client(mMonitor, 1) < 0 ||
            sd_bus_start(mMonitor) < 0) {
            return false;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(mMonitor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr, "asu", 0, 0);
        sd_bus_error_free(&error);
        return r >= 0 && sd_bus_add_filter(mMonitor, nullptr, OnMessage, this) >= 0;
    }

    static int OnMessage(sd_bus_message* message, void* self, sd_bus_error* /*error*/)
    {
        auto* test = static_cast<TavliodRepliesTest*>(self);
        const char* sender = sd_bus_message_get_sender(message);
        const char* destination = sd_bus_message_get_destination(message);
        uint8_t type = 0;
        sd_bus_message_get_type(message, &type);
        // Replies and errors only: the daemon's own calls to the bus (name, credentials) are not answers.
        bool answer = type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR;
        if (answer && sender != nullptr && test->mDaemonName == sender) {
            test->mDaemonSent.push_back(type);
            if (destination != nullptr && test->mSyncName == destination) {
                test->mSynced = true;
            }
        }
        const char* member = sd_bus_message_get_member(message);
        const char* line = nullptr;
        if (type == SD_BUS_MESSAGE_METHOD_CALL && member != nullptr && std::string(member) == "tavliod" &&
            sd_bus_message_read(message, "s", &line) > 0) {
            test->mCallsSeen.push_back(line);
        }
        // Taken: a monitor must never answer what it sees.
        return 1;
    }

    // Waits until the bus has passed on a call of the daemon's method with this line since
    // mCallsSeen was last emptied: a call that has passed is in the daemon's socket ahead of any
    // sent later.
    bool SeeCall(const std::string& line)
    {
        return NevraTest::WaitFor([&] {
            while (sd_bus_process(mMonitor, nullptr) > 0) {
            }
            return std::find(mCallsSeen.begin(), mCallsSeen.end(), line) != mCallsSeen.end();
        });
    }

    // Everything the daemon sent before it answered one more call of this process.
    void CollectUntilSynced()
    {
        const char* unique = nullptr;
        ASSERT_GE(sd_bus_get_unique_name(mBus, &unique), 0);
        mSyncName = unique;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // This process is no admitted caller, so the answer is "auth failed"; any answer will do.
        EXPECT_GE(sd_bus_call_method(mBus, "com.velmora.tavlio", "/com/velmora/tavlio", "com.velmora.tavlio",
                                     "tavliod", &error, &reply, "s", (S + " -a").c_str()),
                  0);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        for (int idle = 0; idle < 500 && !mSynced;) {
            int r = sd_bus_process(mMonitor, nullptr);
            if (r < 0) {
                break;
            }
            if (r == 0) {
                sd_bus_wait(mMonitor, 10000);
                ++idle;
            }
        }
        EXPECT_TRUE(mSynced);
    }

    std::string mBusDir;
    std::string mPreviousAddress;
    NevraTest::Child mBusDaemon;
    sd_bus* mMonitor = nullptr;
    std::string mDaemonName;
    std::string mSyncName;
    std::vector<uint8_t> mDaemonSent;
    bool mSynced = false;
    std::vector<std::string> mCallsSeen;
};

TEST_F(TavliodRepliesTest, EveryCallIsAnsweredExactlyOnce)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    ASSERT_GE(sd_bus_call_method(mBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", &error, &reply, "s", "com.velmora.tavlio"),
              0);
    ASSERT_GE(sd_bus_message_read(reply, "s", &owner), 0);
    mDaemonName = owner;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);

    EXPECT_EQ(CallBusctl(CORE, 0, S + " -a"), "done");
    EXPECT_EQ(CallBusctl(CORE, 0, S + " --reboot"), POPEN_FAILED);
    EXPECT_EQ(CallBusctl(CORE, NOBODY, S + " -a"), AUTH_FAILED);
    EXPECT_EQ(CallClient(TAVLIO, 0, S + " -d").result, "done");
    CollectUntilSynced();
    // Five calls, the last one ours: five replies and not one error after them.
    EXPECT_EQ(mDaemonSent, std::vector<uint8_t>(5, SD_BUS_MESSAGE_METHOD_RETURN));
}

// However long each step takes, every admitted line runs once, to its end, one at a time, in the
// order the calls came, also after its caller stopped waiting (after 5 s): that caller learns
// nothing more and the log says its line ran late. A takedown's caller waits long enough for its
// answer. The daemon told to end meanwhile ends in bounded time: the line that runs ends, the
// first take-down line queued still runs, the other queued lines are answered as failed without
// running, and its end teardown runs last.
TEST_F(TavliodRepliesTest, QueuedLinesRunInOrderAfterTheirCallersLeft)
{
    const std::string late = "--randomPort run late";
    for (const int step : {6, 12}) {
        SCOPED_TRACE("each step takes " + std::to_string(step) + " s");
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        PrepareScript("done\n");
        SlowSteps(step);
        const size_t logged = Log().size();
        mCallsSeen.clear();
        NevraTest::Child takedown;
        StartCaller(takedown, S + " -d");
        ASSERT_TRUE(SeeCall(S + " -d"));
        NevraTest::Child leaving[3];
        for (size_t i = 0; i < 3; ++i) {
            const std::string words = "--randomPort " + std::to_string(4001 + i);
            StartCaller(leaving[i], S + " " + words);
            ASSERT_TRUE(SeeCall(S + " " + words));
        }
        for (NevraTest::Child& caller : leaving) {
            ClientReply reply = CallerReply(caller);
            EXPECT_LT(reply.rc, 0);
            EXPECT_EQ(reply.error, "Connection timed out");
            EXPECT_EQ(reply.result, "");
        }
        ClientReply answered = CallerReply(takedown);
        EXPECT_GE(answered.rc, 0) << answered.error;
        EXPECT_EQ(answered.result, "done");
        // The first of the lines whose callers left runs, held there until the daemon has begun
        // to end (the step's own time is no bound on a loaded machine, where the next queued line
        // would start before the end was asked for); a port is closed behind it; then the daemon
        // is told to end.
        ASSERT_TRUE(WriteFile(CONTROL + "/gate", "", 0644));
        ASSERT_TRUE(NevraTest::WaitFor([] {
            const std::vector<std::string> runs = Runs();
            return std::find(runs.begin(), runs.end(), "start --randomPort 4001") != runs.end();
        }));
        NevraTest::Child closing;
        StartCaller(closing, S + " --randomPortDel 4001");
        ASSERT_TRUE(SeeCall(S + " --randomPortDel 4001"));
        NevraTest::Child exiting;
        StartCaller(exiting, "tavliod --exit");
        const bool ending = NevraTest::WaitFor([&] { return Log().find("tavliod ends: ", logged) != std::string::npos; });
        ::unlink((CONTROL + "/gate").c_str());
        ASSERT_TRUE(ending) << Log().substr(logged);
        EXPECT_LT(CallerReply(exiting).rc, 0);
        ClientReply closed = CallerReply(closing);
        EXPECT_GE(closed.rc, 0) << closed.error;
        EXPECT_EQ(closed.result, "done");
        EXPECT_EQ(DaemonExitCode(), 0);
        EXPECT_EQ(Runs(), (std::vector<std::string>{"start -d", "end -d", "start --randomPort 4001",
                                                    "end --randomPort 4001", "start --randomPortDel 4001",
                                                    "end --randomPortDel 4001", "start --teardown",
                                                    "end --teardown"}));
        const std::string log = Log().substr(logged);
        size_t lateLines = 0;
        for (size_t at = log.find(late); at != std::string::npos; at = log.find(late, at + 1)) {
            ++lateLines;
        }
        EXPECT_EQ(lateLines, 1U) << log;
        size_t notRun = 0;
        for (size_t at = log.find("--randomPort not run: tavliod ends"); at != std::string::npos;
             at = log.find("--randomPort not run: tavliod ends", at + 1)) {
            ++notRun;
        }
        EXPECT_EQ(notRun, 2U) << log;
        EXPECT_EQ(log.find("-d run late"), std::string::npos) << log;
    }
}

// The assistant's exit while many take-down lines wait: the daemon runs the line that runs, one
// take-down line more and its end teardown, answers the others as failed and leaves the bus
// within the assistant's wait, so that a suite started again at once finds the name free.
TEST_F(TavliodRepliesTest, EndComesWithinTheAssistantsWaitWhateverIsQueued)
{
    constexpr size_t QUEUED = 20;
    // First with the running line held until the daemon has begun to end, so that what runs after
    // the exit command is known exactly; then with every line simply taking its second.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "the running line held until the end began" : "one-second steps");
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        PrepareScript("done\n");
        SlowSteps(1);
        if (held) {
            ASSERT_TRUE(WriteFile(CONTROL + "/gate", "", 0644));
        }
        const size_t logged = Log().size();
        mCallsSeen.clear();
        std::vector<std::unique_ptr<NevraTest::Child>> callers;
        for (size_t i = 0; i < QUEUED; ++i) {
            callers.push_back(std::make_unique<NevraTest::Child>());
            StartCaller(*callers.back(), S + " -d");
        }
        ASSERT_TRUE(NevraTest::WaitFor([&] {
            while (sd_bus_process(mMonitor, nullptr) > 0) {
            }
            return static_cast<size_t>(std::count(mCallsSeen.begin(), mCallsSeen.end(), S + " -d")) == QUEUED;
        })) << "the take-down lines did not all reach the daemon";
        Launch stop;
        stop.argv = {TAVLIO, "stop", std::to_string(mDaemonPid)};
        NevraTest::Child stopping;
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(stopping.Start(stop));
        if (held) {
            ASSERT_TRUE(NevraTest::WaitFor([&] { return Log().find("tavliod ends: ", logged) != std::string::npos; }));
            EXPECT_NE(Log().find("tavliod ends: " + std::to_string(QUEUED - 1) + " lines waiting", logged),
                      std::string::npos)
                << Log().substr(logged);
            ::unlink((CONTROL + "/gate").c_str());
        }
        // The assistant's own call reports 0 only when the daemon left the bus within its wait.
        EXPECT_EQ(stopping.ReadAll(), "0\n");
        EXPECT_EQ(stopping.Wait(), 0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!held) {
            std::printf("the end with %zu one-second take-down lines queued: %.1f s after the exit command\n",
                        QUEUED, took);
            RecordProperty("end_seconds", std::to_string(took));
        }
        EXPECT_EQ(DaemonExitCode(), 0);
        const std::vector<std::string> runs = Runs();
        if (held) {
            EXPECT_EQ(runs, (std::vector<std::string>{"start -d", "end -d", "start -d", "end -d", "start --teardown",
                                                      "end --teardown"}));
        } else {
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.back(), "end --teardown");
        }
        // Every caller has its answer: "done" where its line ran, the failure reply where it did not.
        const size_t ran = static_cast<size_t>(std::count(runs.begin(), runs.end(), "end -d"));
        size_t done = 0;
        for (auto& caller : callers) {
            ClientReply reply = CallerReply(*caller);
            EXPECT_GE(reply.rc, 0) << reply.error;
            EXPECT_TRUE(reply.result == "done" || reply.result == POPEN_FAILED) << reply.result;
            done += reply.result == "done" ? 1 : 0;
        }
        EXPECT_EQ(done, ran);
        EXPECT_LT(ran, QUEUED);
    }
}

struct StartCase {
    const char* what;
    std::vector<std::string> env;
    const char* logLine;
    const char* told;  // the start of the one line on standard error
};

// A suite started again at once after quitting: its daemon waits for the name while the old one
// takes the hotspot down under it, and serves once the old one has ended.
TEST_F(TavliodTest, QuickRestartTakesTheNameOnceTheOldDaemonHasEnded)
{
    PrepareScript("done\n");
    SlowSteps(6);
    const size_t logged = Log().size();
    const pid_t old = mDaemonPid;
    NevraTest::Child quitting;
    StartCaller(quitting, "tavliod --exit");
    ASSERT_TRUE(NevraTest::WaitFor([] { return !Runs().empty(); }));
    NevraTest::Child nextParent;
    const pid_t next = LaunchDaemon(nextParent);
    ASSERT_GT(next, 0);
    EXPECT_EQ(NameOwnerPid(mBus), old);
    EXPECT_LT(CallerReply(quitting).rc, 0);
    EXPECT_EQ(DaemonExitCode(), 0);
    EXPECT_TRUE(NevraTest::WaitFor([&] { return NameOwnerPid(mBus) == next; }, 10000));
    ::unlink((CONTROL + "/delay").c_str());
    mDaemonPid = next;
    // The new daemon's teardown at the start runs once the old one's at the end has ended.
    ASSERT_TRUE(StartTeardownDone(logged));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start --teardown", "end --teardown", "start --teardown-any",
                                                "end --teardown-any"}));
    EXPECT_EQ(CallClient(TAVLIO, 0, S + " -a").result, "done");
    EXPECT_NE(Log().find("com.velmora.tavlio is taken; waiting for it"), std::string::npos);
    // The new suite's assistant goes: its daemon ends as always.
    nextParent.CloseInput();
    EXPECT_EQ(nextParent.Wait(), 0);
    EXPECT_EQ(NevraTest::WaitForExit(next), 1);
    mDaemonPid = -1;
}

// A daemon that ended without its teardown (SIGKILL; signal 32, which the C library keeps for
// itself, so that no handler can take it) left its hotspot up. The next daemon, once its name is
// its own, takes it down before it runs any caller's line.
TEST_F(TavliodTest, NextDaemonTakesDownWhatAnEndWithoutTeardownLeft)
{
    for (const int signal : {SIGKILL, 32}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        PrepareScript("done\n");
        SlowSteps(2);
        NevraTest::Child step;
        StartCaller(step, S + " -a");
        ASSERT_TRUE(NevraTest::WaitFor([] { return !Runs().empty(); }));
        ASSERT_EQ(::kill(mDaemonPid, signal), 0);
        EXPECT_EQ(DaemonExitCode(), 128 + signal);
        EXPECT_LT(CallerReply(step).rc, 0);
        ASSERT_TRUE(NevraTest::WaitFor([] { return Runs().size() == 2; }));
        EXPECT_EQ(Runs(), (std::vector<std::string>{"start -a", "end -a"}));
        ::unlink((CONTROL + "/delay").c_str());

        const size_t logged = Log().size();
        mDaemonPid = LaunchDaemon(mParent);
        ASSERT_GT(mDaemonPid, 0);
        ASSERT_TRUE(NevraTest::WaitFor([&] { return NameOwnerPid(mBus) == mDaemonPid; }, 10000));
        EXPECT_EQ(CallClient(TAVLIO, 0, S + " -a").result, "done");
        // Whoever's it was: the start's own teardown, which no caller can send.
        EXPECT_EQ(Runs(), (std::vector<std::string>{"start -a", "end -a", "start --teardown-any",
                                                    "end --teardown-any", "start -a", "end -a"}));
        EXPECT_NE(Log().find("hotspot teardown at the start: done", logged), std::string::npos) << Log().substr(logged);
        EXPECT_EQ(CallClient(TAVLIO, 0, "tavliod --exit").result, "");
        EXPECT_EQ(DaemonExitCode(), 0);
    }
}

// What the start's teardown could not take down, or left alone, is logged as the script said it,
// never as done.
TEST_F(TavliodTest, StartTeardownThatLeavesSomethingSaysSo)
{
    const std::string replies[] = {"teardown failed: hostapd 4321 still runs",
                                   "pid 4321 is not the suite's hostapd: left alone"};
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        ASSERT_EQ(::kill(mDaemonPid, SIGKILL), 0);
        EXPECT_EQ(DaemonExitCode(), 128 + SIGKILL);
        PrepareScript(reply + "\n");
        const size_t logged = Log().size();
        mDaemonPid = LaunchDaemon(mParent);
        ASSERT_GT(mDaemonPid, 0);
        ASSERT_TRUE(StartTeardownDone(logged)) << Log().substr(logged);
        EXPECT_NE(Log().find("hotspot teardown at the start: " + reply, logged), std::string::npos)
            << Log().substr(logged);
        EXPECT_EQ(Log().find("hotspot teardown at the start: done", logged), std::string::npos) << Log().substr(logged);
        EXPECT_EQ(CallClient(TAVLIO, 0, "tavliod --exit").result, "");
        EXPECT_EQ(DaemonExitCode(), 0);
    }
}

// A call that comes while the daemon ends is answered at once that it ends, and nothing is run
// for it, while the line that runs ends and the end teardown follows.
TEST_F(TavliodTest, CallDuringTheEndIsToldTheDaemonEnds)
{
    PrepareScript("done\n");
    ASSERT_TRUE(WriteFile(CONTROL + "/gate", "", 0644));
    const size_t logged = Log().size();
    NevraTest::Child step;
    StartCaller(step, S + " -a");
    ASSERT_TRUE(NevraTest::WaitFor([] { return !Runs().empty(); }));
    ASSERT_EQ(::kill(mDaemonPid, SIGTERM), 0);
    ASSERT_TRUE(NevraTest::WaitFor([&] { return Log().find("tavliod ends: ", logged) != std::string::npos; }));
    // The line that runs is held meanwhile: the answer comes while the daemon is still ending.
    ClientReply told = CallClient(TAVLIO, 0, S + " -d");
    EXPECT_LT(told.rc, 0);
    EXPECT_EQ(told.error, "tavliod is ending: the command was not run");
    EXPECT_EQ(NameOwnerPid(mBus), mDaemonPid);
    ::unlink((CONTROL + "/gate").c_str());
    EXPECT_EQ(CallerReply(step).result, "done");
    EXPECT_EQ(DaemonExitCode(), 1);
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start -a", "end -a", "start --teardown", "end --teardown"}));
}

// A fault of the daemon's own ends it as the fault's default does, however a sent signal of the
// same number would be taken: here a seccomp trap of one of its calls (SIGSYS from the kernel).
TEST_F(TavliodTest, RealFaultOfItsOwnEndsTheDaemon)
{
    ::kill(mDaemonPid, SIGKILL);
    DaemonExitCode();
    PrepareScript("done\n");
    // The trapped call is the one that watches the script: the teardown at the start makes it.
    mDaemonPid = LaunchDaemon(mParent, "serve-trapped");
    ASSERT_GT(mDaemonPid, 0);
    EXPECT_EQ(DaemonExitCode(), 128 + SIGSYS);
}

// Whether the process's main thread sleeps in poll, where the daemon's loop waits (through
// ppoll where the architecture has no poll call of its own, as on ARM64).
bool WaitsInPoll(pid_t pid)
{
    const std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    const auto is = [&call](long number) { return call.rfind(std::to_string(number) + " ", 0) == 0; };
#ifdef SYS_poll
    if (is(SYS_poll)) {
        return true;
    }
#endif
    return is(SYS_ppoll);
}

// However busy the loop is when an end signal comes, the end begins at once: the signal's
// wake-up cannot be taken by the loop's own reading of the finished lines, nor lost between the
// loop's look at the signal and its wait. Each end is signalled at another moment of a stream of
// calls; or, every seventh round, once all are answered, aimed at the one moment when only the
// end's own descriptor can wake the loop: the signal is taken inside the loop's last reading of
// the bus before its wait (the daemon's peer holds that call for it), so that the wait begins
// with the signal handled and nothing else to come. A lost wake-up leaves the end to the loop's
// 2-s wait, whole in the aimed rounds. Every end must beat half of that wait: a margin of
// hundreds of times what an end takes on a loaded machine. The slowest is printed beside that
// wait as a bench figure too.
TEST_F(TavliodTest, EndBeginsAtOnceWhateverTheLoopDoes)
{
    constexpr int ROUNDS = 30;
    // The daemon's loop waits so long for the bus when nothing wakes it.
    constexpr int LOOP_WAIT_MS = 2000;
    // Every daemon of this row under a peer that can aim the signal.
    ::kill(mDaemonPid, SIGKILL);
    DaemonExitCode();
    std::vector<double> took;
    for (int round = 0; round < ROUNDS; ++round) {
        if (mDaemonPid < 0) {
            StartDaemon("serve-aimed");
        }
        PrepareScript("done\n");
        const size_t logged = Log().size();
        std::vector<std::unique_ptr<NevraTest::Child>> callers;
        for (int i = 0; i < 4; ++i) {
            callers.push_back(std::make_unique<NevraTest::Child>());
            StartCaller(*callers.back(), S + " --randomPort " + std::to_string(4000 + i));
        }
        // Somewhere among the calls' admission, runs and answers; or aimed once all are answered.
        const bool aimed = round % 7 == 6;
        if (aimed) {
            for (auto& caller : callers) {
                CallerReply(*caller);
            }
            ASSERT_TRUE(NevraTest::WaitFor([&] { return WaitsInPoll(mDaemonPid); }));
        } else {
            ASSERT_TRUE(NevraTest::WaitFor([&] { return Runs().size() >= static_cast<size_t>(1 + round % 7); }));
        }
        std::string line;
        if (aimed) {
            // Comes once the loop's wait has run out and it reads the bus again.
            ASSERT_TRUE(mParent.WriteLine("aim"));
            ASSERT_TRUE(mParent.ReadLine(line));
            ASSERT_EQ(line, "aimed");
        }
        const auto sent = std::chrono::steady_clock::now();
        if (!aimed) {
            ASSERT_EQ(::kill(mDaemonPid, SIGUSR1), 0);
        }
        ASSERT_TRUE(NevraTest::WaitFor([&] { return Log().find("tavliod ends on signal", logged) != std::string::npos; }));
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        EXPECT_EQ(DaemonExitCode(), 1);
        if (!aimed) {
            for (auto& caller : callers) {
                CallerReply(*caller);
            }
        }
    }
    std::sort(took.begin(), took.end());
    ASSERT_FALSE(took.empty());
    std::printf("tavliod_end_after_signal_median_of_%d: %.0f ms\n", ROUNDS, took[took.size() / 2]);
    std::printf("tavliod_end_after_signal_slowest_of_%d: %.0f ms\n", ROUNDS, took.back());
    std::printf("tavliod_loop_wait_reference: %d ms\n", LOOP_WAIT_MS);
    RecordProperty("end_after_signal_ms", std::to_string(took.back()));
    EXPECT_LT(took.back(), LOOP_WAIT_MS / 2.0) << "an end waited for the loop's own wait: its wake-up was lost";
}

TEST_F(TavliodTest, StartUpFailuresEndWithStatusOne)
{
    const std::string home = MakeHome();
    PrepareScript("done\n");
    const StartCase cases[] = {
        {"name already owned", {"HOME=" + home}, "Failed to acquire service name",
         "tavliod: cannot own the name com.velmora.tavlio on the system bus"},
        {"no system bus", {"HOME=" + home, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/none"},
         "Failed to connect to system bus", "tavliod: cannot connect to the system bus (No such file or directory): "
                                            "start it as root with"},
        {"no home folder", {"HOME=" + home + "/none"}, nullptr, "tavliod: cannot make the log folder"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((home + "/Tavlio/log/tavliod.log").c_str());
        Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" 2>&1 >/dev/null", DAEMON};
        launch.ownEnv = true;
        launch.env = EnvironmentWith(c.env);
        std::string told;
        EXPECT_EQ(NevraTest::RunProgram(launch, &told), 1);
        EXPECT_EQ(told.rfind(c.told, 0), 0U) << told;
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        std::string log = ReadFile(home + "/Tavlio/log/tavliod.log");
        if (c.logLine != nullptr) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    EXPECT_EQ(NameOwnerPid(mBus), mDaemonPid);
    // A daemon that never served tears nothing down: the hotspot is the running daemon's.
    EXPECT_FALSE(ScriptRan());
    Launch rm;
    rm.argv = {"/bin/rm", "-rf", home};
    NevraTest::RunProgram(rm);
}

// The assistant's exit: the command goes as it goes when the assistant quits, its sender is
// checked and it is obeyed, every time.
TEST_F(TavliodTest, ExitCommandIsCheckedAndObeyedEveryTime)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("exit " + std::to_string(round + 1));
        if (mDaemonPid < 0) {
            StartDaemon();
        }
        PrepareScript("");
        const size_t logged = Log().size();
        Launch launch;
        launch.argv = {TAVLIO, "stop", std::to_string(mDaemonPid)};
        std::string told;
        EXPECT_EQ(NevraTest::RunProgram(launch, &told), 0);
        EXPECT_EQ(told, "0\n");
        const pid_t daemon = mDaemonPid;
        const bool ended = NevraTest::WaitFor([&] { return NameOwnerPid(mBus) != daemon; }, 10000);
        EXPECT_TRUE(ended) << "the daemon did not obey";
        if (!ended) {
            ::kill(daemon, SIGKILL);
        }
        EXPECT_EQ(DaemonExitCode(), ended ? 0 : 128 + SIGKILL);
        const std::string log = Log().substr(logged);
        EXPECT_EQ(log.find("CheckAuth failed"), std::string::npos) << log;
        EXPECT_EQ(Runs(), (std::vector<std::string>{"start --teardown", "end --teardown"}));
    }
}

// A user's daemon: what the launcher gives it (the network capabilities, ambient), run as an
// ordinary user beside root's files.
const char* const USER_CAPS = "+dac_override,+kill,+net_admin,+net_bind_service,+net_raw";

std::vector<std::string> AsUser(const std::vector<std::string>& argv, const std::string& caps = USER_CAPS)
{
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "--inh-caps=" + caps, "--ambient-caps=" + caps};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Everything below a folder: each entry's kind, owner, mode and bytes.
std::string Snapshot(const std::string& folder)
{
    Launch find;
    find.argv = {"/usr/bin/find", folder, "-printf", "%p %y %u %m %s\n"};
    std::string listing;
    NevraTest::RunProgram(find, &listing);
    Launch sum;
    sum.argv = {"/bin/sh", "-c", "find \"$0\" -type f -exec md5sum {} +", folder};
    std::string sums;
    NevraTest::RunProgram(sum, &sums);
    return listing + sums;
}

// The effective set of each thread of a process, from /proc: "tid CapEff" lines.
std::vector<std::string> ThreadsHoldingRights(pid_t pid)
{
    std::vector<std::string> holding;
    Launch list;
    list.argv = {"/bin/ls", "/proc/" + std::to_string(pid) + "/task"};
    std::string tids;
    NevraTest::RunProgram(list, &tids);
    std::istringstream in(tids);
    for (std::string tid; in >> tid;) {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
        const size_t at = status.find("CapEff:\t");
        const std::string eff = at == std::string::npos ? "?" : status.substr(at + 8, 16);
        if (eff != "0000000000000000") {
            holding.push_back(tid + " " + eff);
        }
    }
    return holding;
}

// Reads a trace of every system call of every thread (strace -f) and returns each call that a
// thread made while its effective set held a right, other than reading a link and the two
// capability calls around it. raises counts the steps that raised a right.
std::vector<std::string> CallsWhileRaised(const std::string& trace, size_t& raises)
{
    std::vector<std::string> outside;
    std::map<std::string, bool> raised;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t gap = line.find(' ');
        if (gap == std::string::npos) {
            continue;
        }
        const std::string tid = line.substr(0, gap);
        const size_t callAt = line.find_first_not_of(' ', gap);
        if (callAt == std::string::npos || line.compare(callAt, 4, "<...") == 0 || line.compare(callAt, 3, "---") == 0 ||
            line.compare(callAt, 3, "+++") == 0) {
            continue;
        }
        const std::string call = line.substr(callAt, line.find('(', callAt) - callAt);
        if (call == "capset") {
            const size_t eff = line.find("effective=");
            const bool now = eff != std::string::npos && line.compare(eff + 10, 2, "0,") != 0;
            raises += now ? 1 : 0;
            raised[tid] = now;
            continue;
        }
        if (raised[tid] && call != "readlink" && call != "readlinkat" && call != "capget") {
            outside.push_back(line);
        }
    }
    return outside;
}

class TavliodUserTest : public TavliodTest {
protected:
    void SetUp() override
    {
        SetUpWithoutDaemon();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(::chown(mHome.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
        // Root's folder, 0755: the user may enter it and read it, and write nothing in it.
        mRootFolder = MakeHome();
        ASSERT_FALSE(mRootFolder.empty());
        ASSERT_EQ(::chmod(mRootFolder.c_str(), 0755), 0);
        ASSERT_TRUE(InstallTree::MakeDir(mRootFolder + "/tavliod.log", 0755));
        ASSERT_TRUE(WriteFile(mRootFolder + "/tavliod.log/secret", "root's bytes\n", 0600));
        ASSERT_TRUE(WriteFile(mRootFolder + "/kept", "root's too\n", 0600));
        mRootBefore = Snapshot(mRootFolder);
    }

    void TearDown() override
    {
        TavliodTest::TearDown();
        Launch rm;
        rm.argv = {"/bin/rm", "-rf", mRootFolder};
        NevraTest::RunProgram(rm);
    }

    std::string mRootFolder;
    std::string mRootBefore;
};

TEST_F(TavliodUserTest, LogFolderThatIsNotTheUsersOwnIsRefused)
{
    const std::string tavlio = mHome + "/Tavlio";
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string told;
    } cases[] = {
        {"~/Tavlio a link to root's folder", [&] { ASSERT_EQ(::symlink(mRootFolder.c_str(), tavlio.c_str()), 0); },
         tavlio + " is a symbolic link"},
        {"~/Tavlio/log a link to root's folder",
         [&] {
             ASSERT_EQ(::mkdir(tavlio.c_str(), 0700), 0);
             ASSERT_EQ(::chown(tavlio.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
             ASSERT_EQ(::symlink(mRootFolder.c_str(), (tavlio + "/log").c_str()), 0);
         },
         tavlio + "/log is a symbolic link"},
        {"~/Tavlio/log a folder of root's",
         [&] {
             ASSERT_EQ(::mkdir(tavlio.c_str(), 0700), 0);
             ASSERT_EQ(::chown(tavlio.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
             ASSERT_EQ(::mkdir((tavlio + "/log").c_str(), 0755), 0);
         },
         tavlio + "/log belongs to another user"},
        {"~/Tavlio/log a file",
         [&] {
             ASSERT_EQ(::mkdir(tavlio.c_str(), 0700), 0);
             ASSERT_EQ(::chown(tavlio.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
             ASSERT_TRUE(WriteFile(tavlio + "/log", "", 0600));
             ASSERT_EQ(::chown((tavlio + "/log").c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
         },
         tavlio + "/log is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch rm;
        rm.argv = {"/bin/rm", "-rf", tavlio};
        NevraTest::RunProgram(rm);
        c.plant();
        Launch launch;
        launch.argv = AsUser({"/bin/sh", "-c", "exec \"$0\" 2>&1 >/dev/null", DAEMON});
        launch.ownEnv = true;
        launch.env = EnvironmentWith({"HOME=" + mHome});
        std::string told;
        EXPECT_EQ(NevraTest::RunProgram(launch, &told), 1);
        EXPECT_EQ(told, "tavliod: cannot make the log folder Tavlio/log in the home folder " + mHome + ": " + c.told +
                            "\n");
        EXPECT_EQ(Snapshot(mRootFolder), mRootBefore);
    }
    EXPECT_FALSE(ScriptRan());
}

// The daemon of an ordinary user, started from root's folder with an unlimited core limit: its
// own steps are the user's (empty effective set, its log a file of the user's), it is
// undumpable and its core limit is 0, so a signal that dumps core leaves no core anywhere.
TEST_F(TavliodUserTest, UsersDaemonWorksWithTheUsersRightsAndLeavesNoCore)
{
    Launch launch;
    launch.argv = AsUser({TAVLIO, "serve", DAEMON});
    launch.argv.insert(launch.argv.begin(),
                       {"/bin/sh", "-c", "ulimit -c unlimited && cd \"$0\" && exec \"$@\"", mRootFolder});
    launch.ownEnv = true;
    launch.env = EnvironmentWith({"HOME=" + mHome});
    std::string line;
    ASSERT_TRUE(mParent.Start(launch) && mParent.ReadLine(line));
    mDaemonPid = std::stoi(line);
    ASSERT_TRUE(NevraTest::WaitFor([&] { return NameOwnerPid(mBus) == mDaemonPid; }, 10000))
        << "the daemon did not take its bus name";
    const std::string proc = "/proc/" + std::to_string(mDaemonPid);
    const std::string status = ReadFile(proc + "/status");
    for (const auto& [set, mask] : {std::pair<const char*, const char*>{"CapEff:", "0000000000000000"},
                                    {"CapPrm:", "0000000000003422"},
                                    {"CapAmb:", "0000000000003422"}}) {
        size_t at = status.find(set);
        ASSERT_NE(at, std::string::npos) << status;
        EXPECT_EQ(status.substr(status.find_first_not_of(" \t", at + std::strlen(set)), 16), mask) << set;
    }
    // The kernel shows the files of an undumpable process as root's, whoever runs it.
    struct stat info {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0U);
    EXPECT_NE(status.find("Uid:\t65534"), std::string::npos) << status;
    const std::string limits = ReadFile(proc + "/limits");
    const size_t core = limits.find("Max core file size");
    ASSERT_NE(core, std::string::npos);
    std::istringstream coreLine(limits.substr(core + std::strlen("Max core file size")));
    std::string soft;
    std::string hard;
    coreLine >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "0 0");
    // Its log is the user's, in the user's folder.
    const std::string log = mHome + "/Tavlio/log/tavliod.log";
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, NOBODY);
    EXPECT_EQ(info.st_mode & 07777, 0600U);

    // It still checks its callers: one without a right, and one holding the cast window
    // program's right, which the daemon raises for reading its executable's link alone; one
    // holding a right beyond the daemon's, whose link stays unreadable even then. Every call of
    // every thread is traced meanwhile: none but the read is made with a right raised, and no
    // thread holds one between the calls. Its parent check reads a link every 2 s with a right
    // raised for that read, so a look at one moment may fall inside it: no thread holds one at
    // rest, and the trace below shows every moment.
    EXPECT_TRUE(NevraTest::WaitFor([&] { return ThreadsHoldingRights(mDaemonPid).empty(); }))
        << "a thread holds a right at rest";
    const std::string trace = mHome + ".trace";
    NevraTest::Child tracer;
    Launch traceLaunch;
    traceLaunch.argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-p", std::to_string(mDaemonPid)};
    ASSERT_TRUE(tracer.Start(traceLaunch));
    ASSERT_TRUE(NevraTest::WaitFor([&] {
        Launch list;
        list.argv = {"/bin/sh", "-c", "grep -h TracerPid /proc/$0/task/*/status", std::to_string(mDaemonPid)};
        std::string tracers;
        NevraTest::RunProgram(list, &tracers);
        return !tracers.empty() && tracers.find("TracerPid:\t0\n") == std::string::npos;
    })) << "strace did not attach to every thread";
    const struct {
        const char* caps;
        const char* reply;
    } callers[] = {
        {"-all", "done"},
        {"+net_bind_service", "done"},
        {"+net_bind_service,+sys_admin", "auth failed"},
    };
    for (const auto& c : callers) {
        SCOPED_TRACE(std::string("caller with ") + c.caps);
        PrepareScript("done\n");
        Launch call;
        call.argv = AsUser({CORE, "--system", "call", "com.velmora.tavlio", "/com/velmora/tavlio",
                            "com.velmora.tavlio", "tavliod", "s", S + " -a"},
                           c.caps);
        std::string out;
        EXPECT_EQ(NevraTest::RunProgram(call, &out), 0);
        EXPECT_EQ(out, std::string("s \"") + c.reply + "\"\n");
        EXPECT_EQ(ThreadsHoldingRights(mDaemonPid), std::vector<std::string>{});
    }
    ASSERT_EQ(::kill(tracer.Pid(), SIGINT), 0);
    tracer.Wait();
    size_t raises = 0;
    const std::vector<std::string> outside = CallsWhileRaised(ReadFile(trace), raises);
    ::unlink(trace.c_str());
    EXPECT_EQ(outside, std::vector<std::string>{});
    EXPECT_GE(raises, 2U) << "the callers' links were read without raising a right";

    // SIGQUIT, which a user may send, ends it as the other end signals do: the hotspot goes
    // with it, and no core is written.
    PrepareScript("");
    ASSERT_EQ(::kill(mDaemonPid, SIGQUIT), 0);
    EXPECT_EQ(DaemonExitCode(), 1);
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start --teardown", "end --teardown"}));
    EXPECT_EQ(Snapshot(mRootFolder), mRootBefore);
    Launch find;
    find.argv = {"/usr/bin/find", mHome, "/", "-xdev", "-maxdepth", "1", "-name", "core*"};
    std::string cores;
    NevraTest::RunProgram(find, &cores);
    EXPECT_EQ(cores, "");
}

} // namespace
