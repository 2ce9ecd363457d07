/*
 * Checks what must hold before a start and reports a folder problem as text, where an empty string
 * means no objection. HomeProblem walks from the home folder down to the log folder: FolderProblem
 * judges type and owner, then access is tested, and the first failure or missing folder ends the
 * walk. ReadPid takes its upper bound from MaxPid. The folders are only looked at, not created.
 */
#include "startcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The kernel's ceiling for pid_max, used when /proc cannot be read.
constexpr long PID_MAX_LIMIT = 4194304;

// The per-user folders (mustCreate) are taken only as real folders of this user, never through
// a link; the home folder itself may be reached through one.
std::string FolderProblem(const std::string& path, bool mustCreate)
{
    struct stat info {};
    if ((mustCreate ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info)) != 0) {
        if (!mustCreate || errno != ENOENT) {
            return path + ": " + std::strerror(errno);
        }
        // A missing per-user folder is no problem yet: HomeProblem goes on to ask whether its
        // parent allows creating it.
        return "";
    }
    if (S_ISLNK(info.st_mode)) {
        return path + " is a symbolic link";
    }
    if (!S_ISDIR(info.st_mode)) {
        return path + " is not a folder";
    }
    if (mustCreate && info.st_uid != ::geteuid()) {
        return path + " belongs to another user";
    }
    return "";
}

}  // namespace

int StartCheck::MaxPid()
{
    std::ifstream file("/proc/sys/kernel/pid_max");
    long value = 0;
    if (!(file >> value) || value < 2 || value > PID_MAX_LIMIT) {
        return static_cast<int>(PID_MAX_LIMIT);
    }
    return static_cast<int>(value);
}

bool StartCheck::ReadPid(const char* word, int& pid)
{
    // Ten characters at most keep the sum below within a 64-bit long. Leading zeros count too:
    // "0000000012" gives 12, one more zero is refused. On failure pid keeps its old value.
    if (word == nullptr || *word == '\0' || std::strlen(word) > 10) {
        return false;
    }
    long value = 0;
    for (const char* c = word; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (value < 1 || value > MaxPid()) {
        return false;
    }
    pid = static_cast<int>(value);
    return true;
}

std::string StartCheck::HomeProblem()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return "HOME is not set: the per-user folder lives in the home folder";
    }
    std::string why = FolderProblem(home, false);
    if (!why.empty()) {
        return "home folder " + why;
    }
    for (const std::string& folder : {std::string(home) + "/Tavlio", std::string(home) + "/Tavlio/log"}) {
        why = FolderProblem(folder, true);
        if (!why.empty()) {
            return why;
        }
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) {
            // Missing: it must be creatable in its parent.
            std::string parent = folder.substr(0, folder.rfind('/'));
            if (::access(parent.c_str(), W_OK | X_OK) != 0) {
                return "cannot create " + folder + ": " + std::strerror(errno);
            }
            // Nothing can exist below a missing folder, so the deeper one needs no check.
            return "";
        }
        // Creating entries in a folder takes both write and search permission.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return folder + ": " + std::strerror(errno);
        }
    }
    return "";
}

std::string StartCheck::WithSystemFolders(const std::string& path)
{
    std::string result = path;
    for (const char* folder : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        // The colons on both sides make only whole entries match, so "/usr/sbin" does not pass for
        // "/sbin": "/usr/bin:/usr/sbin" becomes "/usr/bin:/usr/sbin:/usr/local/sbin:/sbin".
        if ((":" + result + ":").find(std::string(":") + folder + ":") == std::string::npos) {
            result += result.empty() ? folder : std::string(":") + folder;
        }
    }
    return result;
}

void StartCheck::Tell(const char* program, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::fflush(stderr);
}
