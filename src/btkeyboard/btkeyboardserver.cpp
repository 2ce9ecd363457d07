/*
 * Turns Qt key events into keyboard state and sends that state to the phone, while one thread
 * accepts the phone's connections. Send first settles Alt and the lock keys, then SendSingleKey
 * updates the modifier bits and key slots and hands the socket a full report. Connection changes
 * travel from the socket's callback through ChangeBTState to the registered listener. Separate
 * mutexes cover starting and stopping, the callback and the key state, and none of the code here
 * holds the key mutex while sending.
 */
#include "btkeyboardserver.h"

#include "errorcode.h"

#define LOG_TAG "PIVORA_BTKEYBOARD"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::BTErrorCode;

namespace {
constexpr unsigned char SHIFT_BIT = 0x02;

// Ties a lock key to its bit in the native modifiers and to its slot in mLockState; index must
// stay below that array's size of 2.
struct LockKey {
    unsigned int qtKey;
    unsigned int nativeBit;
    int index;
};
const LockKey kLocks[] = {
    {BTKeyboardServer::QT_KEY_CAPS_LOCK, BTKeyboardServer::NATIVE_CAPS_LOCK, 0},
    {BTKeyboardServer::QT_KEY_NUM_LOCK, BTKeyboardServer::NATIVE_NUM_LOCK, 1},
};
}  // namespace

BTKeyboardServer::BTKeyboardServer() : BTKeyboardServer(std::make_unique<BTKeyboardSocket>()) {}

BTKeyboardServer::BTKeyboardServer(std::unique_ptr<BTKeyboardSocket> socket)
    : mSocket(std::move(socket)),
      mConnected(false),
      mRunning(false),
      mModifier(0),
      mKeys{},
      mLockState{},
      mLastModifier(0),
      mAltDown(false)
{
}

BTKeyboardServer::~BTKeyboardServer()
{
    // No state report here: at exit the window that registered for it may be gone already.
    mRunning = false;
    // mRunning is already false, so the thread that this wakes leaves its loop instead of entering
    // Accept again.
    mSocket->Wake();
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    mSocket->Close();
}

void BTKeyboardServer::RegisterChangeBTStateCb(const std::function<void(bool)>& cb)
{
    std::lock_guard<std::mutex> lock(mCbMutex);
    mChangeStateCallback = cb;
}

// The address source serves two purposes: the socket checks incoming peers against it, and
// ChangeBTState has it record the new client. With null the socket turns every peer away.
void BTKeyboardServer::RegBluetoothAddress(IBluetoothAddress* address)
{
    mAddress = address;
    mSocket->RegBluetoothAddress(address);
}

int BTKeyboardServer::Start()
{
    std::lock_guard<std::mutex> lock(mStartMutex);
    if (mRunning) {
        // Started at every cast connection: the listeners and their thread keep running.
        return ACTION_SUCCESS;
    }
    // A finished thread stays joinable until joined, and assigning over it below would terminate
    // the process.
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    int ret = mSocket->Create();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("create BTK socket failed, %s",
                  ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(BTK_CREATE_SOC_FAILED).c_str());
        mSocket->Close();
        // Whatever step of Create failed, callers see this one code.
        return BTK_CREATE_SOC_FAILED;
    }
    LOG_INFO("bluetooth socket Create success");
    mRunning = true;
    // Set before the thread exists, so that the first connection is already reported.
    mSocket->RegisterBtConnectStateCallback([this](bool state) { ChangeBTState(state); });
    mAcceptThread = std::thread(&BTKeyboardServer::ListenAcceptTask, this);
    return ACTION_SUCCESS;
}

void BTKeyboardServer::ListenAcceptTask()
{
    LOG_INFO("bluetooth socket is Listening");
    // Accept returns when a connection has ended or an attempt has failed, and the next round
    // waits for the phone again on the same listeners.
    while (mRunning && mSocket) {
        mSocket->Accept();
    }
}

int BTKeyboardServer::Stop()
{
    std::lock_guard<std::mutex> lock(mStartMutex);
    mRunning = false;
    // The accept thread ends before the descriptors it waits on are closed, and before the
    // state is reported, so no late "connected" from it follows.
    mSocket->Wake();
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    // Reported even if no phone was connected. The callback runs while mStartMutex is held, so it
    // must not call Start or Stop on this server, which would deadlock.
    ChangeBTState(false);
    mSocket->Close();
    return ACTION_SUCCESS;
}

void BTKeyboardServer::ChangeBTState(bool connected)
{
    mConnected = connected;
    // The callback is copied and then called without the lock, so it may itself register another
    // one.
    std::function<void(bool)> cb;
    {
        std::lock_guard<std::mutex> lock(mCbMutex);
        cb = mChangeStateCallback;
    }
    if (!cb) {
        return;
    }
    if (connected) {
        // The client is recorded before the listener hears of the connection, so the manager can
        // already have the address when the listener reacts.
        IBluetoothAddress* address = mAddress.load();
        if (address != nullptr) {
            (void)address->GetClientMac();
        }
        LOG_INFO("BTState current state:1, keyboard in bluetooth HID control");
    } else {
        LOG_INFO("BTState current state:0, keyboard in miravo control");
    }
    cb(connected);
}

