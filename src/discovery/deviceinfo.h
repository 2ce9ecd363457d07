#ifndef NEVRA_DEVICEINFO_H
#define NEVRA_DEVICEINFO_H

#include <cstdint>
#include <string>

#include "logger.h"

namespace Nevra {

// The local device (the PC's hotspot side) and the current phone, copied between the
// discovery service, the pairing service, the TCP servers and the sink adapter.
// Plain copyable record: the cast window program copies it too, so its layout is shared.
struct DeviceInfo {
    std::string localIp;      // hotspot address 192.168.N.1: bind address of the PC's servers
    std::string remoteIp;     // the phone's address on the hotspot
    std::string localName;    // the PC's name from the settings
    std::string remoteName;   // the phone's name, shown in the trust question
    std::string localId;      // the PC's device id (64 hexadecimal digits)
    std::string remoteId;     // the phone's device id
    std::string broadCastIp;  // 192.168.N.255
    int32_t port = 0;         // the phone's cast port
    int32_t type = 0;
    int32_t trustType = 0;    // the user's answer: 0 refused, 1 this time, 2 always

    // Writes the record, one field a line, at the given level. The record names the phone, so
    // callers leave it at the debug level, which the logger never writes.
    void DumpInfo(int level = LOG_LEVEL_DEBUG) const;
};

}  // namespace Nevra

#endif  // NEVRA_DEVICEINFO_H
