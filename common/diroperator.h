#ifndef NEVRA_COMMON_DIROPERATOR_H
#define NEVRA_COMMON_DIROPERATOR_H

#include <string>

#include "disablecopy.h"
#include "singleton.h"

namespace Nevra {

// The per-user folder tree below $HOME and the folder operations the system needs.
// Reached as SingletonNew<Nevra::DirOperator>::GetInstance().
class DirOperator : public DisableCopy {
public:
    DirOperator();
    ~DirOperator() = default;

    std::string GetUserDir() const;
    // $HOME + "/Tavlio/" (created when missing), or "" on failure, with the reason in why.
    // Each folder below the home folder must be a real folder of this user: a link, another
    // user's folder or another kind of file in its place is refused, never followed.
    std::string GetTavlioDir(std::string* why = nullptr);
    // $HOME + "/Tavlio/log" (created when missing), or "" on failure; as GetTavlioDir.
    std::string GetTavlioLogDir(std::string* why = nullptr);
    // $HOME + "/Tavlio/Pivora/others/" when it exists, else "".
    std::string GetOthersDir() const;
    // $HOME + "/Tavlio/Pivora/conf/" when it exists, else "".
    std::string GetConfDir() const;
    int CreateOthersDir() const;
    int CreateDirectories(const std::string& path);
    int CreateDir(const std::string& path, unsigned int mode) const;
    // The user's desktop folder from "xdg-user-dir DESKTOP"; $HOME + "/Desktop" where that command
    // is missing or names no absolute folder; "" only without a home folder.
    std::string GetDesktopPath();
    bool IsDirExist(const std::string& path) const;
    bool IsFileHasAllMode(const std::string& path) const;
    bool IsPathLink(const std::string& path) const;
    // Removes the folder and everything below it, never following a symbolic link; a link at
    // the path is removed itself. 0, or negative.
    int RemoveDir(const std::string& path) const;
    // The same for the entry name of the folder open at dirFd.
    int RemoveDirAt(int dirFd, const std::string& name) const;

    const std::string mConfDir;
    const std::string mOthersDir;
    const std::string mRootDir;
    const std::string mLogDir;
    const std::string mTempDir;
    const std::string mDefaultConfFile;
    const std::string mNetworkScript;

private:
    std::string PerUserPath(const std::string& sub) const;
    std::string GetCreatedDir(const std::string& sub, std::string* why);
    std::string GetExistingDir(const std::string& sub) const;
};

} // namespace Nevra

#endif
