// The launchers, installed with file capabilities and run as an unprivileged user; the programs
// they start are probes that report their arguments, environment and capability sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "installtree.h"
#include "privatedisplay.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using namespace NevraTest;
using namespace NevraTest::Installed;

const std::string PIVORA_CAPS = "cap_net_bind_service=p";
const std::string LAUNCHER_CAPS = "cap_dac_override,cap_kill,cap_net_bind_service,cap_net_admin,cap_net_raw=p";
const std::string DAEMON_SEARCH_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a probe reported: every value of each key, in order.
using Report = std::map<std::string, std::vector<std::string>>;

Report ReadReport(const std::string& program)
{
    Report report;
    std::string text = NevraTest::ReadFile(program + ".report");
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        report[line.substr(0, eq)].push_back(line.substr(eq + 1));
        start = end + 1;
    }
    return report;
}

std::string Value(const Report& report, const std::string& key)
{
    auto it = report.find(key);
    return it == report.end() || it->second.size() != 1 ? "<" + key + " missing>" : it->second[0];
}

bool HasEnv(const Report& report, const std::string& entry)
{
    auto it = report.find("env");
    if (it == report.end()) {
        return false;
    }
    for (const std::string& e : it->second) {
        if (e == entry) {
            return true;
        }
    }
    return false;
}

// The sets as /proc shows them, all four equal to mask (effective, permitted, inheritable, ambient).
void ExpectCapSets(const Report& report, const char* mask)
{
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        EXPECT_EQ(Value(report, set), mask) << set;
    }
}

