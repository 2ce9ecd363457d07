// Signals the hotspot's hostapd for the network script, which may hold CAP_KILL: the signal
// reaches the very process the script checked, however its pid comes round meanwhile. The pidfd
// is opened first, and only then is the process's start (field 22 of /proc/PID/stat) compared
// with the one the script read before its checks: a process that took the pid since has
// another start, and one that ends after the pidfd is open can no longer be reached through it.
// The waits for the end poll the pidfd, bounded in time.
//
//   tavlio_signal stop PID START   SIGTERM; SIGKILL when it has not ended within 3 s; then up
//                                  to 3 s more for its end
//   tavlio_signal hup PID START    SIGHUP
//
// Exit status: 0 done (stop: it has ended), 1 it still runs after the waits, 2 not that process
// (none by that pid, another start, or the signal refused), 3 a wrong line. Nothing is printed.
// Linked statically and without the sanitizers: it runs with the caller's environment.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { DONE = 0, STILL_RUNS = 1, NOT_THAT_PROCESS = 2, WRONG_LINE = 3 };
enum { STAGE_MS = 3000 };

// Decimal digits only, at most `max` of them (no sign, no blank), as the script hands them over.
static int IsNumber(const char* word, size_t max)
{
    size_t length = strlen(word);
    if (length == 0 || length > max)
        return 0;
    for (size_t i = 0; i < length; ++i)
        if (word[i] < '0' || word[i] > '9')
            return 0;
    return 1;
}

// Whether the process with this pid started at `start` clock ticks after boot. The field is
// compared as text, without leading zeros on either side.
static int StartedAt(const char* pid, const char* start)
{
    char path[64];
    char stat[1024];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0)
        return 0;
    stat[got] = '\0';
    // The name may hold blanks and parentheses: the fields follow its last ')'.
    char* field = strrchr(stat, ')');
    if (field == NULL)
        return 0;
    ++field;
    // After the name: state is field 3, the start field 22.
    for (int number = 3; number <= 22; ++number) {
        while (*field == ' ')
            ++field;
        if (*field == '\0')
            return 0;
        if (number == 22)
            break;
        field += strcspn(field, " ");
    }
    size_t length = strcspn(field, " \n");
    while (length > 1 && *field == '0') {
        ++field;
        --length;
    }
    while (start[0] == '0' && start[1] != '\0')
        ++start;
    return length == strlen(start) && strncmp(field, start, length) == 0;
}

// Waits up to `ms` for the process behind the pidfd to end; true once it has.
static int EndsWithin(int pidfd, int ms)
{
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (long)(deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
        if (left < 0)
            left = 0;
        struct pollfd wait = {.fd = pidfd, .events = POLLIN};
        int ready = poll(&wait, 1, (int)left);
        if (ready > 0)
            return 1;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

static int Send(int pidfd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidfd, signal, NULL, 0) == 0;
}

int main(int argc, char** argv)
{
    if (argc != 4 || (strcmp(argv[1], "stop") != 0 && strcmp(argv[1], "hup") != 0) || !IsNumber(argv[2], 7) ||
        !IsNumber(argv[3], 20) || argv[2][0] == '0')
        return WRONG_LINE;
    const char* pid = argv[2];
    int pidfd = (int)syscall(SYS_pidfd_open, (pid_t)atoi(pid), 0);
    if (pidfd < 0)
        return NOT_THAT_PROCESS;
    if (!StartedAt(pid, argv[3]))
        return NOT_THAT_PROCESS;
    if (strcmp(argv[1], "hup") == 0)
        return Send(pidfd, SIGHUP) ? DONE : NOT_THAT_PROCESS;
    if (!Send(pidfd, SIGTERM))
        return NOT_THAT_PROCESS;
    if (EndsWithin(pidfd, STAGE_MS))
        return DONE;
    // It may end between the wait and this signal: then the signal is refused, and it is done.
    if (!Send(pidfd, SIGKILL) && errno == ESRCH)
        return DONE;
    return EndsWithin(pidfd, STAGE_MS) ? DONE : STILL_RUNS;
}
