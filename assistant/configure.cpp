// Gives typed access to a few keys of one ini file and keeps no copy of their values: each getter
// and setter goes through IniParser with the path and section names read at construction. The
// device name and save path are in mCastSection, the statement flag and trust count in
// mServerSection. Construction runs Init, which makes sure the file exists and sets its mode.
#define LOG_TAG "TAVLIO"
#include "configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "constant.h"
#include "iniparser.h"
#include "logger.h"

using Nevra::Config::IniParser;

Configure::Configure()
    : mIniPath(StrConstant::GetConstant(Tavlio::CONF_FILE)),
      mServerSection(StrConstant::GetConstant(Tavlio::SERVER_SECTION)),
      mCastSection(StrConstant::GetConstant(Tavlio::CAST_SECTION))
{
    Init();
}

void Configure::Init()
{
    // Created owner-only from the start, so there is no moment in which others may read it.
    int fd = ::open(mIniPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The descriptor is not needed, as opening was just to create the file. There is no O_TRUNC,
    // so existing settings stay.
    if (fd >= 0) {
        ::close(fd);
    }
    LOG_INFO("chmod %s.", mIniPath.c_str());
    // The mode given to open counts only when the file is created; this also narrows one that
    // already existed with wider bits. A failure is logged and the program goes on.
    if (::chmod(mIniPath.c_str(), 0600) != 0) {
        LOG_ERROR("chmod fail!");
    }
}

void Configure::SetPCDeviceName(const std::string& name)
{
    IniParser::GetInstance().SetKeyValue(mIniPath, mCastSection,
                                         StrConstant::GetConstant(Tavlio::KEY_DEVICE_NAME), name);
}

std::string Configure::GetPCDeviceName() const
{
    return IniParser::GetInstance().GetKeyValueString(mIniPath, mCastSection,
                                                      StrConstant::GetConstant(Tavlio::KEY_DEVICE_NAME));
}

// Writes true and nothing else; this class has no call that sets the flag back.
void Configure::SetStatementReadFlag()
{
    IniParser::GetInstance().SetKeyValue(mIniPath, mServerSection,
                                         StrConstant::GetConstant(Tavlio::KEY_STATEMENT), true);
}

bool Configure::IsStatementRead() const
{
    return IniParser::GetInstance().GetKeyValueBool(mIniPath, mServerSection,
                                                    StrConstant::GetConstant(Tavlio::KEY_STATEMENT));
}

// Sets the stored count to 0 and writes no other key.
void Configure::ClearTrustDevices()
{
    IniParser::GetInstance().SetKeyValue(mIniPath, mServerSection,
                                         StrConstant::GetConstant(Tavlio::KEY_TRUST_NUM), 0);
}

int Configure::GetTrustDeviceNum() const
{
    int num = IniParser::GetInstance().GetKeyValueInt(mIniPath, mServerSection,
                                                      StrConstant::GetConstant(Tavlio::KEY_TRUST_NUM));
    // A stored -1 is reported as 0, so callers need not handle negative counts.
    return num < 0 ? 0 : num;
}

std::string Configure::GetSavePath() const
{
    return IniParser::GetInstance().GetKeyValueString(mIniPath, mCastSection,
                                                      StrConstant::GetConstant(Tavlio::KEY_FILE_STORE_PATH));
}

void Configure::SetSavePath(std::string path)
{
    IniParser::GetInstance().SetKeyValue(mIniPath, mCastSection,
                                         StrConstant::GetConstant(Tavlio::KEY_FILE_STORE_PATH), path);
}