// getpcaps --iab: the sets in text form, and the inheritable/ambient items of the IAB tuple
// (the bounding items, marked "!", depend on the machine).
void ExpectGetpcaps(const Report& report, const std::string& caps, const std::set<std::string>& iab)
{
    std::string text = Value(report, "getpcaps");
    size_t open = text.find('[');
    ASSERT_NE(open, std::string::npos) << text;
    // Without any capability getpcaps leaves the text form out.
    std::string shown;
    for (char c : text.substr(0, open)) {
        if (c != '"' && c != ' ') {
            shown += c;
        }
    }
    EXPECT_EQ(shown.empty() ? "=" : shown, caps);
    std::set<std::string> items;
    std::string list = text.substr(open + 1, text.size() - open - 2);
    size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        size_t end = list.find(',', start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty() && item[0] != '!') {
            items.insert(item);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    EXPECT_EQ(items, iab) << text;
}

// A system-log line as the C library sends it, "<priority>Mmm dd hh:mm:ss identity: text", in
// the form "<priority>identity: text" with a process id in the identity shown as "[pid]".
std::string LogEntry(const std::string& datagram)
{
    const size_t close = datagram.find('>');
    const size_t stamp = 16;
    if (close == std::string::npos || datagram.size() < close + 1 + stamp) {
        return "<unreadable: " + datagram + ">";
    }
    std::string entry = datagram.substr(0, close + 1) + datagram.substr(close + 1 + stamp);
    const size_t open = entry.find('[');
    const size_t end = entry.find("]: ");
    if (open != std::string::npos && end != std::string::npos && open < end && end < entry.find(": ")) {
        entry.replace(open, end - open + 1, "[pid]");
    }
    return entry;
}

// The two launchers that start a program with raised rights, and the ambient set it gets.
struct RaisedLauncher {
    const char* what;
    std::vector<std::string> argv;
    std::string probe;
    const char* ambient;
};

std::vector<RaisedLauncher> RaisedLaunchers()
{
    return {{"the assistant launcher's daemon", {LAUNCHER}, DAEMON, "0000000000003422"},
            {"the cast launcher's cast window program", {PIVORA, "4242"}, CORE, "0000000000000400"}};
}

void ClearReports()
{
    for (const std::string& probe : {CORE, DAEMON, TAVLIO}) {
        ::unlink((probe + ".report").c_str());
    }
}

// What the program that the launcher started reported; for the assistant launcher, once the
// daemon's stand-in, which the assistant's stand-in names, has ended.
Report StartedProgramReport(const RaisedLauncher& launcher)
{
    if (launcher.probe == DAEMON) {
        Report tavlio = ReadReport(TAVLIO);
        EXPECT_EQ(tavlio["arg"].size(), 2U);
        if (tavlio["arg"].size() != 2U || NevraTest::WaitForExit(std::stoi(tavlio["arg"][1])) != 0) {
            ADD_FAILURE() << "the daemon's stand-in did not end well";
            return {};
        }
    }
    return ReadReport(launcher.probe);
}

class LauncherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sReady = InstallTree::Enter(sWhy);
        if (!sReady) {
            return;
        }
        // The probes run as the unprivileged user and write their reports beside themselves.
        sReady = InstallTree::Install(PIVORA_BIN, PIVORA) && InstallTree::Install(LAUNCHER_BIN, LAUNCHER) &&
                 InstallTree::Install(PROBE_BIN, CORE) && InstallTree::Install(PROBE_BIN, DAEMON) &&
                 InstallTree::Install(PROBE_BIN, TAVLIO) && InstallTree::MakeDir(ROOT + "/pivora/bin", 0777) &&
                 InstallTree::MakeDir(ROOT + "/tavlio/bin", 0777);
        if (!sReady) {
            sWhy = "cannot lay out the install folders";
            return;
        }
        sLogFd = InstallTree::CatchSystemLog(sWhy);
        sReady = sLogFd >= 0;
        // The assistant launcher starts nothing without an X display to open.
        sDisplay = std::make_unique<PrivateDisplay>(64, 64);
        if (sReady && !sDisplay->Ok()) {
            sReady = false;
            sWhy = "Xvfb did not start";
        }
        // The daemon's stand-in outlives its parent; it comes to this process.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }

    void SetUp() override
    {
        if (!sReady) {
            GTEST_SKIP() << sWhy;
        }
        for (const std::string& probe : {CORE, DAEMON, TAVLIO}) {
            ::unlink((probe + ".report").c_str());
        }
        ASSERT_TRUE(InstallTree::SetCaps(PIVORA, PIVORA_CAPS));
        ASSERT_TRUE(InstallTree::SetCaps(LAUNCHER, LAUNCHER_CAPS));
        (void)TakeLog();
    }

    // The system-log lines that came since the last call, as LogEntry shows them; sorted when
    // they come from two processes, whose lines may arrive in either order.
    static std::vector<std::string> TakeLog(bool sorted = false)
    {
        std::vector<std::string> lines;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(sLogFd, buffer, sizeof(buffer), 0)) > 0;) {
            lines.push_back(LogEntry(std::string(buffer, static_cast<size_t>(n))));
        }
        if (sorted) {
            std::sort(lines.begin(), lines.end());
        }
        return lines;
    }

    static std::string DisplayEnv() { return "DISPLAY=" + sDisplay->Name(); }

    // Runs a launcher as the unprivileged user, with something of the user's own in its environment.
    static int RunAsUser(const std::vector<std::string>& argv, const std::string& file)
    {
        Launch launch;
        launch.argv = argv;
        launch.file = file;
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/home/user/bin:/usr/bin:/bin", "USER_SETTING=kept", "HOME=/home/user",
                      "LD_LIBRARY_PATH=/home/user/lib", DisplayEnv()};
        return NevraTest::RunProgram(launch);
    }

    // The same, keeping what the launcher and its child say on their error output; display is
    // the DISPLAY entry of its environment (none when empty).
    static int RunAsUserTold(const std::string& file, std::string& told, const std::string& display = DisplayEnv())
    {
        Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" 2>&1 >/dev/null", file};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/home/user/bin:/usr/bin:/bin", "HOME=/home/user"};
        if (!display.empty()) {
            launch.env.push_back(display);
        }
        return NevraTest::RunProgram(launch, &told);
    }

    // A single-instance socket that anyone may knock on, at path; flags are added to its type.
    static void ListenAt(const std::string& path, int& server, int flags = 0)
    {
        server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        ASSERT_GE(server, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::copy(path.begin(), path.end(), address.sun_path);
        ::unlink(path.c_str());
        ASSERT_EQ(::bind(server, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        ASSERT_EQ(::listen(server, 4), 0);
    }

    // The running assistant: takes one knock on server, raises its window and answers it;
    // answered, when given, tells whether it did.
    static std::thread AnswerOneKnock(int server, bool* answered = nullptr)
    {
        return std::thread([server, answered] {
            struct pollfd waiting = {server, POLLIN, 0};
            const int knock =
                ::poll(&waiting, 1, NevraTest::Scaled(15000)) == 1 ? ::accept(server, nullptr, nullptr) : -1;
            const bool written = knock >= 0 && ::write(knock, "1", 1) == 1;
            if (knock >= 0) {
                ::close(knock);
            }
            if (answered != nullptr) {
                *answered = written;
            }
        });
    }

    static inline bool sReady = false;
    static inline std::string sWhy;
    static inline int sLogFd = -1;
    static inline std::unique_ptr<PrivateDisplay> sDisplay;
};

// What the assistant launcher's child logs on its way to the daemon (default identity).
const std::string CAP_MASK_LINE = "<15>tavlio-launcher: Cap Mask 0x3422 \n";
const std::string CAP_DATA_LINE = "<15>tavlio-launcher: Cap data 0x3422, 0x3422, 0x3422\n";

TEST_F(LauncherTest, AssistantLauncherStartsTheDaemonWithFiveCapabilitiesAndACleanEnvironment)
{
    // The launcher's own process becomes the assistant program.
    ASSERT_EQ(RunAsUser({LAUNCHER}, LAUNCHER), 0);
    Report tavlio = ReadReport(TAVLIO);
    ASSERT_EQ(tavlio["arg"].size(), 2U);
    EXPECT_EQ(tavlio["arg"][0], "Tavlio");
    pid_t daemon = std::stoi(tavlio["arg"][1]);
    EXPECT_TRUE(HasEnv(tavlio, "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/tavlio/lib"));
    EXPECT_TRUE(HasEnv(tavlio, "USER_SETTING=kept"));
    ExpectCapSets(tavlio, "0000000000000000");
    ExpectGetpcaps(tavlio, "=", {});

    // Its argument is the daemon's process id.
    ASSERT_EQ(NevraTest::WaitForExit(daemon), 0);
    Report tavliod = ReadReport(DAEMON);
    EXPECT_EQ(tavliod["arg"], std::vector<std::string>{"tavliod"});
    const struct passwd* user = ::getpwuid(NOBODY);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(tavliod["env"], (std::vector<std::string>{DAEMON_SEARCH_PATH,
                                                         "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/pivora/lib",
                                                         std::string("HOME=") + user->pw_dir}));
    ExpectCapSets(tavliod, "0000000000003422");
    ExpectGetpcaps(tavliod, "cap_dac_override,cap_kill,cap_net_bind_service,cap_net_admin,cap_net_raw=eip",
                   {"^cap_dac_override", "^cap_kill", "^cap_net_bind_service", "^cap_net_admin", "^cap_net_raw"});
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{CAP_MASK_LINE, CAP_DATA_LINE}));
}

