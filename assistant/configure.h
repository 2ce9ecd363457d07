#ifndef TAVLIO_ASSISTANT_CONFIGURE_H
#define TAVLIO_ASSISTANT_CONFIGURE_H

#include <string>

#include "singleton.h"

// The assistant's keys in the per-user tavlio.conf, and the daemon's process id.
// Reached through Singleton<Configure>::GetInstance().
class Configure {
public:
    Configure();

    void Init();
    void SetPCDeviceName(const std::string& name);
    std::string GetPCDeviceName() const;
    void SetStatementReadFlag();
    bool IsStatementRead() const;
    void ClearTrustDevices();
    // The stored count; a missing, unreadable or negative value counts as 0.
    int GetTrustDeviceNum() const;
    std::string GetSavePath() const;
    void SetSavePath(std::string path);

    int GetDaemonPid() const { return mDaemonPid; }
    void SetDaemonPid(int pid) { mDaemonPid = pid; }
    const std::string& GetIniPath() const { return mIniPath; }

private:
    std::string mIniPath;
    std::string mServerSection;
    std::string mCastSection;
    int mDaemonPid = 0;
};

#endif
