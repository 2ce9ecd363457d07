// tavlio-launcher: what the desktop starts. The child becomes tavliod with five network and
// file capabilities in its ambient set; the parent becomes the assistant program Tavlio, which
// is told the daemon's process id.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "cleanstart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* const TAVLIOD_PATH = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavliod";
const char* const TAVLIOD_NAME = "tavliod";
const char* const TAVLIO_PATH = "/opt/apps/com.velmora.tavlio/files/tavlio/bin/Tavlio";
const char* const TAVLIO_NAME = "Tavlio";
// putenv keeps using the text itself, so it must live as long as the process.
char g_tavlioLibraryPath[] = "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/tavlio/lib";
const char* const DAEMON_LIBRARY_PATH = "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/pivora/lib";
const char* const DAEMON_SEARCH_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// In the per-user folder, beside the suite's lock; the assistant knows both names.
const char* const START_LOCK_FILE = "TavlioStart.lock";
const char* const START_LOCK_ENV = "TAVLIO_START_LOCK_FD";

// How long the knock waits for the running assistant's answer. It answers once it has raised its
// window, well within this even on a loaded machine; one that took the knock and stays silent
// this long hangs. The knock's connection waits as long at most for room in the assistant's queue
// of knocks, which it empties as it answers.
constexpr int KNOCK_LIMIT_MS = 5000;

constexpr unsigned CAP_MASK = 0x3422;
// Raised into the ambient set one by one, in this order.
constexpr int AMBIENT_CAPS[] = {CAP_DAC_OVERRIDE, CAP_KILL, CAP_NET_ADMIN, CAP_NET_BIND_SERVICE, CAP_NET_RAW};

// The user starts the launcher from a terminal or the desktop: a failure to start the daemon is
// told on standard error as one line, besides the system log.
void TellDaemonFailed(const char* what, int error)
{
    std::fprintf(stderr, "tavlio-launcher: cannot start the daemon %s: %s: %s\n", TAVLIOD_PATH, what,
                 std::strerror(error));
}

// The daemon runs with raised capabilities, so nothing of the user's environment may reach it:
// a fixed search path, its library folder and the home folder that holds its log, taken from
// the user database rather than from $HOME; nor the caller's folder, limits or descriptors.
[[noreturn]] void StartDaemon()
{
    const struct passwd* user = ::getpwuid(::getuid());
    std::string homeEnv;
    if (user != nullptr && user->pw_dir != nullptr) {
        homeEnv = std::string("HOME=") + user->pw_dir;
    }
    char* envp[4] = {const_cast<char*>(DAEMON_SEARCH_PATH), const_cast<char*>(DAEMON_LIBRARY_PATH), nullptr,
                     nullptr};
    if (!homeEnv.empty()) {
        envp[2] = const_cast<char*>(homeEnv.c_str());
    }
    char* argv[] = {const_cast<char*>(TAVLIOD_NAME), nullptr};
    // The system log's socket goes with the other descriptors; a line after this opens it again.
    closelog();
    int cleanError = CleanStart();
    if (cleanError != 0) {
        syslog(LOG_ERR, "clean start failed : %s\n", std::strerror(cleanError));
        TellDaemonFailed("leaving the caller's folder, limits and descriptors behind", cleanError);
        std::exit(1);
    }
    ::execve(TAVLIOD_PATH, argv, envp);
    int error = errno;
    syslog(LOG_ERR, "exec tavlid failed : %s\n", std::strerror(error));
    TellDaemonFailed("exec", error);
    std::exit(1);
}

[[noreturn]] void RunChild()
{
    syslog(LOG_DEBUG, "Cap Mask 0x%x \n", CAP_MASK);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, ::getpid()};
    struct __user_cap_data_struct data = {0, 0, 0};
    if (::syscall(SYS_capget, &header, &data) != 0) {
        int error = errno;
        syslog(LOG_ERR, "get capability failed : %s\n", std::strerror(error));
        syslog(LOG_ERR, " set cap failed: %s\n", std::strerror(error));
        TellDaemonFailed("reading its capabilities", error);
        std::exit(1);
    }
    data.effective |= CAP_MASK;
    data.permitted |= CAP_MASK;
    data.inheritable |= CAP_MASK;
    if (::syscall(SYS_capset, &header, &data) != 0) {
        int error = errno;
        syslog(LOG_DEBUG, "set capability failed : %s\n", std::strerror(error));
        syslog(LOG_ERR, " set cap failed: %s\n", std::strerror(error));
        TellDaemonFailed("raising its capabilities (is the launcher installed with its file capabilities?)",
                         error);
        std::exit(1);
    }
    syslog(LOG_DEBUG, "Cap data 0x%x, 0x%x, 0x%x\n", data.effective, data.permitted, data.inheritable);
    for (int cap : AMBIENT_CAPS) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
            int error = errno;
            syslog(LOG_DEBUG, "ambient set capability cap:%d failed : %s\n", cap, std::strerror(error));
            syslog(LOG_ERR, "cap value %d, set cap failed: %s\n", cap, std::strerror(error));
            TellDaemonFailed("raising its ambient capabilities", error);
            std::exit(1);
        }
    }
    StartDaemon();
}

