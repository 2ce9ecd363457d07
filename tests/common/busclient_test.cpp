#include <csignal>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutils.h"
#include "utils.h"

extern char** environ;

namespace {

using Nevra::Utils;

// Each test gets a fresh stand-in daemon on the private system bus of this test run.
class BusClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs the private system bus of the test wrapper";
        }
        mService = Spawn(::getuid(), "");
        ASSERT_GT(mService, 0);
    }

    // Starts the stand-in as the given user; it records what it hears in record, when given.
    // Its process id once it owns the name, or 0.
    static pid_t Spawn(uid_t uid, const std::string& record)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            return 0;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            if (uid != ::getuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            char* argv[] = {const_cast<char*>(BUS_SERVICE), const_cast<char*>(record.c_str()), nullptr};
            if (record.empty()) {
                argv[1] = nullptr;
            }
            ::execve(BUS_SERVICE, argv, environ);
            ::_exit(127);
        }
        ::close(fds[1]);
        char ready[6] = {0};
        ssize_t got = 0;
        while (pid > 0 && got < 6) {
            ssize_t n = ::read(fds[0], ready + got, sizeof(ready) - static_cast<size_t>(got));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        ::close(fds[0]);
        if (pid > 0 && std::string(ready, static_cast<size_t>(got)) != "ready\n") {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return 0;
        }
        return pid;
    }

    void TearDown() override { StopService(); }

    void StopService()
    {
        if (mService > 0) {
            ::kill(mService, SIGTERM);
            ::waitpid(mService, nullptr, 0);
            mService = 0;
        }
    }

    pid_t mService = 0;
    std::string result;
    std::string error;
};

TEST_F(BusClient, RepliesOfTheRecordedDaemon)
{
    Utils::SetDbusServerPid(mService);
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network --randomPort 4000", "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network --randomPort 4000"},
        {"auth", "auth failed"}, // a refusal is still an answer: the caller reads the text
        {"", ""},
    };
    for (const auto& c : cases) {
        result = "stale";
        error = "stale";
        EXPECT_GE(Utils::ExecutePopenAndReturnByDbus(c.command, result, error), 0) << c.command;
        EXPECT_EQ(result, c.reply);
        EXPECT_EQ(error, "");
    }
}

TEST_F(BusClient, ReplyFromAnotherProcessIsRefused)
{
    for (int expected : {0, static_cast<int>(::getpid()), static_cast<int>(mService) + 1}) {
        Utils::SetDbusServerPid(expected);
        result = "stale";
        error = "stale";
        EXPECT_LT(Utils::ExecutePopenAndReturnByDbus("secret output", result, error), 0) << expected;
        EXPECT_EQ(result, "") << expected;
        EXPECT_EQ(error, "") << expected;
    }
}

// The daemon's name taken by someone else: the command line (it may carry the hotspot's
// passphrase) is never sent, and the call fails as a bus failure.
TEST_F(BusClient, NameTakenByAnotherProcessHearsNothing)
{
    const uid_t nobody = 65534;
    struct Case {
        const char* what;
        uid_t uid;
        bool toldOfIt;  // the client was told the impostor's process id
    };
    const Case cases[] = {
        {"another user, not the recorded process", nobody, false},
        {"another user, even as the recorded process", nobody, true},
        {"our own user, not the recorded process", ::getuid(), false},
    };
    // Another user must be able to run the stand-in service from this build tree.
    const bool othersCanRun = NevraTest::OthersCanRun(BUS_SERVICE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.uid != ::getuid() && (::getuid() != 0 || !othersCanRun)) {
            continue;  // only root can play another user
        }
        StopService();
        char dir[] = "/tmp/nevra-impostor.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        ASSERT_EQ(::chmod(dir, 0777), 0);
        const std::string record = std::string(dir) + "/heard";
        pid_t impostor = Spawn(c.uid, record);
        ASSERT_GT(impostor, 0);
        pid_t daemon = impostor + 100000;  // a daemon that has ended, or not yet started
        Utils::SetDbusServerPid(c.toldOfIt ? impostor : daemon);
        result = "stale";
        error = "stale";
        EXPECT_LT(Utils::ExecutePopenAndReturnByDbus("/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network "
                                                     "--hostapd wlan0 secretpass",
                                                     result, error),
                  0);
        EXPECT_EQ(result, "");
        std::ifstream in(record);
        std::stringstream heard;
        heard << in.rdbuf();
        EXPECT_EQ(heard.str(), "");
        ::kill(impostor, SIGTERM);
        ::waitpid(impostor, nullptr, 0);
        ::unlink(record.c_str());
        ::rmdir(dir);
    }
    // The recorded daemon itself, as our own user, is still served.
    mService = Spawn(::getuid(), "");
    ASSERT_GT(mService, 0);
    Utils::SetDbusServerPid(mService);
    EXPECT_GE(Utils::ExecutePopenAndReturnByDbus("again", result, error), 0);
    EXPECT_EQ(result, "again");
    if (::getuid() == 0 && !othersCanRun) {
        GTEST_SKIP() << "another user's name: another user cannot run the stand-in service in this build tree";
    }
}

TEST_F(BusClient, LateReplyTimesOut)
{
    Utils::SetDbusServerPid(mService);
    EXPECT_LT(Utils::ExecutePopenAndReturnByDbus("sleep:7", result, error), 0);
    EXPECT_EQ(result, "");
    EXPECT_EQ(error, "Connection timed out");
    // The daemon itself is still there for the next call.
    EXPECT_GE(Utils::ExecutePopenAndReturnByDbus("again", result, error), 0);
    EXPECT_EQ(result, "again");
}

// A time-out message, in English or as the bus library words it under a Chinese locale, reaches
// the caller as "Connection timed out"; any other message is passed on as the bus gave it.
TEST_F(BusClient, ErrorMessagesOfFailedCalls)
{
    Utils::SetDbusServerPid(mService);
    struct Case {
        const char* message;
        const char* reported;
    };
    const Case cases[] = {
        {"Connection timed out", "Connection timed out"},
        {"\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xb6\x85\xe6\x97\xb6", "Connection timed out"}, // the Chinese form
        {"\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xb6\x85\xe6\x97\xb6!", "\xe8\xbf\x9e\xe6\x8e\xa5\xe8\xb6\x85\xe6\x97\xb6!"},
        {"Connection timed out later", "Connection timed out later"},
        {"Access denied", "Access denied"},
    };
    for (const auto& c : cases) {
        result = "stale";
        error = "stale";
        EXPECT_LT(Utils::ExecutePopenAndReturnByDbus(std::string("error:") + c.message, result, error), 0) << c.message;
        EXPECT_EQ(result, "") << c.message;
        EXPECT_EQ(error, c.reported);
    }
}

TEST_F(BusClient, ExitCommandAndMissingDaemonFail)
{
    Utils::SetDbusServerPid(mService);
    EXPECT_LT(Utils::ExecutePopenAndReturnByDbus("tavliod --exit", result, error), 0);
    EXPECT_EQ(result, "");
    int status = 0;
    ASSERT_EQ(::waitpid(mService, &status, 0), mService);
    mService = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_LT(Utils::ExecutePopenAndReturnByDbus("anyone there", result, error), 0);
    EXPECT_EQ(result, "");
    EXPECT_NE(error, ""); // the bus says why
}

} // namespace
