// Test peer of tavliod, installed at the assistant program's path.
//   serve DAEMON       starts the daemon as its child (as the assistant launcher's parent side
//                      leaves it), prints its pid, then on the line "wait" waits for it and
//                      prints its exit code; at the end of its input it leaves at once, which
//                      orphans the daemon.
//   serve-trapped DAEMON
//                      the same, with the daemon's every pidfd_open trapped by seccomp (SIGSYS
//                      from the kernel, as a fault of the daemon's own).
//   call PID COMMAND   sends the command through the common library's bus client, accepting
//                      replies from PID only; prints the code, the error message and the result.
//   stop PID           tells the daemon PID to exit as the assistant program does when it quits;
//                      prints the outcome (0 once the daemon has left the bus).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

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

int Serve(const char* daemon, bool trapped)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (trapped && !TrapPidfdOpen()) {
            ::_exit(126);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execl(daemon, "tavliod", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::cout << pid << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "wait") {
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::cout << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << std::endl;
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
        return Serve(argv[2], false);
    }
    if (argc == 3 && std::strcmp(argv[1], "serve-trapped") == 0) {
        return Serve(argv[2], true);
    }
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        return Call(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) {
        return Stop(std::atoi(argv[2]));
    }
    std::cerr << "usage: serve DAEMON | serve-trapped DAEMON | call PID COMMAND | stop PID" << std::endl;
    return 2;
}
