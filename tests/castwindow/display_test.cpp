// The test displays themselves: suites run side by side, many in network namespaces of their
// own, where an X server sees no other and would take :0 every time, sharing its socket path
// and compiled keymap file with all the others (and with a desktop's :0).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "childprocess.h"
#include "privatedisplay.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

std::string g_self;

bool HaveNamespaces()
{
    int status = 0;
    NevraTest::RunCommand("unshare -rn true 2>/dev/null", &status);
    return status == 0;
}

bool Answers(const std::string& name)
{
    int status = 0;
    NevraTest::RunCommand("timeout 5 xdpyinfo -display " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

int Number(const std::string& name)
{
    return name.size() > 1 && name[0] == ':' ? std::atoi(name.c_str() + 1) : -1;
}

} // namespace

TEST(PrivateDisplayTest, ServersInNetworkNamespacesOfTheirOwnTakeNumbersOfTheirOwn)
{
    if (!HaveNamespaces()) {
        GTEST_SKIP() << "no user and network namespaces here";
    }
    NevraTest::TempDir dir;
    const std::string release = dir / "release";
    // Each holds its display until the release file appears; the name it got and whether its
    // window manager took the screen are its first line.
    std::vector<pid_t> holders;
    for (const char* which : {"a", "b", "c"}) {
        holders.push_back(std::atoi(NevraTest::RunCommand("unshare -rn '" + g_self + "' --hold-display '" + release +
                                                          "' > '" + (dir / which) + "' 2>/dev/null & echo $!")
                                        .c_str()));
    }
    std::string names[3];
    const bool up = NevraTest::WaitFor(
        [&] {
            int i = 0;
            for (const char* which : {"a", "b", "c"}) {
                names[i++] = NevraTest::ReadFile(dir / which);
            }
            return !names[0].empty() && !names[1].empty() && !names[2].empty();
        },
        60000);
    NevraTest::WriteFile(release, "");
    // Each takes its display down before the folder with the release file goes.
    const bool gone = NevraTest::WaitFor(
        [&] {
            return std::all_of(holders.begin(), holders.end(),
                               [](pid_t pid) { return pid <= 0 || ::kill(pid, 0) != 0; });
        },
        30000);
    EXPECT_TRUE(gone);
    ASSERT_TRUE(up) << names[0] << "|" << names[1] << "|" << names[2];
    for (const std::string& line : names) {
        EXPECT_GE(Number(line), NevraTest::FIRST_TEST_DISPLAY) << line;
        EXPECT_NE(line.find(" managed"), std::string::npos) << line;
    }
    EXPECT_NE(Number(names[0]), Number(names[1]));
    EXPECT_NE(Number(names[0]), Number(names[2]));
    EXPECT_NE(Number(names[1]), Number(names[2]));
}

TEST(PrivateDisplayTest, NumbersHeldHereOrByAnotherServerAreSkipped)
{
    int first = -1;
    const int mine = NevraTest::ReserveDisplay(first);
    ASSERT_GE(mine, NevraTest::FIRST_TEST_DISPLAY);
    int second = -1;
    const int next = NevraTest::ReserveDisplay(second);
    EXPECT_NE(next, mine);
    NevraTest::ReleaseDisplay(next, second);

    // A server that takes no reservation (a desktop's, one started by hand) on the number once
    // it is let go: the number stays taken while the server answers.
    const pid_t server = NevraTest::SpawnTied({"Xvfb", ":" + std::to_string(mine), "-nolisten", "tcp"});
    const bool answering = NevraTest::WaitFor([&] { return Answers(":" + std::to_string(mine)); }, 30000);
    NevraTest::ReleaseDisplay(mine, first);
    if (answering) {
        int third = -1;
        const int other = NevraTest::ReserveDisplay(third);
        EXPECT_NE(other, mine);
        NevraTest::ReleaseDisplay(other, third);
    }
    ::kill(server, SIGTERM);
    NevraTest::WaitForExit(server);
    ASSERT_TRUE(answering) << "Xvfb did not come up on :" << mine;
}

TEST(PrivateDisplayTest, ReservationsLeaveNoLockFileBehind)
{
    auto lockFile = [](int number) { return "/tmp/.nevra-display-" + std::to_string(number) + ".lock"; };
    int number = -1;
    {
        NevraTest::PrivateDisplay display(64, 64);
        ASSERT_TRUE(display.Ok());
        number = Number(display.Name());
        EXPECT_TRUE(NevraTest::ModeOf(lockFile(number)) != 0xFFFFFFFFu) << "held while the display runs";
    }
    EXPECT_EQ(NevraTest::ModeOf(lockFile(number)), 0xFFFFFFFFu) << "left behind: " << lockFile(number);
}

TEST(PrivateDisplayTest, AClientThatConnectsAsTheLastOneLeavesIsServed)
{
    NevraTest::PrivateDisplay display(320, 240);
    ASSERT_TRUE(display.Ok());
    // Without its window manager the display has no lasting client: each probe below is the
    // last one to leave while the next connects, as when the window manager starts.
    NevraTest::RunCommand("pkill -x -P " + std::to_string(::getpid()) + " openbox");
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        NevraTest::RunCommand("(xprop -display " + display.Name() + " -root >/dev/null 2>&1 &); timeout 10 xdpyinfo -display " +
                                  display.Name() + " >/dev/null 2>&1",
                              &status);
        refused += status == 0 ? 0 : 1;
    }
    EXPECT_EQ(refused, 0);
}

