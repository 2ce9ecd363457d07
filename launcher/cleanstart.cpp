#include "cleanstart.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr unsigned FIRST_INHERITED_FD = 3;

// Where close_range is missing (a kernel before 5.9) or refused (a seccomp profile older than the
// call), the descriptors that /proc lists are closed one by one. They are noted first and closed
// after the listing is done, so that the listing's own descriptor is not pulled from under it.
int CloseListedDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return errno;
    }
    const int own = ::dirfd(dir);
    int listed[256];
    size_t count = 0;
    bool more = false;
    int readError = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            readError = errno;
            break;
        }
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < static_cast<long>(FIRST_INHERITED_FD) || fd == own) {
            continue;
        }
        if (count == sizeof(listed) / sizeof(listed[0])) {
            more = true;
            break;
        }
        listed[count++] = static_cast<int>(fd);
    }
    ::closedir(dir);
    if (readError != 0) {
        return readError;
    }
    for (size_t i = 0; i < count; ++i) {
        (void)::close(listed[i]);
    }
    // More than one listing holds: list again what is left.
    return more ? CloseListedDescriptors() : 0;
}

int CloseInherited()
{
    if (::syscall(SYS_close_range, FIRST_INHERITED_FD, ~0U, 0U) == 0) {
        return 0;
    }
    if (errno != ENOSYS && errno != EPERM) {
        return errno;
    }
    return CloseListedDescriptors();
}

} // namespace

int CleanStart()
{
    const struct rlimit noCore = {0, 0};
    if (::chdir("/") != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        return errno;
    }
    int error = CloseInherited();
    if (error != 0) {
        return error;
    }
    ::umask(077);
    return 0;
}
