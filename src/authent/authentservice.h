#ifndef NEVRA_AUTHENTSERVICE_H
#define NEVRA_AUTHENTSERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "authent/authentserviceimpl.h"
#include "connectmngr/ihotspotstatus.h"
#include "discovery/deviceinfo.h"
#include "discovery/ipairingservice.h"
#include "singleton.h"
#include "veldeviceauth.h"

namespace Nevra {

// Pairs the PC with the phone over its discovery session: the handshake and the user's trust
// answer, the device-authentication exchange (PIN or stored key), and the consult that brings
// the phone's cast port, after which the cast starts.
// One instance per process: Singleton<Nevra::AuthentService>::GetInstance().
class AuthentService : public IPairingService {
public:
    static constexpr unsigned int SESSION_KEY_LEN = 16;
    static constexpr unsigned int PIN_LEN = 6;
    // Wrong PINs one session may enter before it is dropped (the PIN is renewed after every third).
    static constexpr unsigned int MAX_WRONG_PINS_PER_SESSION = 9;
    // Seconds between timed PIN renewals; tests shorten it.
    static inline std::atomic<int> sPinRefreshSeconds{60};
    static inline std::atomic<int> sTickMs{1000};

    AuthentService();
    ~AuthentService() override;
    AuthentService(const AuthentService&) = delete;
    AuthentService& operator=(const AuthentService&) = delete;

    void SetDeviceInfo(const DeviceInfo& info) override;
    int Start() override;
    int Stop() override;
    int AuthentProcess(int sessionId, const unsigned char* data, int length) override;
    int ParseAuthentData(const std::string& message, std::string& data, int& operType);
    int InitAuthHandle(int sessionId);
    int AuthentDoHandShake(int sessionId);
    bool GetMarlekTrusted();
    int RemoveFile() const;
    void RegHotspotStatus(IHotspotStatus* hotspot) { mHotspot = hotspot; }
    void CheckConnectStatusProc();
    std::string GetPinCode();

    hc_handle mAuthHandle = nullptr;
    DeviceInfo mDeviceInfo;
    AuthentServiceImpl mImpl;
    unsigned char mSessionKey[SESSION_KEY_LEN] = {};
    std::unique_ptr<session_identity> mSessionIdentity;
    std::unique_ptr<device_auth_callback> mAuthCallbacks;
    char mPinCode[PIN_LEN + 1] = {};
    uint32_t mPinErrorCount = 0;
    int32_t mSessionId = 0;
    bool mWatchStarted = false;
    bool mPeerTrusted = false;
    std::atomic<bool> mRunning{false};
    std::function<void(std::string)> mPinCodeCb;
    std::function<void(bool)> mTrustedCb;

    // Where one phone's pairing stands; messages out of this order are dropped.
    enum class Phase { NONE, REFUSED, ACCEPTED, PAIRED, CONSULTED };
    // Called by the library callbacks (inside receive_data_with_json_object).
    void OnExchangeResult(int32_t result);
    void OnSessionKey(const unsigned char* key, uint32_t length);
    void FillProtocolParams(mq_pin* pin, operation_parameter* params);
    // A copy of the agreed key; false while none is held.
    bool CopySessionKey(unsigned char* key);
    std::string LocalId();
    // The consult succeeded: answer, then start the cast on a thread of our own.
    void StartCast(int port);
    // The consult failed: the key goes and a fresh exchange may run on the same session.
    void RestartExchange();

private:
    void ScheduledRefreshPinCode();
    int DrawPin();
    void ReportPin();
    void WipeKey();
    void DeleteTrustOnce();
    void JoinThreads();
    void ResetPhase(int sessionId);
    std::string RemoteId();

    std::mutex mPinMutex;  // guards mPinCode and mPinErrorCount
    std::mutex mStateMutex;  // guards mDeviceInfo, mSessionKey, the phase and the handle's renewal
    Phase mPhase = Phase::NONE;
    int32_t mPhaseSession = -1;
    unsigned int mSessionWrongPins = 0;
    bool mRenewHandle = false;
    bool mHaveKey = false;
    std::recursive_mutex mHandleMutex;  // the handle is never released while it is in use
    std::atomic<IHotspotStatus*> mHotspot{nullptr};

    std::mutex mThreadMutex;
    std::condition_variable mThreadCond;
    bool mQuit = false;         // the service goes: every thread ends
    bool mRefreshQuit = false;  // a new start replaces the refresh thread
    std::atomic<bool> mPinRenewed{false};
    std::atomic<bool> mHandshakeDone{false};
    std::atomic<bool> mPinRefreshStop{false};
    std::thread mRefreshThread;
    std::thread mWatchThread;
    std::thread mCastThread;
};

}  // namespace Nevra

#endif  // NEVRA_AUTHENTSERVICE_H