TEST_F(LauncherTest, AssistantLauncherWithoutFileCapabilitiesStillStartsTheAssistant)
{
    ASSERT_TRUE(InstallTree::SetCaps(LAUNCHER, ""));
    std::string told;
    ASSERT_EQ(RunAsUserTold(LAUNCHER, told), 0);
    // The user who started it from a terminal learns why casting will not work.
    EXPECT_EQ(told, "tavlio-launcher: cannot start the daemon " + DAEMON +
                        ": raising its capabilities (is the launcher installed with its file capabilities?): "
                        "Operation not permitted\n");
    Report tavlio = ReadReport(TAVLIO);
    ASSERT_EQ(tavlio["arg"].size(), 2U);
    pid_t child = std::stoi(tavlio["arg"][1]);
    EXPECT_EQ(NevraTest::WaitForExit(child), 1);
    EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1) << "the daemon must not start without its capabilities";
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                             CAP_MASK_LINE, "<15>tavlio-launcher: set capability failed : Operation not permitted\n",
                             "<11>tavlio-launcher:  set cap failed: Operation not permitted\n"}));
}

struct MissingProgramCase {
    const char* what;
    std::string missing;
    int launcherStatus;  // the launcher's own process, which becomes the assistant program
    int childStatus;     // its child, which becomes the daemon
    std::string failure;  // the line logged for the program that cannot start
    std::string told;     // the line on standard error
};

TEST_F(LauncherTest, AssistantLauncherEndsWithStatusOneWhereAProgramCannotStart)
{
    const MissingProgramCase cases[] = {
        {"daemon missing", DAEMON, 0, 1,
         "<11>tavlio-launcher: exec tavlid failed : No such file or directory\n",
         "tavlio-launcher: cannot start the daemon " + DAEMON + ": exec: No such file or directory\n"},
        {"assistant program missing", TAVLIO, 1, 0,
         "<11>tavlio-launcher: exec Tavlio failed : No such file or directory\n",
         "tavlio-launcher: cannot start " + TAVLIO + ": No such file or directory\n"},
    };
    for (const MissingProgramCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((TAVLIO + ".report").c_str());
        ::unlink(c.missing.c_str());
        std::string told;
        int status = RunAsUserTold(LAUNCHER, told);
        ASSERT_TRUE(InstallTree::Install(PROBE_BIN, c.missing));
        EXPECT_EQ(status, c.launcherStatus);
        EXPECT_EQ(told, c.told);
        pid_t child = -1;
        int childStatus = -1;
        if (status == 0) {
            Report tavlio = ReadReport(TAVLIO);
            ASSERT_EQ(tavlio["arg"].size(), 2U);
            child = std::stoi(tavlio["arg"][1]);
            childStatus = NevraTest::WaitForExit(child);
        } else {
            // Nobody learnt the child's id; as an orphan it comes to this process, the subreaper.
            int raw = 0;
            child = ::waitpid(-1, &raw, 0);
            childStatus = NevraTest::DecodeStatus(raw);
        }
        EXPECT_GT(child, 0);
        EXPECT_EQ(childStatus, c.childStatus);
        std::vector<std::string> expected = {CAP_MASK_LINE, CAP_DATA_LINE, c.failure};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(TakeLog(true), expected);
    }
}

TEST_F(LauncherTest, AssistantLauncherWithoutADisplaySaysSoAndStartsNothing)
{
    // A display number that no server uses, held while the case runs.
    int lock = -1;
    const int unused = ReserveDisplay(lock);
    ASSERT_GE(unused, 0);
    const std::string name = ":" + std::to_string(unused);
    const struct {
        const char* what;
        std::string display;
        std::string told;
    } cases[] = {
        {"DISPLAY not set", "",
         "tavlio-launcher: the assistant needs an X display, and DISPLAY is not set: start it from the desktop "
         "session\n"},
        {"DISPLAY empty", "DISPLAY=",
         "tavlio-launcher: the assistant needs an X display, and DISPLAY is not set: start it from the desktop "
         "session\n"},
        {"no server there", "DISPLAY=" + name,
         "tavlio-launcher: the assistant needs an X display, and " + name +
             " cannot be opened: start it from the desktop session as its user\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string told;
        EXPECT_EQ(RunAsUserTold(LAUNCHER, told, c.display), 1);
        EXPECT_EQ(told, c.told);
        // Neither the assistant nor the daemon started.
        EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
        EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);
        EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    }
    ReleaseDisplay(unused, lock);
}

