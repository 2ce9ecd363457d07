#define LOG_TAG "TAVLIO"
#include "tavlstart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configure.h"
#include "diroperator.h"
#include "logger.h"
#include "startcheck.h"
#include "utils.h"

namespace {
// The daemon's end: the step it may be running, the take-down lines queued, its end teardown.
constexpr uint64_t DAEMON_END_WAIT_USEC = 20000000;
// Beside the single-instance socket in the per-user folder; the launcher knows the same name.
const char* const SUITE_LOCK_FILE = "TavlioServer.lock";
// The launcher's start lock, handed over across the exec with its descriptor named here.
const char* const START_LOCK_FILE = "TavlioStart.lock";
const char* const START_LOCK_ENV = "TAVLIO_START_LOCK_FD";
constexpr long LAST_DESCRIPTOR = 1 << 20;
} // namespace

bool CheckArgs(int argc, char** argv)
{
    if (argc != 2) {
        LOG_ERROR("param number error!");
        StartCheck::Tell("Tavlio", "expected one argument, the daemon's process id (tavlio-launcher starts "
                                   "the program)");
        return false;
    }
    if (std::strcmp(argv[0], "Tavlio") != 0) {
        LOG_ERROR("command analyze error!");
        StartCheck::Tell("Tavlio", std::string("must be started by the name \"Tavlio\", not \"") + argv[0] +
                                       "\" (tavlio-launcher starts it so)");
        return false;
    }
    int pid = 0;
    if (!StartCheck::ReadPid(argv[1], pid)) {
        LOG_ERROR("param analyze error!");
        StartCheck::Tell("Tavlio", std::string("\"") + argv[1] + "\" is not a process id (a whole number from 1 to " +
                                       std::to_string(StartCheck::MaxPid()) + ")");
        return false;
    }
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->SetDaemonPid(pid);
    }
    Nevra::Utils::SetDbusServerPid(pid);
    return true;
}

bool HoldSuiteLock()
{
    const std::string dir = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    if (dir.empty()) {
        return false;
    }
    // Never through a link; not inherited by what the program starts. Left open until the end.
    const std::string path = dir + SUITE_LOCK_FILE;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    while (::flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    return true;
}

void ReleaseStartLock()
{
    const char* named = std::getenv(START_LOCK_ENV);
    if (named == nullptr) {
        return;
    }
    const std::string text = named;
    // Not for what this program starts.
    ::unsetenv(START_LOCK_ENV);
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || fd <= STDERR_FILENO || fd > LAST_DESCRIPTOR) {
        LOG_WARN("%s names no descriptor: \"%s\"", START_LOCK_ENV, text.c_str());
        return;
    }
    // Only the start lock is let go: a number that names another descriptor leaves it alone.
    const std::string dir = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    struct stat held {};
    struct stat lockFile {};
    if (dir.empty() || ::fstat(static_cast<int>(fd), &held) != 0 ||
        ::lstat((dir + START_LOCK_FILE).c_str(), &lockFile) != 0 || !S_ISREG(lockFile.st_mode) ||
        held.st_dev != lockFile.st_dev || held.st_ino != lockFile.st_ino) {
        LOG_WARN("descriptor %ld is not the start lock: left alone", fd);
        return;
    }
    ::close(static_cast<int>(fd));
}

void StopTavlid()
{
    // The daemon checks who sent the command before it obeys, and ends without a reply: the
    // connection stays until the daemon has left the bus, or for as long as a new daemon would
    // wait for its name. The program ends either way.
    (void)Nevra::Utils::TellDaemonToEnd(DAEMON_END_WAIT_USEC);
}
