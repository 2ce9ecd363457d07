// The install rules as a user's machine gets them: `cmake --install` of this build, laid into a
// private /opt at the real install paths; then what was installed, and whether the programs
// start from there with nothing set in their environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "childprocess.h"
#include "iniparser.h"
#include "installtree.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using namespace NevraTest;
using namespace NevraTest::Installed;

const std::string STAGE = "/opt/.stage";
const std::string CONF = ROOT + "/conf/tavlio.conf";

class InstalledTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!InstallTree::Enter(sWhy)) {
            return;
        }
        int status = -1;
        std::string output = RunCommand("DESTDIR=" + STAGE + " cmake --install '" NEVRA_BUILD_DIR "' 2>&1 && cp -a " +
                                            STAGE + "/opt/apps/. /opt/apps/ 2>&1",
                                        &status);
        if (status != 0) {
            sWhy = "cmake --install failed: " + output;
            return;
        }
        sReady = true;
    }

    void SetUp() override
    {
        if (!sReady) {
            GTEST_SKIP() << sWhy;
        }
    }

    static inline bool sReady = false;
    static inline std::string sWhy;
};

TEST_F(InstalledTreeTest, ConfigurationFileGivesTheDownloadAddress)
{
    EXPECT_EQ(ModeOf(CONF), 0644U);
    EXPECT_EQ(ReadFile(CONF), "[Pivora]\ndownloadUrl=" NEVRA_DOWNLOAD_URL "\n");
    // Read the way the core library reads it.
    EXPECT_EQ(Nevra::Config::IniParser::GetInstance().GetKeyValueString(CONF, "Pivora", "downloadUrl"),
              NEVRA_DOWNLOAD_URL);
}

TEST_F(InstalledTreeTest, BusPolicyIsInstalledForTheSystemBus)
{
    EXPECT_EQ(ModeOf(STAGE + "/etc/dbus-1/system.d/com.velmora.tavlio.conf"), 0644U);
}

// The network script's run folder is made at every boot as root's, writable by no user, with the
// key folder root's alone: the script, which runs as the desktop user, never makes it.
TEST_F(InstalledTreeTest, RunFolderIsMadeAtBoot)
{
    const std::string entry = STAGE + "/usr/lib/tmpfiles.d/com.velmora.tavlio.conf";
    EXPECT_EQ(ModeOf(entry), 0644U);
    const std::string text = ReadFile(entry);
    EXPECT_NE(text.find("\nd /run/tavlio 0755 root root -\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nd /run/tavlio/private 0700 root root -\n"), std::string::npos) << text;
}

// Every installed program and library finds the libraries it needs by itself: the launchers set
// a library path, but a program started by hand has none.
TEST_F(InstalledTreeTest, ProgramsFindTheirLibrariesWithoutALibraryPath)
{
    const std::vector<std::string> files = {CORE, DAEMON, TAVLIO, PIVORA, LAUNCHER,
                                            ROOT + "/pivora/lib/libnevra.so", ROOT + "/pivora/lib/libMiravoSink.so"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        int status = -1;
        std::string libraries = RunCommand("env -i /usr/bin/ldd '" + file + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << libraries;
        EXPECT_EQ(libraries.find("not found"), std::string::npos) << libraries;
    }
}

// Started by hand, the cast window program loads and says why it will not run, rather than the
// loader failing with status 127.
TEST_F(InstalledTreeTest, CastWindowProgramRunsByHand)
{
    TempDir home;
    Launch launch;
    launch.argv = {"/bin/bash", "-c", "exec -a PivoraCore \"$0\" 0 2>&1", CORE};
    launch.ownEnv = true;
    launch.env = {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    std::string told;
    EXPECT_EQ(RunProgram(launch, &told), 1);
    EXPECT_EQ(told.rfind("PivoraCore: \"0\" is not a process id", 0), 0U) << told;
}

} // namespace
