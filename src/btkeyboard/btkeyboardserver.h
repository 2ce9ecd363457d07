#ifndef NEVRA_BTKEYBOARDSERVER_H
#define NEVRA_BTKEYBOARDSERVER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "btkeyboard/btkeyboardmapinfo.h"
#include "btkeyboard/btkeyboardsocket.h"
#include "btkeyboard/ibluetoothaddress.h"
#include "tcpmngr/iservice.h"

namespace Nevra {

// The PC as a Bluetooth keyboard for the phone: the HID listeners and their accept thread, the
// connection state for the window, and Qt key events turned into keyboard reports.
class BTKeyboardServer : public IService {
public:
    static constexpr unsigned int QT_KEY_SHIFT = 0x01000020;
    static constexpr unsigned int QT_KEY_ALT = 0x01000023;
    static constexpr unsigned int QT_KEY_META = 0x01000022;
    static constexpr unsigned int QT_KEY_CAPS_LOCK = 0x01000024;
    static constexpr unsigned int QT_KEY_NUM_LOCK = 0x01000025;
    static constexpr unsigned int NATIVE_CAPS_LOCK = 0x02;
    static constexpr unsigned int NATIVE_NUM_LOCK = 0x10;

    BTKeyboardServer();
    // For tests: the HID sockets of another family.
    explicit BTKeyboardServer(std::unique_ptr<BTKeyboardSocket> socket);
    ~BTKeyboardServer() override;

    int Start() override;
    int Stop() override;
    void RegisterChangeBTStateCb(const std::function<void(bool)>& cb);
    void RegBluetoothAddress(IBluetoothAddress* address);
    int Send(unsigned int qtKey, bool pressed, unsigned int nativeModifiers);
    int SendSingleKey(unsigned int qtKey, bool pressed);
    void ChangeBTState(bool connected);
    bool IsConnected() const { return mConnected.load(); }

private:
    void ListenAcceptTask();

    std::unique_ptr<BTKeyboardSocket> mSocket;
    std::thread mAcceptThread;
    BTKeyboardMapInfo mKeyMaps;
    std::mutex mCbMutex;
    std::function<void(bool)> mChangeStateCallback;
    std::atomic<bool> mConnected;
    std::atomic<bool> mRunning;
    std::mutex mStartMutex;  // Start and Stop come from different threads
    std::mutex mKeyMutex;    // the key state below
    unsigned char mModifier;
    unsigned char mKeys[BTKeyboardSocket::KEY_SLOTS];
    unsigned char mLockState[2];
    unsigned char mLastModifier;
    bool mAltDown;
    std::atomic<IBluetoothAddress*> mAddress{nullptr};
};

}  // namespace Nevra

#endif  // NEVRA_BTKEYBOARDSERVER_H