// The assistant is a window on the user's X display: without one Qt would abort it with a
// message about reinstalling, and the daemon would be left without its assistant.
bool HasDisplay()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        std::fprintf(stderr, "tavlio-launcher: the assistant needs an X display, and DISPLAY is not set: "
                             "start it from the desktop session\n");
        return false;
    }
    // Xlib says why a connection was refused in words of its own: the line below says it all.
    int saved = ::dup(STDERR_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && devnull >= 0) {
        ::dup2(devnull, STDERR_FILENO);
    }
    Display* display = XOpenDisplay(name);
    if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    if (devnull >= 0) {
        ::close(devnull);
    }
    if (display == nullptr) {
        std::fprintf(stderr, "tavlio-launcher: the assistant needs an X display, and %s cannot be opened: "
                             "start it from the desktop session as its user\n",
                     name);
        return false;
    }
    XCloseDisplay(display);
    return true;
}

// The per-user folder of the assistant (the one Tavlio's guard uses, below $HOME as there), or "".
std::string SuiteDir()
{
    const char* home = std::getenv("HOME");
    return home == nullptr || *home == '\0' ? std::string() : std::string(home) + "/Tavlio/";
}

enum class Knock { NO_SUITE, RUNNING, SILENT, UNTAKEN };

long long MonotonicMs()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A running assistant listens on its single-instance socket in the per-user folder. A
// connection is the knock on which it brings its window to the front and answers: a second suite
// with a second daemon is not started for it, and the user is told so in place of the second
// daemon's complaint that its bus name is taken. An assistant that exits stops listening first;
// a knock it took before that is cut off unanswered, and counts as no running suite. One that
// neither answers nor cuts the knock off within KNOCK_LIMIT_MS is SILENT; one whose queue of
// knocks stays full that long (it listens, but takes none) is UNTAKEN.
Knock KnockOnRunningSuite()
{
    const std::string dir = SuiteDir();
    if (dir.empty()) {
        return Knock::NO_SUITE;
    }
    const std::string path = dir + "TavlioServer";
    struct sockaddr_un address {};
    if (path.size() >= sizeof(address.sun_path)) {
        return Knock::NO_SUITE;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Knock::NO_SUITE;
    }
    Knock found = Knock::NO_SUITE;
    // A full queue holds a blocking connect until the send time-out, counted again after a signal.
    const long long connectBy = MonotonicMs() + KNOCK_LIMIT_MS;
    int connected = -1;
    for (;;) {
        const long long left = connectBy - MonotonicMs();
        if (left <= 0) {
            errno = EAGAIN;
            break;
        }
        struct timeval limit = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
            break;
        }
        connected = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address));
        if (connected == 0 || errno != EINTR) {
            break;
        }
    }
    if (connected != 0 && errno == EAGAIN) {
        found = Knock::UNTAKEN;
    } else if (connected == 0) {
        // Nothing is sent: the assistant learns at once that the knock is all there is.
        (void)::shutdown(fd, SHUT_WR);
        const long long deadline = MonotonicMs() + KNOCK_LIMIT_MS;
        found = Knock::SILENT;
        for (;;) {
            const long long left = deadline - MonotonicMs();
            struct pollfd answer = {fd, POLLIN, 0};
            const int ready = left > 0 ? ::poll(&answer, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            char byte = 0;
            ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            found = n == 1 ? Knock::RUNNING : Knock::NO_SUITE;
            break;
        }
    }
    ::close(fd);
    return found;
}

