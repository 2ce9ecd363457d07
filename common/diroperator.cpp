// Finds, makes and removes folders, chiefly a tree below the folder HOME names. GetUserDir
// supplies the root, PerUserPath joins a tail to it, and the getters either walk down creating
// folders (GetCreatedDir) or only test for them (GetExistingDir). Path lookups report failure as
// an empty string, creation as a status code, and removal as a negative number. The walk and the
// removal go from open descriptor to open descriptor, while CreateDir and IsDirExist work on whole
// paths and follow links.
#define LOG_TAG "UTILS"
#include "diroperator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errorcode.h"
#include "logger.h"
#include "utils.h"

namespace Nevra {

using namespace ErrorCode;
using CommonStatus::ACTION_SUCCESS;

namespace {

// Owner only. The umask can clear bits of this mode but not add any, and a folder that already
// exists keeps the mode it has.
constexpr unsigned int PRIVATE_DIR_MODE = 0700;

// Callers must cope with empty components: GetCreatedDir skips them, and in the other two loops
// one adds just a slash.
std::vector<std::string> SplitPath(const std::string& path)
{
    return Utils::Split(path, "/");
}

// Empties the folder open at dirFd. Every step works relative to an open folder descriptor and
// refuses links, so a folder swapped for a link while we run is unlinked, never entered.
int RemoveContents(int dirFd, const std::string& shownPath)
{
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate;
    // dirFd stays the caller's and serves openat and unlinkat throughout the loop.
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        return -1;
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return -1;
    }
    int result = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Entering ".." would climb out of the folder and empty its parent; "." would recurse into
        // itself.
        if (name == "." || name == "..") {
            continue;
        }
        std::string child = shownPath + "/" + name;
        LOG_DEBUG("removing dir, file path is %s", child.c_str());
        // A link or a file makes this open fail and falls through to the plain unlink below. A
        // folder without read permission fails here too, and then the plain unlink fails as well,
        // which ends the run with -1.
        int childFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            // Contents go first because AT_REMOVEDIR, like rmdir, accepts only an empty folder.
            // Each level of depth keeps two descriptors open: childFd and the duplicate used for
            // its listing.
            int ret = RemoveContents(childFd, child);
            ::close(childFd);
            if (ret < 0) {
                LOG_ERROR("RemoveDir failed, %s", child.c_str());
                // The first failure stops the loop at every level above it; what was already
                // removed stays removed.
                result = ret;
                break;
            }
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
                LOG_ERROR("RemoveDir failed, %s", child.c_str());
                result = -1;
                break;
            }
            continue;
        }
        // Not a folder we may enter (a file, a link, anything else): remove the entry itself.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
            LOG_ERROR("unlink failed, %s", child.c_str());
            result = -1;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

} // namespace

// The folder tails begin with a slash because GetUserDir returns HOME as it stands and PerUserPath
// adds no separator: "/home/u" and "/Tavlio/log" give "/home/u/Tavlio/log".
DirOperator::DirOperator()
    : mConfDir("/Tavlio/Pivora/conf/"),
      mOthersDir("/Tavlio/Pivora/others/"),
      mRootDir("/Tavlio/"),
      mLogDir("/Tavlio/log"),
      mTempDir("/Tavlio/Pivora/temp/"),
      mDefaultConfFile("/opt/apps/com.velmora.tavlio/files/conf/tavlio.conf"),
      mNetworkScript("/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network")
{
}

// An unset HOME, an empty one and one that names no folder all give "", so callers need a single
// test.
std::string DirOperator::GetUserDir() const
{
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return "";
    }
    std::string dir = home;
    if (!IsDirExist(dir)) {
        LOG_ERROR("dir:%s not exist!", dir.c_str());
        return "";
    }
    return dir;
}

// Without a home folder the result must be "" and not sub alone, which would be an absolute path
// at the root of the file system.
std::string DirOperator::PerUserPath(const std::string& sub) const
{
    std::string user = GetUserDir();
    return user.empty() ? "" : user + sub;
}

