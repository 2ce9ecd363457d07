// Test peer of tavliod, installed at the assistant program's path.
//   serve DAEMON       starts the daemon as its child (as the assistant launcher's parent side
//                      leaves it), prints its pid, then on the line "wait" waits for it and
//                      prints its exit code; at the end of its input it leaves at once, which
//                      orphans the daemon.
//   serve-trapped DAEMON
//                      the same, with the daemon's every pidfd_open trapped by seccomp (SIGSYS
//                      from the kernel, as a fault of the daemon's own).
//   serve-aimed DAEMON the same as serve, with every recvmsg of the daemon handed to this peer
//                      first (seccomp's user notification), which lets it run; on the line "aim"
//                      the next one is held and its thread is sent SIGUSR1 there instead, and
//                      "aimed" is printed. The signal is taken inside that call, which returns
//                      EINTR: the daemon's bus loop reads nothing and goes on to its wait with
//                      the signal already handled, so that only the end's own descriptor can
//                      wake that wait.
//   call PID COMMAND   sends the command through the common library's bus client, accepting
//                      replies from PID only; prints the code, the error message and the result.
//   stop PID           tells the daemon PID to exit as the assistant program does when it quits;
//                      prints the outcome (0 once the daemon has left the bus).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils.h"

namespace {

// Every pidfd_open of this process and what it runs traps (SIGSYS with SYS_SECCOMP). The caller is
// root and may filter its child without no_new_privs.
bool TrapPidfdOpen()
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Every recvmsg of this process and what it runs waits for the listener's answer; the listener
// goes to the parent over the socket. The caller is root and may filter without no_new_privs.
bool HandRecvmsgToParent(int socket)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_recvmsg, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    const int listener =
        static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) {
        return false;
    }
    char byte = 0;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    const bool sent = ::sendmsg(socket, &message, 0) == 1;
    ::close(listener);
    return sent;
}

int ReceiveListener(int socket)
{
    char byte = 0;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int listener = -1;
    std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
    return listener;
}

// Lets the daemon's every recvmsg run, but the one aimed at: that thread gets the end signal
// while its call waits here, and the call is never let through.
class Aimer {
public:
    Aimer(pid_t daemon, int listener) : mDaemon(daemon), mListener(listener), mStop(::eventfd(0, EFD_CLOEXEC))
    {
        mThread = std::thread([this] { Run(); });
    }
    ~Aimer()
    {
        uint64_t one = 1;
        (void)::write(mStop, &one, sizeof(one));
        mThread.join();
        ::close(mStop);
        ::close(mListener);
    }
    Aimer(const Aimer&) = delete;
    Aimer& operator=(const Aimer&) = delete;

    // Returns once the signal has gone; false when the daemon ended first.
    bool Aim()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mArmed = true;
        mDone.wait(lock, [this] { return !mArmed || mEnded; });
        return !mArmed;
    }

private:
    void Run()
    {
        for (;;) {
            struct pollfd fds[2] = {{mListener, POLLIN, 0}, {mStop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                break;
            }
            struct seccomp_notif request {};
            if (::ioctl(mListener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mArmed) {
                    (void)::syscall(SYS_tgkill, mDaemon, static_cast<pid_t>(request.pid), SIGUSR1);
                    mArmed = false;
                    mDone.notify_all();
                    continue;
                }
            }
            struct seccomp_notif_resp response {};
            response.id = request.id;
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            // A call whose thread was interrupted meanwhile is gone: nothing to answer.
            (void)::ioctl(mListener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = true;
        mDone.notify_all();
    }

    pid_t mDaemon;
    int mListener;
    int mStop;
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mArmed = false;
    bool mEnded = false;
    std::thread mThread;
};

enum class How { PLAIN, TRAPPED, AIMED };

int Serve(const char* daemon, How how)
{
    int sockets[2] = {-1, -1};
    if (how == How::AIMED && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return 1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (how == How::TRAPPED && !TrapPidfdOpen()) {
            ::_exit(126);
        }
        if (how == How::AIMED && !HandRecvmsgToParent(sockets[1])) {
            ::_exit(126);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execl(daemon, "tavliod", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::unique_ptr<Aimer> aimer;
    if (how == How::AIMED) {
        ::close(sockets[1]);
        const int listener = pid > 0 ? ReceiveListener(sockets[0]) : -1;
        ::close(sockets[0]);
        if (listener >= 0) {
            aimer = std::make_unique<Aimer>(pid, listener);
        }
    }
    std::cout << pid << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "wait") {
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::cout << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << std::endl;
        } else if (line == "aim") {
            std::cout << (aimer && aimer->Aim() ? "aimed" : "not aimed") << std::endl;
        }
    }
    return 0;
}

int Call(int pid, const std::string& command)
{
    Nevra::Utils::SetDbusServerPid(pid);
    std::string result;
    std::string error;
    int rc = Nevra::Utils::ExecutePopenAndReturnByDbus(command, result, error);
    std::cout << rc << "\n" << error << "\n" << result;
    std::cout.flush();
    return 0;
}

int Stop(int pid)
{
    Nevra::Utils::SetDbusServerPid(pid);
    std::cout << Nevra::Utils::TellDaemonToEnd(20000000) << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        return Serve(argv[2], How::PLAIN);
    }
    if (argc == 3 && std::strcmp(argv[1], "serve-trapped") == 0) {
        return Serve(argv[2], How::TRAPPED);
    }
    if (argc == 3 && std::strcmp(argv[1], "serve-aimed") == 0) {
        return Serve(argv[2], How::AIMED);
    }
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        return Call(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) {
        return Stop(std::atoi(argv[2]));
    }
    std::cerr << "usage: serve DAEMON | serve-trapped DAEMON | serve-aimed DAEMON | call PID COMMAND | stop PID" << std::endl;
    return 2;
}
