/*
 * Declares the pairing object of a session, which links the session's byte stream to the callbacks
 * of the authentication library. It must be owned by a shared_ptr. Set mSendFunc and
 * mAuthSuccessFunc, call Init, then SendHandShakeReq, and pass each received message to
 * OnReceiveData; UnInit ends the registration.
 */
#ifndef NEVRA_TCPSESSIONAUTHENT_H
#define NEVRA_TCPSESSIONAUTHENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "veldeviceauth.h"

namespace Nevra {

// The pairing that every control session runs before it carries commands: handshake, then a
// PIN-based or key-based exchange through the device-authentication library.
class TcpSessionAuthent : public std::enable_shared_from_this<TcpSessionAuthent> {
public:
    static constexpr unsigned int SESSION_KEY_LEN = 16;

    TcpSessionAuthent(int sessionId, std::string pin);
    ~TcpSessionAuthent();
    TcpSessionAuthent(const TcpSessionAuthent&) = delete;
    TcpSessionAuthent& operator=(const TcpSessionAuthent&) = delete;

    // Makes the callbacks able to reach this object, and keeps it alive until UnInit.
    void Init();
    int InitAuthHandle();
    int SendHandShakeReq();
    int OnReceiveData(const std::string& message);
    int RemoveInfo();
    // Forgets the pairing object that the library's callbacks reach; with an owner given, only
    // when that object is still the current one.
    static void UnInit(const TcpSessionAuthent* owner = nullptr);

    int ParseAuthentData(const std::string& message, std::string& data, int& operType);
    int ParseAuthentHandShake(const std::string& data, bool& isGenericTrusted, std::string& localId,
                              std::string& peerId);
    int DoAuthentHandShake(const std::string& data);
    int DoAuthentProcess(const std::string& data);
    int SendHandleConsultData(int result);
    bool IsAuthenticated() const { return mAuthenticated; }

    static std::string GetDeviceLocalId();
    static std::string String2HexString(const std::string& bytes);

    static void OnTransmit(const session_identity* identity, const void* data, uint32_t length);
    static void OnGetProtocolParams(const session_identity* identity, int32_t operationCode, mq_pin* pin,
                                    operation_parameter* params);
    static void OnSetSessionKey(const session_identity* identity, const mq_session_key* key);
    static void OnSetServiceResult(const session_identity* identity, int32_t result);
    static int32_t OnConfirmReceiveRequest(const session_identity* identity, int32_t operationCode);
    static int GetDeviceId(unsigned char* deviceId, unsigned int length);

    std::string mPin;
    int mSessionId;
    // Taken from the peer's handshake; empty until one has been parsed.
    std::string mPeerId;
    bool mAuthenticated;
    hc_handle mAuthHandle;
    unsigned char mSessionKey[SESSION_KEY_LEN];
    // The identity and callbacks given to get_instance are held here for as long as the handle
    // exists.
    std::unique_ptr<session_identity> mIdentity;
    std::unique_ptr<device_auth_callback> mCallbacks;
    std::function<int(const std::string&)> mSendFunc;
    // Receives a pointer to mSessionKey, which is wiped as soon as the call returns, so the
    // receiver must copy the key during the call.
    std::function<void(const unsigned char*, int)> mAuthSuccessFunc;

private:
    int FillPeerRecord(auth_info& peer) const;
    // True only between the arrival of a whole key and its handover.
    bool mKeySet;
};

}  // namespace Nevra

#endif  // NEVRA_TCPSESSIONAUTHENT_H
