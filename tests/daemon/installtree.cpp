/*
 * Builds a throwaway install tree by mounting over /opt, and on request over /dev, then copying
 * programs in and setting their file capabilities. Enter has to succeed first: the other functions
 * write to plain absolute paths, which would otherwise be the host's own. Programs started
 * afterwards inherit the mount namespace and so see the same tree. Nothing here unmounts it; the
 * mounts go when the last process in the namespace ends.
 */
#include "installtree.h"

#include <sched.h>
#include <sys/mount.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "childprocess.h"
#include "testutils.h"

namespace NevraTest {

// The first call's outcome is kept, so a later suite in the same process gets the same answer and
// a failure is not retried. Each step of the chain runs only if those before it succeeded.
bool InstallTree::Enter(std::string& why)
{
    static bool entered = false;
    static std::string failure;
    if (entered) {
        why = failure;
        return failure.empty();
    }
    entered = true;
    if (::geteuid() != 0) {
        failure = "needs root for a private mount namespace, file capabilities and other users";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Without this the tmpfs below would show up in the host's /opt.
        failure = std::string("private propagation: ") + std::strerror(errno);
    } else if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
        failure = std::string("tmpfs on /opt: ") + std::strerror(errno);
    } else if (!MakeDir(std::string(ROOT) + "/pivora/bin") || !MakeDir(std::string(ROOT) + "/tavlio/bin")) {
        failure = "cannot create the install folders";
    }
    why = failure;
    return failure.empty();
}

bool InstallTree::MakeDir(const std::string& path, mode_t mode)
{
    // For "/opt/apps" the first search starts past the leading slash and gives "/opt"; the next
    // finds no slash, so the whole path is made and the loop ends.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // mkdir's mode is cut by the umask and does nothing for an existing folder, so chmod sets the
    // last folder's mode exactly.
    return ::chmod(path.c_str(), mode) == 0;
}

bool InstallTree::Install(const std::string& source, const std::string& target, mode_t mode)
{
    std::string folder = target.substr(0, target.rfind('/'));
    struct stat info;
    // MakeDir would reset an existing folder to 0755, undoing a wider mode set earlier.
    if (::stat(folder.c_str(), &info) != 0 && !MakeDir(folder)) {
        return false;
    }
    std::string content = ReadFile(source);
    ::unlink(target.c_str());
    // An empty source counts as a failure, and by then the old target is already gone.
    return !content.empty() && WriteFile(target, content, mode);
}

bool InstallTree::SetCaps(const std::string& path, const std::string& caps)
{
    Launch launch;
    launch.argv = caps.empty() ? std::vector<std::string>{"/usr/sbin/setcap", "-r", path}
                               : std::vector<std::string>{"/usr/sbin/setcap", caps, path};
    std::string output;
    int status = RunProgram(launch, &output);
    // Removing caps from a file that has none is not a failure.
    return status == 0 || caps.empty();
}

int InstallTree::CatchSystemLog(std::string& why)
{
    // The host's /dev stays reachable below the private /opt; the new /dev links to it.
    const std::string hostDev = std::string(ROOT) + "/.hostdev";
    // Must come before the tmpfs hides /dev; MS_REC brings along mounts below it, such as
    // /dev/pts.
    if (!MakeDir(hostDev) || ::mount("/dev", hostDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        why = std::string("cannot keep the host's /dev: ") + std::strerror(errno);
        return -1;
    }
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("tmpfs on /dev: ") + std::strerror(errno);
        return -1;
    }
    DIR* dir = ::opendir(hostDev.c_str());
    if (dir == nullptr) {
        why = "cannot list the host's /dev";
        return -1;
    }
    for (const struct dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // A link named "log" would make the bind below fail, as the name would be taken.
        if (name != "." && name != ".." && name != "log") {
            (void)::symlink((hostDev + "/" + name).c_str(), ("/dev/" + name).c_str());
        }
    }
    ::closedir(dir);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const char logPath[] = "/dev/log";
    static_assert(sizeof(logPath) <= sizeof(address.sun_path), "socket path too long");
    std::memcpy(address.sun_path, logPath, sizeof(logPath));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod("/dev/log", 0666) != 0) {
        why = std::string("system-log socket: ") + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace NevraTest
