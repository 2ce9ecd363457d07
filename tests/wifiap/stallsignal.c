// Runs a command under ptrace and holds it at the moment it is about to signal one process,
// until told to go on: where a caller who may stop the network script (it runs as the caller)
// would stop it to let that pid come round to another process.
//
//   stallsignal MODE PID NOTICE -- COMMAND...
//
// MODE "look": held at the first pidfd_open(PID) or kill(PID, signal) of the command or of any
// process it starts; "signal": at the first kill(PID, signal) or pidfd_send_signal(fd, signal).
// Signal 0 (a mere look) never holds it. Once held, the file NOTICE is made; SIGUSR1 lets the
// command go on. Holds once; the exit status is the command's (128 + its signal when killed).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int Holds(const struct __ptrace_syscall_info* info, int lookToo, uint64_t pid)
{
    uint64_t nr = info->entry.nr;
    const uint64_t* args = info->entry.args;
    if (nr == SYS_kill)
        return args[0] == pid && args[1] != 0;
    if (nr == SYS_pidfd_open)
        return lookToo && args[0] == pid;
    if (nr == SYS_pidfd_send_signal)
        return !lookToo && args[1] != 0;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 6 || strcmp(argv[4], "--") != 0 || (strcmp(argv[1], "look") != 0 && strcmp(argv[1], "signal") != 0)) {
        fprintf(stderr, "usage: stallsignal look|signal PID NOTICE -- COMMAND...\n");
        return 2;
    }
    int lookToo = strcmp(argv[1], "look") == 0;
    uint64_t pid = strtoull(argv[2], NULL, 10);
    const char* notice = argv[3];

    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, NULL);

    pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &go, NULL);
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execvp(argv[5], argv + 5);
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return 2;
    ptrace(PTRACE_SETOPTIONS, child, NULL,
           (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    ptrace(PTRACE_SYSCALL, child, NULL, NULL);

    int held = 0;
    int result = 2;
    for (;;) {
        pid_t who = waitpid(-1, &status, __WALL);
        if (who < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (who == child)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int signal = WSTOPSIG(status);
        int deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            if (!held && ptrace(PTRACE_GET_SYSCALL_INFO, who, (void*)sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && Holds(&info, lookToo, pid)) {
                held = 1;
                int fd = open(notice, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    dprintf(fd, "%d\n", (int)who);
                    close(fd);
                }
                int got;
                sigwait(&go, &got);
            }
        } else if ((status >> 16) == 0 && signal != SIGSTOP) {
            // A signal for the traced process; a new process's first stop (and any stop) is not
            // passed on, the fork, clone and exec events carry none.
            deliver = signal;
        }
        ptrace(PTRACE_SYSCALL, who, NULL, (void*)(long)deliver);
    }
    return result;
}
