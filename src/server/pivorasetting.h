#ifndef NEVRA_PIVORASETTING_H
#define NEVRA_PIVORASETTING_H

#include <cstdint>
#include <string>

namespace Nevra {

// The core library's settings, loaded once per process from the per-user INI file (and the
// download address from the install file). The cast window program compiles this record too.
struct PivoraSetting {
    std::string devicename;     // the PC's name shown to phones
    std::string firstFlag;      // first-run marker as read at load
    std::string udid;           // the PC's permanent identity (64 hexadecimal digits)
    std::string showFont;       // font family of the cast window program
    std::string downloadUrl;    // content of the download QR code
    std::string fileStorePath;  // folder for received files as read at load
    int32_t trustNum = 0;       // trusted phones, set only by AddTrustNum
};

}  // namespace Nevra

#endif  // NEVRA_PIVORASETTING_H