TEST_F(LauncherTest, AssistantLauncherWithArgumentsOrARunningSuiteStartsNothing)
{
    // A running suite: its assistant listens on the single-instance socket of the user's folder.
    NevraTest::TempDir home;
    const std::string folder = home / "Tavlio";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.Path().c_str(), 0755), 0);
    const std::string socketPath = folder + "/TavlioServer";
    int server = -1;
    ASSERT_NO_FATAL_FAILURE(ListenAt(socketPath, server, SOCK_NONBLOCK));

    const std::string usage = "usage: tavlio-launcher (no arguments): starts the Tavlio assistant and its daemon on "
                              "the X display of DISPLAY\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string homeEnv;
        int status;
        std::string out;   // standard output
        std::string told;  // standard error
        bool knocked;
    } cases[] = {
        {"--help", {"--help"}, "HOME=/home/user", 0, usage, "", false},
        {"an argument", {"--demo"}, "HOME=/home/user", 2, "", usage, false},
        {"two arguments", {"12", "x"}, "HOME=" + home.Path(), 2, "", usage, false},
        {"a second start", {}, "HOME=" + home.Path(), 0,
         "tavlio-launcher: the suite is already running; its window was brought to the front\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$HOME_ERR\"", LAUNCHER};
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        launch.uid = NOBODY;
        launch.ownEnv = true;
        const std::string errors = home / "errors";
        ::unlink(errors.c_str());
        launch.env = {"PATH=/usr/bin:/bin", c.homeEnv, DisplayEnv(), "HOME_ERR=" + errors};
        ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
        // The running assistant raises its window and answers the knock.
        bool knocked = false;
        std::thread assistant;
        if (c.knocked) {
            assistant = AnswerOneKnock(server, &knocked);
        }
        std::string out;
        EXPECT_EQ(NevraTest::RunProgram(launch, &out), c.status);
        if (assistant.joinable()) {
            assistant.join();
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(NevraTest::ReadFile(errors), c.told);
        // Neither the assistant nor a second daemon started.
        EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
        EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);
        int knock = ::accept(server, nullptr, nullptr);
        EXPECT_EQ(knocked || knock >= 0, c.knocked);
        if (knock >= 0) {
            ::close(knock);
        }
    }
    ::close(server);
}

// Whether the process sleeps (state S): after its knock was taken, the launcher waits for the answer.
bool Sleeps(pid_t pid)
{
    const std::string stat = NevraTest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(") ");
    return name != std::string::npos && stat.compare(name + 2, 1, "S") == 0;
}

// Whether the process's call in progress is connect: the knock waits for room in the queue.
bool Connects(pid_t pid)
{
    const std::string call = NevraTest::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_connect) + " ", 0) == 0;
}

// The knock waits for the running assistant only so long: one that took the knock and stays
// silent, or whose queue of knocks stays full (it listens but takes none), is told about on
// standard error before the launcher's own limit runs out, and no second suite starts; one that
// answers late, or takes the knock late, while the launcher still waits, counts as running.
TEST_F(LauncherTest, AssistantLauncherKnockWaitsForAnAnswerOnlySoLong)
{
    NevraTest::TempDir home;
    const std::string folder = home / "Tavlio";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
    const std::string socketPath = folder + "/TavlioServer";
    const std::string running = "tavlio-launcher: the suite is already running; its window was brought to the front";
    const struct {
        const char* what;
        bool queueFull;
        bool answers;
        int status;
        std::string said;
    } cases[] = {
        {"an assistant that answers late", false, true, 0, running},
        {"an assistant that never answers", false, false, 1,
         "tavlio-launcher: a running assistant took the knock on " + folder +
             "/TavlioServer but did not answer within 5 s; no second suite is started (end the running Tavlio "
             "first)"},
        {"an assistant whose full queue of knocks has room again late", true, true, 0, running},
        {"an assistant whose queue of knocks stays full", true, false, 1,
         "tavlio-launcher: a running assistant listens on " + folder +
             "/TavlioServer but took no knock within 5 s; no second suite is started (end the running Tavlio "
             "first)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int server = -1;
        ASSERT_NO_FATAL_FAILURE(ListenAt(socketPath, server));
        // Knocks that nobody takes, until the queue has no room left.
        std::vector<int> queued;
        while (c.queueFull) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
            if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
                ASSERT_EQ(errno, EAGAIN);
                ::close(fd);
                break;
            }
            queued.push_back(fd);
        }
        Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" 2>&1", LAUNCHER};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/usr/bin:/bin", "HOME=" + home.Path(), DisplayEnv()};
        NevraTest::Child launcher;
        ASSERT_TRUE(launcher.Start(launch));
        int knock = -1;
        if (c.queueFull && c.answers) {
            // Late: the launcher already waits for room; one place comes free, and its knock is
            // taken among the others.
            ASSERT_TRUE(NevraTest::WaitFor([&] { return Connects(launcher.Pid()); }));
            ::close(::accept(server, nullptr, nullptr));
            ASSERT_TRUE(NevraTest::WaitFor([&] {
                const int taken = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                struct ucred peer {};
                socklen_t size = sizeof(peer);
                if (taken >= 0 && ::getsockopt(taken, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                    peer.pid == launcher.Pid()) {
                    knock = taken;
                    return true;
                }
                if (taken >= 0) {
                    ::close(taken);
                }
                return false;
            }));
            ASSERT_EQ(::write(knock, "1", 1), 1);
        } else if (!c.queueFull) {
            struct pollfd waiting = {server, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, NevraTest::Scaled(15000)), 1);
            knock = ::accept(server, nullptr, nullptr);
            ASSERT_GE(knock, 0);
            if (c.answers) {
                // Late: the launcher already waits for the answer.
                ASSERT_TRUE(NevraTest::WaitFor([&] { return Sleeps(launcher.Pid()); }));
                ASSERT_EQ(::write(knock, "1", 1), 1);
            }
        }
        std::string line;
        // The launcher's own limit ends the wait; the test's is only there to fail rather than hang.
        ASSERT_TRUE(launcher.ReadLine(line, NevraTest::Scaled(30000)));
        EXPECT_EQ(line, c.said);
        EXPECT_EQ(launcher.Wait(NevraTest::Scaled(15000)), c.status);
        EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
        EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);
        for (const int fd : queued) {
            ::close(fd);
        }
        if (knock >= 0) {
            ::close(knock);
        }
        ::close(server);
        ::unlink(socketPath.c_str());
    }
}

