#include "cleanstart.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int CleanStart()
{
    const struct rlimit noCore = {0, 0};
    if (::chdir("/") != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
        ::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        return errno;
    }
    ::umask(077);
    return 0;
}
