#define LOG_TAG "UTILS"
#include "diroperator.h"

#include <cerrno>
#include <cstdlib>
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

constexpr unsigned int PRIVATE_DIR_MODE = 0700;

std::vector<std::string> SplitPath(const std::string& path)
{
    return Utils::Split(path, "/");
}

// Empties the folder open at dirFd. Every step works relative to an open folder descriptor and
// refuses links, so a folder swapped for a link while we run is unlinked, never entered.
int RemoveContents(int dirFd, const std::string& shownPath)
{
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
        if (name == "." || name == "..") {
            continue;
        }
        std::string child = shownPath + "/" + name;
        LOG_DEBUG("removing dir, file path is %s", child.c_str());
        int childFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            int ret = RemoveContents(childFd, child);
            ::close(childFd);
            if (ret < 0) {
                LOG_ERROR("RemoveDir failed, %s", child.c_str());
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

std::string DirOperator::PerUserPath(const std::string& sub) const
{
    std::string user = GetUserDir();
    return user.empty() ? "" : user + sub;
}

std::string DirOperator::GetCreatedDir(const std::string& sub)
{
    std::string path = PerUserPath(sub);
    if (path.empty() || IsDirExist(path)) {
        return path;
    }
    if (CreateDirectories(path) != ACTION_SUCCESS) {
        LOG_ERROR("dir:%s not exist!", path.c_str());
        return "";
    }
    return path;
}

std::string DirOperator::GetExistingDir(const std::string& sub) const
{
    std::string path = PerUserPath(sub);
    if (path.empty() || IsDirExist(path)) {
        return path;
    }
    LOG_ERROR("dir:%s not exist!", path.c_str());
    return "";
}

std::string DirOperator::GetTavlioDir()
{
    return GetCreatedDir(mRootDir);
}

std::string DirOperator::GetTavlioLogDir()
{
    return GetCreatedDir(mLogDir);
}

std::string DirOperator::GetOthersDir() const
{
    return GetExistingDir(mOthersDir);
}

std::string DirOperator::GetConfDir() const
{
    return GetExistingDir(mConfDir);
}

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
    if (!desktop.empty() && desktop.front() == '/') {
        return desktop;
    }
    std::string home = GetUserDir();
    return home.empty() ? "" : home + "/Desktop";
}

bool DirOperator::IsDirExist(const std::string& path) const
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirOperator::IsFileHasAllMode(const std::string& path) const
{
    return ::access(path.c_str(), R_OK) == 0 && ::access(path.c_str(), W_OK) == 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

bool DirOperator::IsPathLink(const std::string& path) const
{
    char target[256] = {0};
    ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0;
}

int DirOperator::RemoveDir(const std::string& path) const
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return ::unlink(path.c_str()) == 0 ? 0 : -1;
    }
    int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        LOG_ERROR("opendir %s failed", path.c_str());
        return -DirOperStatus::REMOVE_DIR_FAILED;
    }
    int ret = RemoveContents(dirFd, path);
    ::close(dirFd);
    if (ret < 0) {
        return ret;
    }
    return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

} // namespace Nevra