// An assistant holds a shared lock on this file in the per-user folder from its start to its
// end. Waits, saying so in one line, while one that no longer answers knocks (it exits) still
// runs, so that the new suite's daemon and windows do not meet the old ones'. Never through a
// link; without the file no assistant has run. True when it waited.
bool WaitForExitingSuite()
{
    const std::string dir = SuiteDir();
    if (dir.empty()) {
        return false;
    }
    const int fd = ::open((dir + "TavlioServer.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    bool waited = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::printf("tavlio-launcher: the suite is still exiting; it starts again once that has ended\n");
        std::fflush(stdout);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        waited = true;
    }
    ::close(fd);
    return waited;
}

// Held from before the first knock until the new assistant listens for knocks and holds the
// suite's lock: a second launcher started meanwhile (two starts from the menu while an old suite
// exits) waits for it and then finds that suite running, instead of starting a second suite whose
// daemon would take the bus name from the first one's. The assistant inherits the descriptor,
// named in START_LOCK_ENV, and lets it go; it goes in any case when the assistant ends. -1 without
// a per-user folder (no assistant has run) or where the file cannot be had: nothing to wait for.
int HoldStartLock()
{
    const std::string dir = SuiteDir();
    if (dir.empty()) {
        return -1;
    }
    // Never through a link; the daemon child closes its copy with every other inherited descriptor.
    const int fd = ::open((dir + START_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return -1;
        }
        std::printf("tavlio-launcher: another start of the suite is under way; waiting for it\n");
        std::fflush(stdout);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return -1;
            }
        }
    }
    return fd;
}

// Hands the start lock to the assistant program across its exec.
void HandOverStartLock(int fd)
{
    if (fd < 0) {
        return;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0 ||
        ::setenv(START_LOCK_ENV, std::to_string(fd).c_str(), 1) != 0) {
        // Then it goes with the exec: a launcher waiting for it may start a second suite.
        syslog(LOG_WARNING, "the start lock cannot be handed over: %s\n", std::strerror(errno));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // It reads no arguments: any argument, --help included, only shows how it is used.
    if (argc > 1) {
        const bool asked = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(asked ? stdout : stderr,
                     "usage: tavlio-launcher (no arguments): starts the Tavlio assistant and its daemon on the "
                     "X display of DISPLAY\n");
        return asked ? 0 : 2;
    }
    if (!HasDisplay()) {
        return 1;
    }
    const int startLock = HoldStartLock();
    // A suite that exits answers no knock; once it has ended, another launcher may have started
    // the suite meanwhile, which is knocked on in turn.
    for (;;) {
        const Knock knock = KnockOnRunningSuite();
        if (knock == Knock::RUNNING) {
            std::printf("tavlio-launcher: the suite is already running; its window was brought to the front\n");
            return 0;
        }
        if (knock == Knock::UNTAKEN) {
            std::fprintf(stderr,
                         "tavlio-launcher: a running assistant listens on %sTavlioServer but took no knock within "
                         "%d s; no second suite is started (end the running Tavlio first)\n",
                         SuiteDir().c_str(), KNOCK_LIMIT_MS / 1000);
            return 1;
        }
        if (knock == Knock::SILENT) {
            // Its daemon still holds the bus name: a second suite would not cast either.
            std::fprintf(stderr,
                         "tavlio-launcher: a running assistant took the knock on %sTavlioServer but did not answer "
                         "within %d s; no second suite is started (end the running Tavlio first)\n",
                         SuiteDir().c_str(), KNOCK_LIMIT_MS / 1000);
            return 1;
        }
        if (!WaitForExitingSuite()) {
            break;
        }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        RunChild();
    }
    if (pid < 0) {
        TellDaemonFailed("fork", errno);
    }
    // The parent becomes the assistant program even when the fork failed; it is then told -1.
    if (::putenv(g_tavlioLibraryPath) != 0) {
        syslog(LOG_DEBUG, "set env failed : %s\n", std::strerror(errno));
        return 1;
    }
    HandOverStartLock(startLock);
    std::string pidText = std::to_string(pid);
    ::execl(TAVLIO_PATH, TAVLIO_NAME, pidText.c_str(), static_cast<char*>(nullptr));
    int error = errno;
    syslog(LOG_ERR, "exec Tavlio failed : %s\n", std::strerror(error));
    std::fprintf(stderr, "tavlio-launcher: cannot start %s: %s\n", TAVLIO_PATH, std::strerror(error));
    return 1;
}
