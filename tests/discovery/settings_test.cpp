// The facade's settings in the per-user INI file: defaults written back, the PC's identity kept,
// the first-run marker, the trusted-phone counter and the save folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "diroperator.h"
#include "iniparser.h"
#include "server/nevraserver.h"
#include "tempdir.h"
#include "testutils.h"

using namespace Nevra;

namespace {

// The 40 letters and 24 further characters make 64, the longest identity the table below keeps.
// The dash, underscore and capitals fail IsHex64, so this stored identity cannot be mistaken for a
// generated one.
const std::string kId64 = std::string(40, 'a') + "0123456789-_ABCDEFGHIJKL";

// Only lowercase hex digits pass, the form a newly generated identity has.
bool IsHex64(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Settings : public ::testing::Test {
protected:
    // HOME has to point at the temporary folder before a server is constructed, because the
    // settings file is expected under it.
    static void SetUpTestSuite()
    {
        sHome = std::make_unique<NevraTest::TempDir>();
        setenv("HOME", sHome->Path().c_str(), 1);
        ASSERT_EQ(0, mkdir((*sHome / "Tavlio").c_str(), 0700));
    }
    static void TearDownTestSuite() { sHome.reset(); }

    static std::string Conf() { return *sHome / "Tavlio/tavlio.conf"; }
    // ASSERT_TRUE returns from this helper alone, so a failed write is recorded but the calling
    // test goes on.
    static void Write(const std::string& content) { ASSERT_TRUE(NevraTest::WriteFile(Conf(), content)); }
    static std::string Key(const std::string& section, const std::string& key)
    {
        return Config::IniParser::GetInstance().GetKeyValueString(Conf(), section, key);
    }

    static inline std::unique_ptr<NevraTest::TempDir> sHome;
};

TEST_F(Settings, FirstStartWritesDefaultsAndAnIdentity)
{
    Write("[Pivora]\n");
    std::string udid;
    {
        // The inner scope destroys this server first, so the checks after it read what was left in
        // the file, and the second server has to take the identity from there.
        NevraServer server;
        EXPECT_TRUE(server.IsFirstRuning());
        udid = server.GetSetting()->udid;
        EXPECT_TRUE(IsHex64(udid)) << udid;
        EXPECT_EQ("Noto Sans CJK SC", server.GetFontName());
        EXPECT_EQ("Pivora", server.GetSetting()->devicename);
    }
    EXPECT_EQ("Pivora", Key("Pivora", "devicename"));
    EXPECT_EQ(udid, Key("Pivora", "udid"));
    EXPECT_EQ("false", Key("Pivora", "firstFlag"));
    EXPECT_EQ("Noto Sans CJK SC", Key("Pivora", "showFont"));

    NevraServer again;
    EXPECT_FALSE(again.IsFirstRuning());
    EXPECT_EQ(udid, again.GetSetting()->udid);
}

TEST_F(Settings, IdentityKeptOnlyWhenValid)
{
    struct Case {
        std::string stored;
        bool kept;
    };
    // Up to 64 letters, digits, dashes and underscores are kept. One character more, a blank, a
    // slash or an empty value makes the server generate a new identity.
    const Case cases[] = {
        {kId64, true},
        {"short-id_1", true},
        {kId64 + "a", false},
        {"has blank", false},
        {"", false},
        {"bad/char", false},
    };
    // With no rereads a bad identity is replaced without waiting for a better one. The counter is
    // static, so the end of the test puts 5 back for the tests that follow.
    NevraServer::sIdentityRereads = 0;
    for (const auto& c : cases) {
        Write("[Pivora]\ndevicename=PC\nfirstFlag=false\nudid=" + c.stored + "\n");
        NevraServer server;
        std::string udid = server.GetSetting()->udid;
        if (c.kept) {
            EXPECT_EQ(c.stored, udid);
        } else {
            EXPECT_TRUE(IsHex64(udid)) << c.stored;
        }
        EXPECT_EQ(udid, Key("Pivora", "udid")) << c.stored;
    }
    NevraServer::sIdentityRereads = 5;
}

TEST_F(Settings, TornReadDoesNotReplaceTheIdentity)
{
    // Another program is rewriting the file: for a moment it lacks the identity.
    Write("[Pivora]\ndevicename=PC\n");
    // A hundred rereads 10 ms apart leave about a second, ample for a writer that puts the
    // identity back after 30 ms.
    NevraServer::sIdentityRereads = 100;
    NevraServer::sIdentityRereadMs = 10;
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Write("[Pivora]\ndevicename=PC\nfirstFlag=false\nudid=" + kId64 + "\n");
    });
    std::string udid;
    {
        NevraServer server;
        udid = server.GetSetting()->udid;
    }
    // Joined before the checks, so the file has its final content when they read it.
    writer.join();
    NevraServer::sIdentityRereads = 5;
    NevraServer::sIdentityRereadMs = 40;
    EXPECT_EQ(kId64, udid);
    EXPECT_EQ(kId64, Key("Pivora", "udid"));
}

TEST_F(Settings, FirstFlagOtherThanFalseMeansFirstRun)
{
    // The comparison is exact: even "False" with a capital counts as a first run.
    for (const char* flag : {"False", "true", "", "0"}) {
        Write(std::string("[Pivora]\nudid=") + kId64 + "\nfirstFlag=" + flag + "\n");
        NevraServer server;
        EXPECT_TRUE(server.IsFirstRuning()) << flag;
        EXPECT_EQ("false", Key("Pivora", "firstFlag")) << flag;
    }
}

TEST_F(Settings, TrustCounter)
{
    struct Case {
        const char* line;
        int after;
    };
    // A missing, negative or non-numeric count is taken as 0 and becomes 1, while 4 becomes 5.
    const Case cases[] = {{"", 1}, {"trustNum=-3\n", 1}, {"trustNum=abc\n", 1}, {"trustNum=4\n", 5}};
    for (const auto& c : cases) {
        Write(std::string("[Pivora]\nudid=") + kId64 + "\n[TavlioServer]\n" + c.line);
        NevraServer server;
        server.AddTrustNum();
        EXPECT_EQ(std::to_string(c.after), Key("TavlioServer", "trustNum")) << c.line;
        EXPECT_EQ(c.after, server.GetSetting()->trustNum) << c.line;
    }
}

TEST_F(Settings, SaveFolderReadAtEachCall)
{
    Write(std::string("[Pivora]\nudid=") + kId64 + "\n");
    NevraServer server;
    std::string desktop = SingletonNew<DirOperator>::GetInstance().GetDesktopPath();
    EXPECT_EQ(desktop, server.GetFileStorePath());
    Config::IniParser::GetInstance().SetKeyValue(Conf(), "Pivora", "fileStorePath", std::string("/srv/in"));
    EXPECT_EQ("/srv/in", server.GetFileStorePath());
    // The setting in memory stays empty, since the folder is looked up in the file instead.
    EXPECT_EQ("", server.GetSetting()->fileStorePath);
}

TEST_F(Settings, MissingFileKeepsDefaultsInMemoryOnly)
{
    // An earlier test must have left the file, since unlink fails on a missing one.
    ASSERT_EQ(0, unlink(Conf().c_str()));
    NevraServer::sIdentityRereads = 0;
    NevraServer server;
    NevraServer::sIdentityRereads = 5;
    EXPECT_EQ("Pivora", server.GetSetting()->devicename);
    EXPECT_EQ(64u, server.GetSetting()->udid.size());
    struct stat st {};
    EXPECT_NE(0, stat(Conf().c_str(), &st));
}

}  // namespace