// Walks from the home folder down to sub one folder at a time, relative to the folder above and
// never through a link, making what is missing (0700). Every folder on the way must be a real
// folder of this user. Returns the folder's path, or "" with the reason in why.
std::string DirOperator::GetCreatedDir(const std::string& sub, std::string* why)
{
    std::string refusal;
    std::string path = GetUserDir();
    // Opened without O_NOFOLLOW: the home folder itself may be a link, and the strict checks start
    // below it.
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        refusal = "no home folder";
    }
    for (const auto& component : SplitPath(sub)) {
        if (fd < 0) {
            break;
        }
        if (component.empty()) {
            continue;
        }
        path += "/" + component;
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means someone else made the entry after the first open. The second open
            // applies the same flags, so whatever now stands there is still checked.
            if (::mkdirat(fd, component.c_str(), PRIVATE_DIR_MODE) == 0 || errno == EEXIST) {
                next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        // Saved now because fstatat below can overwrite errno before the reason is composed.
        int error = errno;
        struct stat st {};
        if (next < 0) {
            // Links are looked for by fstatat, not by errno, since opening one with O_DIRECTORY
            // and O_NOFOLLOW can fail with ENOTDIR, just as a plain file does.
            if (::fstatat(fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                refusal = path + " is a symbolic link";
            } else if (error == ENOTDIR) {
                refusal = path + " is not a folder";
            } else {
                refusal = path + ": " + std::strerror(error);
            }
        } else if (::fstat(next, &st) != 0 || st.st_uid != ::geteuid()) {
            refusal = path + " belongs to another user";
            ::close(next);
            next = -1;
        }
        ::close(fd);
        // Only the current folder's descriptor is kept. After a refusal it becomes -1, which ends
        // the loop and leads to the error branch.
        fd = next;
    }
    if (fd < 0) {
        LOG_ERROR("dir:%s refused: %s", sub.c_str(), refusal.c_str());
        if (why != nullptr) {
            *why = refusal;
        }
        return "";
    }
    ::close(fd);
    // Built again from sub because path has lost any trailing slash: for "/Tavlio/" the walk ends
    // with ".../Tavlio", while callers get ".../Tavlio/".
    return PerUserPath(sub);
}

// An empty path means no home folder and is returned without the log line; a missing folder is
// logged and also gives "".
std::string DirOperator::GetExistingDir(const std::string& sub) const
{
    std::string path = PerUserPath(sub);
    if (path.empty() || IsDirExist(path)) {
        return path;
    }
    LOG_ERROR("dir:%s not exist!", path.c_str());
    return "";
}

std::string DirOperator::GetTavlioDir(std::string* why)
{
    return GetCreatedDir(mRootDir, why);
}

std::string DirOperator::GetTavlioLogDir(std::string* why)
{
    return GetCreatedDir(mLogDir, why);
}

std::string DirOperator::GetOthersDir() const
{
    return GetExistingDir(mOthersDir);
}

std::string DirOperator::GetConfDir() const
{
    return GetExistingDir(mConfDir);
}

// Does nothing when the folder is there; otherwise goes down from the home folder through
// CreateDir and stops at the first failure, leaving the folders made so far.
int DirOperator::CreateOthersDir() const
{
    std::string others = GetOthersDir();
    if (!others.empty()) {
        LOG_INFO("CreateOthersDir othersdir:%s already exist", others.c_str());
        return ACTION_SUCCESS;
    }
    std::string path = GetUserDir();
    if (path.empty()) {
        LOG_ERROR("CreateOthersDir userdir empty!");
        return DirOperStatus::CREATE_DIR_FAILED;
    }
    for (const auto& component : SplitPath(mOthersDir)) {
        path += component + "/";
        LOG_INFO("CreateOthersDir userdir:%s", path.c_str());
        int ret = CreateDir(path, PRIVATE_DIR_MODE);
        if (ret != ACTION_SUCCESS) {
            return ret;
        }
    }
    return ACTION_SUCCESS;
}

// Makes each prefix in turn, as "a/b" gives "a/" and then "a/b/". Existing folders pass, so
// repeating a call is harmless.
int DirOperator::CreateDirectories(const std::string& path)
{
    std::string current;
    for (const auto& component : SplitPath(path)) {
        current += component + "/";
        int ret = CreateDir(current, PRIVATE_DIR_MODE);
        if (ret != ACTION_SUCCESS) {
            return ret;
        }
    }
    return ACTION_SUCCESS;
}

// The mode counts only for a folder made here. EEXIST alone is not enough for success, since a
// file of that name causes it too.
int DirOperator::CreateDir(const std::string& path, unsigned int mode) const
{
    if (IsDirExist(path) || ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
        return ACTION_SUCCESS;
    }
    // Another thread or process may have made it between the test and mkdir.
    if (errno == EEXIST && IsDirExist(path)) {
        return ACTION_SUCCESS;
    }
    return DirOperStatus::CREATE_DIR_FAILED;
}

std::string DirOperator::GetDesktopPath()
{
    // Received files go here by default: without xdg-user-dirs, or with an answer that names no
    // folder, it is the home folder's Desktop, as xdg-user-dir itself says where nothing is set.
    std::string desktop = Utils::ExecutePopenAndReturn("xdg-user-dir DESKTOP");
    // The emptiness test must come first: front() on an empty string is undefined.
    if (!desktop.empty() && desktop.front() == '/') {
        return desktop;
    }
    std::string home = GetUserDir();
    return home.empty() ? "" : home + "/Desktop";
}

// stat follows links, so a link to a folder counts as a folder. Any stat failure, such as a
// missing path or no permission to reach it, gives false.
bool DirOperator::IsDirExist(const std::string& path) const
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// access judges by the real user ID, not the effective one that GetCreatedDir compares owners
// with.
bool DirOperator::IsFileHasAllMode(const std::string& path) const
{
    return ::access(path.c_str(), R_OK) == 0 && ::access(path.c_str(), W_OK) == 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

// readlink fails on anything but a link, so only the sign of the count matters; a target longer
// than the buffer is cut short and still gives true.
bool DirOperator::IsPathLink(const std::string& path) const
{
    char target[256] = {0};
    ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0;
}

int DirOperator::RemoveDir(const std::string& path) const
{
    struct stat st {};
    // lstat looks at the path itself, so a link is recognised as one. A plain file is refused here
    // with -102, although RemoveDirAt would unlink it.
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
        LOG_ERROR("opendir %s failed", path.c_str());
        return -DirOperStatus::REMOVE_DIR_FAILED;
    }
    return RemoveDirAt(AT_FDCWD, path);
}

// Opens the entry, empties it through the descriptor, then removes the name from dirFd. O_NOFOLLOW
// covers only the last component of name; dirFd is not closed here.
int DirOperator::RemoveDirAt(int dirFd, const std::string& name) const
{
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder to enter (a link, a file): the entry itself goes.
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : -1;
    }
    int ret = RemoveContents(fd, name);
    ::close(fd);
    if (ret < 0) {
        return ret;
    }
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

} // namespace Nevra