int BTKeyboardServer::Send(unsigned int qtKey, bool pressed, unsigned int nativeModifiers)
{
    LOG_INFO("qtKeyValue:%x, nativeLock:%x, pressState:%d", qtKey, nativeModifiers, pressed ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        // Alt down sets the flag, and a Meta release that follows is sent on as Alt up. A Meta
        // press, or a Meta release without Alt, is swallowed and counts as success.
        if (qtKey == QT_KEY_ALT) {
            mAltDown = pressed;
        } else if (qtKey == QT_KEY_META) {
            // Alt pressed and released comes from X11 as Alt then Meta: fold the release back.
            if (pressed || !mAltDown) {
                return ACTION_SUCCESS;
            }
            mAltDown = false;
            qtKey = QT_KEY_ALT;
        }
    }
    int result = ACTION_SUCCESS;
    // Brings the phone's locks in line with the PC before the key goes out. If nativeModifiers has
    // 0x02 set while mLockState[0] is 0, the record becomes 1 and Caps Lock is sent down and up,
    // so a letter that follows gets the right case.
    for (const LockKey& lk : kLocks) {
        bool pcOn = (nativeModifiers & lk.nativeBit) != 0;
        bool toggle = false;
        {
            std::lock_guard<std::mutex> lock(mKeyMutex);
            // The lock key itself goes out as a normal key below. Its press flips the record and
            // its release does not, and the native bit is not compared for it, which avoids
            // toggling twice.
            if (qtKey == lk.qtKey) {
                if (pressed) {
                    mLockState[lk.index] = mLockState[lk.index] != 0 ? 0 : 1;
                    LOG_INFO("mLockState %d change to :%d", lk.index, mLockState[lk.index]);
                }
                continue;
            }
            if (pcOn != (mLockState[lk.index] != 0)) {
                mLockState[lk.index] = mLockState[lk.index] != 0 ? 0 : 1;
                LOG_INFO("mLockState mLockState %d change to :%d", lk.index, mLockState[lk.index]);
                toggle = true;
            }
        }
        // Sent outside the block above because SendSingleKey locks mKeyMutex itself, and the mutex
        // is not recursive.
        if (toggle) {
            result |= SendSingleKey(lk.qtKey, true);
            result |= SendSingleKey(lk.qtKey, false);
        }
    }
    result |= SendSingleKey(qtKey, pressed);
    return result;
}

int BTKeyboardServer::SendSingleKey(unsigned int qtKey, bool pressed)
{
    unsigned char modifier = 0;
    unsigned char keys[BTKeyboardSocket::KEY_SLOTS] = {0};
    {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        if (mKeyMaps.IsInBtModifyMap(qtKey)) {
            unsigned char bits = static_cast<unsigned char>(mKeyMaps.GetBtModifyMapValue(qtKey));
            mLastModifier = bits;
            // With 0x01 held, pressing 0x02 gives 0x03, and releasing it leaves 0x01.
            mModifier = pressed ? static_cast<unsigned char>(mModifier | bits)
                                : static_cast<unsigned char>(mModifier & ~bits);
        } else if (!mKeyMaps.IsInBtKeyMap(qtKey)) {
            LOG_ERROR("BtKey is not in KeyMap, %s",
                      ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(BTK_SEND_FAILED).c_str());
            mKeys[0] = 0;
        } else {
            unsigned char usage = static_cast<unsigned char>(mKeyMaps.GetBtKeyMapValue(qtKey));
            // A press takes the first free slot and is left out when none is free. A release
            // empties the first slot that holds its usage, and the other slots keep their places.
            for (int i = 0; i < BTKeyboardSocket::KEY_SLOTS; ++i) {
                if (pressed) {
                    if (mKeys[i] == 0) {
                        mKeys[i] = usage;
                        break;
                    }
                    continue;
                }
                if (mKeys[i] == usage) {
                    mKeys[i] = 0;
                    break;
                }
                // Shift moving between press and release can change a key's Qt code, so the
                // release matches no slot. The remend map gives the usage sent at the press;
                // without this the key would stay held on the phone. Clearing mLastModifier limits
                // the rule to one key per Shift event.
                if (mLastModifier == SHIFT_BIT && mKeyMaps.IsInBtRemendMap(qtKey) &&
                    mKeys[i] == static_cast<unsigned char>(mKeyMaps.GetBtRemendMapValue(qtKey))) {
                    mKeys[i] = 0;
                    mLastModifier = 0;
                    LOG_INFO("BtKey is not in RemendMap, %d", static_cast<int>(qtKey));
                    break;
                }
            }
        }
        // The state is copied under the lock and sent after it is released, so a send does not
        // hold up other key events.
        modifier = mModifier;
        for (int i = 0; i < BTKeyboardSocket::KEY_SLOTS; ++i) {
            keys[i] = mKeys[i];
        }
    }
    return mSocket->Send(modifier, keys);
}

}  // namespace Nevra
