#ifndef NEVRA_WIRELESSDEVINFO_H
#define NEVRA_WIRELESSDEVINFO_H

#include <string>

namespace Nevra {

// The hotspot and link record from which the cast window program builds the QR code.
// The cast window program compiles this record too: field order and types are shared.
struct WirelessDevInfo {
    std::string mSsid = "pivora";
    std::string mVirIfname = "pivora0";
    std::string mChannel = "36";
    std::string mHostapdOption = "1";
    char mPassphrase[9] = {};  // 8 characters and a terminating zero
    char mPsk[65] = {};        // 64 lower-case hexadecimal digits and a terminating zero
    std::string mIfname = "pivora0";
    std::string mIp;
    std::string mDeviceName = "PIVORA";
    std::string mIfmac;
    std::string mVirIfmac;
    int mPort = 0;             // heartbeat server port
    std::string mBtMac;
    std::string mBtName;
    std::string mBtRfkillId = "0";
    std::string mBtPhy = "hci0";
    std::string mBtClientMac;
    int mControlPort = 0;      // control server port
    std::string mPinCode;      // control-channel PIN
};

// What changed in the hotspot, reported together with the record.
enum WifiApStatus : int {
    AP_CREATED = 0,
    AP_CLIENT_JOINED = 1,
    AP_RECREATED = 2,
    AP_CAST_CONNECTED = 3,
};

}  // namespace Nevra

#endif  // NEVRA_WIRELESSDEVINFO_H