// A start while the running assistant exits: the assistant no longer answers knocks (it stopped
// listening, or it cut off a knock it had not answered) and holds its lock until it has ended.
// The launcher says in one line that it waits, starts nothing meanwhile, and starts the suite
// once that assistant has ended.
TEST_F(LauncherTest, AssistantLauncherStartedWhileTheSuiteExitsStartsItOnceThatHasEnded)
{
    NevraTest::TempDir home;
    const std::string folder = home / "Tavlio";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
    const std::string lockPath = folder + "/TavlioServer.lock";
    const std::string socketPath = folder + "/TavlioServer";
    for (const bool knockCutOff : {false, true}) {
        SCOPED_TRACE(knockCutOff ? "the knock cut off unanswered" : "no assistant listens");
        for (const std::string& probe : {DAEMON, TAVLIO}) {
            ::unlink((probe + ".report").c_str());
        }
        // The exiting assistant's lock.
        int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_SH), 0);
        int server = -1;
        if (knockCutOff) {
            ASSERT_NO_FATAL_FAILURE(ListenAt(socketPath, server));
        }
        Launch launch;
        launch.argv = {LAUNCHER};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/usr/bin:/bin", "HOME=" + home.Path(), DisplayEnv()};
        NevraTest::Child launcher;
        ASSERT_TRUE(launcher.Start(launch));
        if (knockCutOff) {
            // The knock waits in the backlog; the assistant's exit begins: it stops listening.
            struct pollfd waiting = {server, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, NevraTest::Scaled(15000)), 1);
            ::close(server);
            ::unlink(socketPath.c_str());
        }
        std::string line;
        ASSERT_TRUE(launcher.ReadLine(line, NevraTest::Scaled(15000)));
        EXPECT_EQ(line, "tavlio-launcher: the suite is still exiting; it starts again once that has ended");
        // Nothing starts while the old suite runs.
        EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
        EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);
        // The old assistant has ended.
        ::close(lock);
        EXPECT_EQ(launcher.Wait(), 0);
        Report tavlio = ReadReport(TAVLIO);
        ASSERT_EQ(tavlio["arg"].size(), 2U);
        EXPECT_EQ(tavlio["arg"][0], "Tavlio");
        EXPECT_EQ(NevraTest::WaitForExit(std::stoi(tavlio["arg"][1])), 0);
        EXPECT_EQ(ReadReport(DAEMON)["arg"], std::vector<std::string>{"tavliod"});
        (void)TakeLog();
    }
}

// Two starts while the running assistant exits (two clicks on the menu entry): the first waits for
// the old suite and starts the new one; the second waits until that new assistant runs, and then
// only brings it to the front. Two suites at once would leave two daemons queued for one bus name.
TEST_F(LauncherTest, AssistantLauncherStartedTwiceWhileTheSuiteExitsStartsOneSuite)
{
    NevraTest::TempDir home;
    const std::string folder = home / "Tavlio";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(home.Path().c_str(), 0755), 0);
    const std::string lockPath = folder + "/TavlioServer.lock";
    const std::string socketPath = folder + "/TavlioServer";
    const std::string held = TAVLIO + ".held";
    ::unlink(held.c_str());
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH), 0);

    Launch launch;
    launch.argv = {LAUNCHER};
    launch.uid = NOBODY;
    launch.ownEnv = true;
    // The assistant's stand-in runs on until it is ended.
    launch.env = {"PATH=/usr/bin:/bin", "HOME=" + home.Path(), DisplayEnv(), "PROBE_HOLD=1"};
    NevraTest::Child launchers[2];
    std::set<std::string> said;
    for (NevraTest::Child& launcher : launchers) {
        ASSERT_TRUE(launcher.Start(launch));
        std::string line;
        ASSERT_TRUE(launcher.ReadLine(line, NevraTest::Scaled(15000)));
        said.insert(line);
    }
    EXPECT_EQ(said, (std::set<std::string>{
                        "tavlio-launcher: the suite is still exiting; it starts again once that has ended",
                        "tavlio-launcher: another start of the suite is under way; waiting for it"}));

    // The old assistant ends: one launcher becomes the new assistant, which runs on.
    ::close(lock);
    ASSERT_TRUE(NevraTest::WaitFor([&] { return ::access(held.c_str(), F_OK) == 0; }));
    const std::string heldPid = NevraTest::ReadFile(held);
    NevraTest::Child& started = std::stoi(heldPid) == launchers[0].Pid() ? launchers[0] : launchers[1];
    NevraTest::Child& second = &started == &launchers[0] ? launchers[1] : launchers[0];
    ASSERT_EQ(std::to_string(started.Pid()) + "\n", heldPid);
    Report tavlio = ReadReport(TAVLIO);
    ASSERT_EQ(tavlio["arg"].size(), 2U);
    // The daemon's stand-in has reported once it has ended (a zombie of the assistant's stand-in).
    const std::string daemonStat = "/proc/" + tavlio["arg"][1] + "/stat";
    EXPECT_TRUE(NevraTest::WaitFor([&] {
        const std::string stat = NevraTest::ReadFile(daemonStat);
        return stat.empty() || stat.compare(stat.rfind(") ") + 2, 1, "Z") == 0;
    }));
    EXPECT_EQ(ReadReport(DAEMON)["arg"], std::vector<std::string>{"tavliod"});
    ClearReports();
    // It holds the start lock, named in its environment, until it listens for knocks.
    const std::vector<std::string>& env = tavlio["env"];
    const auto named = std::find_if(env.begin(), env.end(), [](const std::string& entry) {
        return entry.rfind("TAVLIO_START_LOCK_FD=", 0) == 0;
    });
    ASSERT_NE(named, env.end());
    const std::string fd = named->substr(named->find('=') + 1);
    EXPECT_NE(std::find(tavlio["fd"].begin(), tavlio["fd"].end(), fd), tavlio["fd"].end());
    char target[4096] = {0};
    const std::string link = "/proc/" + std::to_string(started.Pid()) + "/fd/" + fd;
    EXPECT_GT(::readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), folder + "/TavlioStart.lock");
    // Meanwhile the second start waits and starts nothing.
    ASSERT_TRUE(NevraTest::WaitFor([&] { return Sleeps(second.Pid()); }));
    EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
    EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);

    // The new assistant listens and answers knocks; its start lock goes (here with it).
    int server = -1;
    ASSERT_NO_FATAL_FAILURE(ListenAt(socketPath, server));
    std::thread assistant = AnswerOneKnock(server);
    ASSERT_EQ(::kill(started.Pid(), SIGTERM), 0);
    std::string line;
    EXPECT_TRUE(second.ReadLine(line, NevraTest::Scaled(15000)));
    EXPECT_EQ(line, "tavlio-launcher: the suite is already running; its window was brought to the front");
    EXPECT_EQ(second.Wait(), 0);
    assistant.join();
    ::close(server);
    EXPECT_EQ(::access((TAVLIO + ".report").c_str(), F_OK), -1);
    EXPECT_EQ(::access((DAEMON + ".report").c_str(), F_OK), -1);
    ::unlink(held.c_str());
    (void)TakeLog();
}

