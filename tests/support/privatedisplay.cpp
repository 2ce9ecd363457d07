#include "privatedisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/Xlib.h>

#include "childprocess.h"
#include "testutils.h"

namespace NevraTest {

pid_t SpawnTied(const std::vector<std::string>& argv, int displayFd)
{
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (displayFd >= 0) {
            ::dup2(displayFd, 3);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

namespace {

// Whether an X server answers at the unix socket path (abstract when it starts with '@').
bool Answers(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + path.size();
    if (path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return answers;
}

}  // namespace

namespace {

std::string LockPath(int number)
{
    return "/tmp/.nevra-display-" + std::to_string(number) + ".lock";
}

// Whether the open lock file is still the one of its name: a holder removes the file before it
// lets go, and a file locked after that removal reserves nothing.
bool StillNamed(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

int ReserveDisplay(int& lockFd)
{
    lockFd = -1;
    for (int number = FIRST_TEST_DISPLAY; number < FIRST_TEST_DISPLAY + 1000; ++number) {
        const std::string lock = LockPath(number);
        // Opened read-only: another user's file in /tmp may be locked but not created anew.
        int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        }
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillNamed(fd, lock)) {
            ::close(fd);
            continue;
        }
        // A server that is not ours (a desktop's, one started by hand) shows itself by X's own
        // lock file or a socket that answers.
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        struct stat st {};
        if (::stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &st) == 0 || Answers(socket) ||
            Answers("@" + socket)) {
            ReleaseDisplay(number, fd);
            continue;
        }
        lockFd = fd;
        return number;
    }
    return -1;
}

void ReleaseDisplay(int number, int& lockFd)
{
    if (lockFd < 0) {
        return;
    }
    // Removed while still locked: whoever opened it meanwhile finds it gone once it gets the lock.
    ::unlink(LockPath(number).c_str());
    ::close(lockFd);
    lockFd = -1;
}

PrivateDisplay::PrivateDisplay(int width, int height)
{
    mNumber = ReserveDisplay(mLock);
    if (mNumber < 0) {
        return;
    }
    const int reserved = mNumber;
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    // Without -noreset the server resets each time its last client leaves, and a client that
    // connects meanwhile (the window manager, while a probe of the display ends) is turned away.
    mServer = SpawnTied({"Xvfb", ":" + std::to_string(reserved), "-displayfd", "3", "-noreset", "-screen", "0",
                         std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                        fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        return;
    }
    mName = ":" + number;
    ::setenv("DISPLAY", mName.c_str(), 1);
    mWindowManager = SpawnTied({"openbox"});
    // The first window maps once the window manager has taken the screen: it then names its
    // check window on the root window. Each look is bounded, so a server that does not answer
    // cannot hold the suite here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(10000));
    while (RunCommand("timeout 5 xprop -display " + mName + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
               .find("window id #") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::usleep(20000);
    }
}

bool PrivateDisplay::StartCompositor()
{
    Display* display = Ok() ? XOpenDisplay(mName.c_str()) : nullptr;
    if (display == nullptr) {
        return false;
    }
    mCompositor = SpawnTied({"xcompmgr"});
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    bool owned = false;
    // Bounded only for a compositor that never comes up; a loaded machine needs a while.
    for (int i = 0; i < Scaled(600) && !owned && ::waitpid(mCompositor, nullptr, WNOHANG) == 0; ++i) {
        owned = XGetSelectionOwner(display, selection) != None;
        if (!owned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    XCloseDisplay(display);
    return owned;
}

void PrivateDisplay::StopCompositor()
{
    if (mCompositor <= 0) {
        return;
    }
    ::kill(mCompositor, SIGTERM);
    WaitForExit(mCompositor);
    mCompositor = -1;
    // The server lets the selection go once it has seen the compositor's connection close.
    Display* display = XOpenDisplay(mName.c_str());
    if (display == nullptr) {
        return;
    }
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    for (int i = 0; i < Scaled(600) && XGetSelectionOwner(display, selection) != None; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
}

PrivateDisplay::~PrivateDisplay()
{
    for (pid_t pid : {mCompositor, mWindowManager, mServer}) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            WaitForExit(pid);
        }
    }
    ReleaseDisplay(mNumber, mLock);
}

} // namespace NevraTest
