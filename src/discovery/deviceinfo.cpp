#include "deviceinfo.h"

#include "logger.h"

namespace Nevra {

void DeviceInfo::DumpInfo(int level) const
{
    Logger* logger = Singleton<Logger>::GetInstance();
    if (logger == nullptr) {
        return;
    }
    // The dump carries no module tag: it is the same from every holder of a record.
#define DUMP_LINE(...) logger->WriteLog(level, NEVRA_LOG_SOURCE, __LINE__, "", __VA_ARGS__)
    DUMP_LINE("Dump Device Info:");
    DUMP_LINE("localName: %s", localName.c_str());
    DUMP_LINE("localId: %s", localId.c_str());
    DUMP_LINE("remoteName: %s", remoteName.c_str());
    DUMP_LINE("remoteId: %s", remoteId.c_str());
    DUMP_LINE("broadCastIp: %s", broadCastIp.c_str());
    DUMP_LINE("type: %d", type);
    if (trustType == 0) {
        DUMP_LINE("user not trust device");
    } else {
        DUMP_LINE("user trust this device %s", trustType == 1 ? "one time" : "always");
    }
#undef DUMP_LINE
}

}  // namespace Nevra