struct PivoraCase {
    const char* what;
    std::vector<std::string> argv;
    int status;  // -1: the launcher becomes the cast window program, which exits 0
    bool withCaps = true;
    bool coreInstalled = true;
    const char* logged = nullptr;  // the one system-log line, when there is one
};

TEST_F(LauncherTest, CastLauncherChecksItsCallAndStartsTheCastWindowProgram)
{
    const PivoraCase cases[] = {
        {"daemon pid", {PIVORA, "4242"}, -1},
        {"pid zero", {PIVORA, "0"}, -1},
        {"leading number, rest passed on unchanged", {PIVORA, "123abc"}, -1},
        {"leading blanks", {PIVORA, " 77"}, -1},
        {"negative", {PIVORA, "-5"}, 1},
        {"no number", {PIVORA, "abc"}, 1},
        {"empty", {PIVORA, ""}, 1},
        {"beyond 32 bits", {PIVORA, "2147483648"}, 1},
        {"no argument", {PIVORA}, 1},
        {"two arguments", {PIVORA, "1", "2"}, 1},
        {"started by a relative name", {"Pivora", "4242"}, 1},
        {"started through another path", {ROOT + "/pivora/bin/../bin/Pivora", "4242"}, 1},
        {"without file capabilities", {PIVORA, "4242"}, 1, false, true,
         "<15>PivoraLaunch[pid]: set capability failed : Operation not permitted\n"},
        {"cast window program missing", {PIVORA, "4242"}, 255, true, false,
         "<15>PivoraLaunch[pid]: exec PivoraCore failed : No such file or directory\n"},
    };
    for (const PivoraCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((CORE + ".report").c_str());
        ASSERT_TRUE(InstallTree::SetCaps(PIVORA, c.withCaps ? PIVORA_CAPS : ""));
        if (!c.coreInstalled) {
            ::unlink(CORE.c_str());
        }
        int status = RunAsUser(c.argv, PIVORA);
        if (!c.coreInstalled) {
            ASSERT_TRUE(InstallTree::Install(PROBE_BIN, CORE));
        }
        EXPECT_EQ(TakeLog(), c.logged == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(::access((CORE + ".report").c_str(), F_OK), -1);
            continue;
        }
        ASSERT_EQ(status, 0);
        Report core = ReadReport(CORE);
        EXPECT_EQ(core["arg"], (std::vector<std::string>{"PivoraCore", c.argv[1]}));
        EXPECT_TRUE(HasEnv(core, "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/pivora/lib"));
        EXPECT_FALSE(HasEnv(core, "USER_SETTING=kept"));
        ExpectCapSets(core, "0000000000000400");
        ExpectGetpcaps(core, "cap_net_bind_service=eip", {"^cap_net_bind_service"});
    }
}

