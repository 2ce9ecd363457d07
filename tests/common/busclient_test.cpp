#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        char* argv[] = {const_cast<char*>(BUS_SERVICE), nullptr};
        ASSERT_EQ(::posix_spawn(&mService, BUS_SERVICE, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char ready[6] = {0};
        ssize_t got = 0;
        while (got < 6) {
            ssize_t n = ::read(fds[0], ready + got, sizeof(ready) - static_cast<size_t>(got));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        ::close(fds[0]);
        ASSERT_EQ(std::string(ready, 6), "ready\n");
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