// A window suite run through ctest from a desktop's terminal: DISPLAY names a running X server (a
// display of this test's with a window manager, with a compositing manager and without), and
// XAUTHORITY and WAYLAND_DISPLAY are set. The suite draws where it chose (Qt's offscreen platform),
// so the desktop's server never gets its window ids, and it passes.
TEST(PrivateDisplayTest, AWindowSuiteFromADesktopTerminalDrawsWhereItChose)
{
    for (bool compositing : {true, false}) {
        const std::string what = compositing ? "with a compositing manager" : "without a compositing manager";
        NevraTest::PrivateDisplay desktop(1280, 800);
        ASSERT_TRUE(desktop.Ok());
        if (compositing) {
            ASSERT_TRUE(desktop.StartCompositor());
        }
        // The inner ctest gets a folder of its own, so that its log does not take the place of
        // the outer run's.
        NevraTest::TempDir dir;
        {
            std::FILE* file = std::fopen((dir / "CTestTestfile.cmake").c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fprintf(file, "subdirs(\"%s/tests/castwindow\")\n", NEVRA_BINARY_DIR);
            std::fclose(file);
        }
        int status = 0;
        const std::string out = NevraTest::RunCommand(
            "env XAUTHORITY='" + (dir / "Xauthority") + "' WAYLAND_DISPLAY=wayland-0 '" CTEST_COMMAND
            "' --test-dir '" + dir.Path() + "' -R '^pivora_view_test$' --output-on-failure 2>&1",
            &status);
        EXPECT_EQ(status, 0) << what << ":\n" << out;
        EXPECT_NE(out.find("100% tests passed"), std::string::npos) << what << ":\n" << out;
    }
}

int main(int argc, char** argv)
{
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
        g_self = self;
    }
    if (argc == 3 && std::string(argv[1]) == "--hold-display") {
        NevraTest::PrivateDisplay display(640, 480);
        const bool managed = display.Ok() &&
            NevraTest::RunCommand("timeout 5 xprop -display " + display.Name() + " -root _NET_SUPPORTING_WM_CHECK")
                    .find("window id #") != std::string::npos;
        std::printf("%s%s\n", display.Name().c_str(), managed ? " managed" : "");
        std::fflush(stdout);
        const std::string release = argv[2];
        NevraTest::WaitFor([&] { return ::access(release.c_str(), F_OK) == 0; }, 300000);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