// What a program started with raised rights inherits from the user who starts it, and what it
// leaves behind (the daemon's own rows are in the daemon's suite):
//
// program          | inherits from its caller    | hostile caller                        | must happen
// -----------------+-----------------------------+---------------------------------------+------------------------------
// tavliod (child   | working folder              | started from root's folder, where a   | starts in "/": no file of its
// of the launcher) |                             | core or a file of the user's would    | own lands where the user chose
//                  |                             | land                                  |
//                  | resource limits             | core limit unlimited                  | core limit 0, hard limit too
//                  | file mode mask              | 0000                                  | 077
//                  | descriptors                 | fd 7 left open                        | only 0-2
//                  | environment                 | anything                              | PATH, library path, HOME of
//                  |                             |                                       | the user database (above)
//                  | dumpability, effective set  | kill -QUIT, ptrace, /proc             | undumpable, no core; empty
//                  |                             |                                       | effective set (daemon suite)
//                  | its own files (log folder)  | ~/Tavlio or ~/Tavlio/log a link to    | refused with one line, root's
//                  |                             | root's folder, another user's folder  | folder keeps its bytes
//                  |                             |                                       | (daemon suite)
// PivoraCore (via  | working folder, limits,     | as for tavliod                        | as for tavliod
// Pivora)          | mask, descriptors           |                                       |
//                  | environment                 | QT_PLUGIN_PATH, QT_QPA_*PLUGIN*, LD_*,| only what a desktop program
//                  |                             | GCONV_PATH, GTK_PATH, anything else   | needs (the table below)
// Tavlio (parent   | everything of the caller's  | -                                     | holds no raised right (above)
// of the launcher) |                             |                                       |
//
// The network script and its tools inherit the daemon's limits, folder-independent paths and an
// environment of their own (the daemon suite checks the script's).
TEST_F(LauncherTest, RaisedProgramsLeaveTheCallersFolderLimitsMaskAndDescriptorsBehind)
{
    const std::string folder = ROOT + "/roots-folder";
    ASSERT_TRUE(InstallTree::MakeDir(folder, 0755));
    ASSERT_TRUE(NevraTest::WriteFile(folder + "/kept", "root's bytes\n", 0600));
    for (const RaisedLauncher& c : RaisedLaunchers()) {
        SCOPED_TRACE(c.what);
        ClearReports();
        Launch launch;
        // From root's folder, with the largest core limit the user may set, no mask, and a
        // descriptor of the caller's left open.
        launch.argv = {"/bin/sh", "-c",
                       "ulimit -c \"$(ulimit -H -c)\" && umask 0000 && cd \"$0\" && exec 7</dev/null && exec \"$@\"",
                       folder};
        launch.argv.insert(launch.argv.end(), c.argv.begin(), c.argv.end());
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/usr/bin:/bin", "HOME=/home/user", DisplayEnv()};
        ASSERT_EQ(NevraTest::RunProgram(launch), 0);
        Report probe = StartedProgramReport(c);
        EXPECT_EQ(Value(probe, "CapAmb"), c.ambient);
        EXPECT_EQ(Value(probe, "cwd"), "/");
        EXPECT_EQ(Value(probe, "Umask"), "0077");
        EXPECT_EQ(Value(probe, "core"), "0 0");
        EXPECT_EQ(probe["fd"], (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(NevraTest::ReadFile(folder + "/kept"), "root's bytes\n");
    }
    std::string listing;
    Launch ls;
    ls.argv = {"/bin/ls", "-A", folder};
    ASSERT_EQ(NevraTest::RunProgram(ls, &listing), 0);
    EXPECT_EQ(listing, "kept\n");
    (void)TakeLog();
}

// The cast window program's environment is the cast launcher's choice: what a desktop program
// needs passes, and so does what only sizes or shapes what is drawn (while it names no path);
// nothing that makes Qt or the loader take code from the user's folders does.
TEST_F(LauncherTest, CastLauncherPassesOnlyWhatADesktopProgramNeeds)
{
    struct Entry {
        std::string entry;
        bool passed;
    };
    const Entry entries[] = {
        {DisplayEnv(), true},
        {"XAUTHORITY=/home/user/.Xauthority", true},
        {"HOME=/home/user", true},
        {"USER=user", true},
        {"LOGNAME=user", true},
        {"LANG=zh_CN.UTF-8", true},
        {"LANGUAGE=zh_CN", true},
        {"LC_ALL=zh_CN.UTF-8", true},
        {"LC_TIME=en_GB.UTF-8", true},
        {"XDG_RUNTIME_DIR=/run/user/1000", true},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
        {"QT_IM_MODULE=fcitx", true},
        {"XMODIFIERS=@im=fcitx", true},
        {"GTK_IM_MODULE=fcitx", true},
        {"QT_ACCESSIBILITY=1", true},
        {"PATH=/home/user/bin:/usr/bin:/bin", true},
        {"QT_SCALE_FACTOR=2", true},
        {"QT_SCREEN_SCALE_FACTORS=eDP-1=2;HDMI-1=1.5", true},
        {"QT_AUTO_SCREEN_SCALE_FACTOR=1", true},
        {"QT_ENABLE_HIGHDPI_SCALING=1", true},
        {"QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough", true},
        {"QT_FONT_DPI=144", true},
        {"XCURSOR_SIZE=48", true},
        {"XCURSOR_THEME=Adwaita", true},
        {"XCURSOR_PATH=/home/user/.icons", false},
        {"XDG_CURRENT_DESKTOP=KDE", false},
        {"DESKTOP_SESSION=plasma", false},
        {"QT_STYLE_OVERRIDE=mystyle", false},
        {"QT_PLUGIN_PATH=/home/user/plugins", false},
        {"QT_QPA_GENERIC_PLUGINS=evdevkeyboard", false},
        {"QT_QPA_PLATFORM_PLUGIN_PATH=/home/user/platforms", false},
        {"QML2_IMPORT_PATH=/home/user/qml", false},
        {"LD_PRELOAD=/home/user/evil.so", false},
        {"LD_AUDIT=/home/user/audit.so", false},
        {"LD_LIBRARY_PATH=/home/user/lib", false},
        {"GCONV_PATH=/home/user/gconv", false},
        {"GTK_PATH=/home/user/gtk", false},
        {"GIO_EXTRA_MODULES=/home/user/gio", false},
        {"PYTHONPATH=/home/user/python", false},
        {"USER_SETTING=kept", false},
    };
    // A look variable whose value names a path stays out.
    const Entry paths[] = {
        {"XCURSOR_THEME=../../home/user/cursors", false},
        {"XCURSOR_SIZE=/home/user/size", false},
        {"QT_SCREEN_SCALE_FACTORS=/home/user/factors", false},
        {"QT_FONT_DPI=144", true},
    };
    for (const auto& round : {std::vector<Entry>(std::begin(entries), std::end(entries)),
                              std::vector<Entry>(std::begin(paths), std::end(paths))}) {
        Launch launch;
        launch.argv = {PIVORA, "4242"};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        std::set<std::string> expected = {"LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/pivora/lib"};
        for (const auto& e : round) {
            launch.env.push_back(e.entry);
            if (e.passed) {
                expected.insert(e.entry);
            }
        }
        ::unlink((CORE + ".report").c_str());
        ASSERT_EQ(NevraTest::RunProgram(launch), 0);
        Report core = ReadReport(CORE);
        const std::set<std::string> got(core["env"].begin(), core["env"].end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(core["arg"], (std::vector<std::string>{"PivoraCore", "4242"}));
    }
}

// On a desktop scaled through Qt's variables the cast window is drawn as the rest of it: a Qt
// widget program started through the cast launcher on the X display draws at the desktop's
// scale and font resolution.
TEST_F(LauncherTest, CastWindowProgramKeepsTheDesktopsScale)
{
    const struct {
        const char* what;
        std::vector<std::string> look;
        const char* dpr;
        const char* dpi;  // nullptr: whatever the display gives
    } cases[] = {
        {"no scale set", {}, "1", nullptr},
        {"scale factor 2", {"QT_SCALE_FACTOR=2"}, "2", nullptr},
        {"scale factor 1.5, passed through", {"QT_SCALE_FACTOR=1.5", "QT_SCALE_FACTOR_ROUNDING_POLICY=PassThrough"},
         "1.5", nullptr},
        {"font resolution 144", {"QT_FONT_DPI=144"}, "1", "144"},
    };
    ASSERT_TRUE(InstallTree::Install(QT_PROBE_BIN, CORE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((CORE + ".report").c_str());
        Launch launch;
        launch.argv = {PIVORA, "4242"};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/usr/bin:/bin", "HOME=/home/user", DisplayEnv()};
        launch.env.insert(launch.env.end(), c.look.begin(), c.look.end());
        EXPECT_EQ(NevraTest::RunProgram(launch), 0);
        Report core = ReadReport(CORE);
        EXPECT_EQ(Value(core, "dpr"), c.dpr);
        if (c.dpi != nullptr) {
            EXPECT_EQ(Value(core, "dpi"), c.dpi);
        }
    }
    ASSERT_TRUE(InstallTree::Install(PROBE_BIN, CORE));
}

// A cast launcher that stops says why on its standard error, besides the system log.
TEST_F(LauncherTest, CastLauncherThatStopsSaysWhy)
{
    const struct {
        const char* what;
        bool withCaps;
        const char* told;
    } cases[] = {
        {"without file capabilities", false,
         "raising its capability (is the launcher installed with its file capabilities?): Operation not permitted"},
        {"cast window program missing", true, "exec: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(InstallTree::SetCaps(PIVORA, c.withCaps ? PIVORA_CAPS : ""));
        if (c.withCaps) {
            ::unlink(CORE.c_str());
        }
        Launch launch;
        launch.argv = {"/bin/sh", "-c", "exec \"$0\" 4242 2>&1 >/dev/null", PIVORA};
        launch.uid = NOBODY;
        launch.ownEnv = true;
        launch.env = {"PATH=/usr/bin:/bin", "HOME=/home/user", DisplayEnv()};
        std::string told;
        EXPECT_NE(NevraTest::RunProgram(launch, &told), 0);
        ASSERT_TRUE(InstallTree::Install(PROBE_BIN, CORE));
        EXPECT_EQ(told, "Pivora: cannot start " + CORE + ": " + c.told + "\n");
    }
    (void)TakeLog();
}

// Where the kernel has no close_range (before 5.9) or a seccomp profile refuses it, both
// launchers still start their program with nothing but its standard descriptors.
TEST_F(LauncherTest, CleanStartHoldsWhereCloseRangeIsRefused)
{
    for (const char* refusal : {"ENOSYS", "EPERM"}) {
        for (const RaisedLauncher& c : RaisedLaunchers()) {
            SCOPED_TRACE(std::string(c.what) + ", close_range refused with " + refusal);
            ClearReports();
            Launch launch;
            // Filtered as root, then run as the user with 300 descriptors of the caller's left
            // open, more than the launchers list at once; what they say on standard error is kept.
            launch.argv = {REFUSE_BIN, refusal, "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                           "--clear-groups", "/bin/bash", "-c",
                           "for fd in $(seq 3 302); do eval \"exec $fd</dev/null\"; done; exec \"$@\" 2>&1 >/dev/null",
                           "bash"};
            launch.argv.insert(launch.argv.end(), c.argv.begin(), c.argv.end());
            launch.ownEnv = true;
            launch.env = {"PATH=/usr/bin:/bin", "HOME=/home/user", DisplayEnv()};
            std::string told;
            EXPECT_EQ(NevraTest::RunProgram(launch, &told), 0);
            EXPECT_EQ(told, "");
            Report probe = StartedProgramReport(c);
            EXPECT_EQ(Value(probe, "CapAmb"), c.ambient);
            EXPECT_EQ(probe["fd"], (std::vector<std::string>{"0", "1", "2"}));
        }
    }
    (void)TakeLog();
}

} // namespace
