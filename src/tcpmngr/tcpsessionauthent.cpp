/*
 * Runs the pairing of a control session through the device-authentication library and hands over
 * the resulting key. Incoming text enters at OnReceiveData, which unpacks a JSON envelope and
 * either starts an exchange (handshake) or feeds the library (authentication data). The library
 * answers through static callbacks, which carry no object pointer, so Init must first enter the
 * object in g_pairings, where Current finds it by session id. Outgoing data leaves through
 * mSendFunc. A key stored by OnSetSessionKey is passed to mAuthSuccessFunc only when a result of 0
 * follows. UnInit drops the entry, and with it the map's share in the object's life.
 */
#include "tcpsessionauthent.h"

#include <cjson/cJSON.h>
#include <json/json.h>
#include <map>
#include <mutex>

#include "connectmngr/pivoracontrolservice.h"
#include "errorcode.h"
#include "randomcode.h"
#include "tcpmsghandle.h"
#include "tcpserver.h"
#include "velkeystore.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_TCPSESSIONAUTH"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpSessionAuthentStatus;

namespace {
constexpr const char* PACKAGE_NAME = "com.velmora.sorvek";
constexpr const char* SERVICE_TYPE = "pwd";
constexpr int32_t AUTH_HANDLE_TYPE = 1;
// Both the length announced to the library for an id and the longest id accepted; a shorter id is
// still announced as 64 bytes.
constexpr uint32_t AUTH_ID_LEN = 64;
constexpr uint32_t PIN_LEN = 6;
// The operType values understood in an envelope. Any other number, 3 for instance, ends in the
// default branch of OnReceiveData and fails the message.
constexpr int OPER_HANDSHAKE = 1;
constexpr int OPER_AUTH_DATA = 2;
constexpr int OPER_ABNORMAL_EXIT = 4;

// Guards g_pairings only, not the fields of the objects in it. It is not recursive, so code
// holding it must not call Current or UnInit.
std::mutex g_authentMutex;
// The pairing objects of the sessions pairing now, by session id: several sessions may pair at
// once, and the library's callbacks name their session only by its identity.
std::map<int, std::shared_ptr<TcpSessionAuthent>> g_pairings;
// Static storage, so the address given to registe_log stays valid after the object that registered
// it is gone.
log_func_group g_authLogFuncs{};

// Finds the pairing a callback is meant for, or null when the identity is null or its session has
// no entry. The returned shared_ptr keeps the object alive for the rest of the callback even if
// UnInit removes the entry meanwhile, and the lock is already released when the caller uses it.
std::shared_ptr<TcpSessionAuthent> Current(const session_identity* identity)
{
    if (identity == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_authentMutex);
    auto it = g_pairings.find(static_cast<int>(identity->session_id));
    return it != g_pairings.end() ? it->second : nullptr;
}

// Fills in both ids and the key length for an exchange. Only the id's own bytes are copied: a
// 40-character id leaves the last 24 of the 64 bytes as the caller had them, which is zero in
// DoAuthentHandShake because it value-initializes params. An id above 64 bytes fails before
// anything is copied.
int FillIds(operation_parameter& params, const std::string& localId, const std::string& peerId)
{
    params.self_auth_id_len = AUTH_ID_LEN;
    params.peer_auth_id_len = AUTH_ID_LEN;
    params.key_length = TcpSessionAuthent::SESSION_KEY_LEN;
    if (localId.size() > AUTH_ID_LEN || peerId.size() > AUTH_ID_LEN) {
        return ACTION_FAILED;
    }
    if ((!localId.empty() &&
         memcpy_s(params.self_auth_id, sizeof(params.self_auth_id), localId.data(), localId.size()) != 0) ||
        (!peerId.empty() && memcpy_s(params.peer_auth_id, sizeof(params.peer_auth_id), peerId.data(), peerId.size()) != 0)) {
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Wraps a payload for the peer. The payload is itself JSON text and goes in as a string, not as a
// nested object, so the receiver parses twice, as ParseAuthentData does here.
std::string Envelope(int operType, const std::string& data)
{
    Json::Value root;
    root["version"] = "1.0";
    root["operType"] = operType;
    root["data"] = data;
    return WriteJson(root);
}
}  // namespace

// Only sets fields and the library's log functions. Registration in g_pairings is left to Init,
// because shared_from_this works only once a shared_ptr owns the object.
TcpSessionAuthent::TcpSessionAuthent(int sessionId, std::string pin)
    : mPin(std::move(pin)),
      mSessionId(sessionId),
      mPeerId(),
      mAuthenticated(false),
      mAuthHandle(nullptr),
      mSessionKey{},
      mKeySet(false)
{
    g_authLogFuncs.log_debug = CLogDebug;
    g_authLogFuncs.log_info = CLogInfo;
    g_authLogFuncs.log_error = CLogError;
    g_authLogFuncs.log_warn = CLogWarn;
    registe_log(&g_authLogFuncs);
}

// Wipes the key and PIN before their memory is given back. The handle is destroyed in the body,
// while mIdentity and mCallbacks, which were passed to get_instance, still exist; members are
// released only after the body ends.
TcpSessionAuthent::~TcpSessionAuthent()
{
    LOG_INFO("~TcpSessionAuthent()");
    RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
    if (!mPin.empty()) {
        RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(&mPin[0]), static_cast<int>(mPin.size()));
    }
    if (mAuthHandle != nullptr) {
        destroy(&mAuthHandle);
        mAuthHandle = nullptr;
    }
}

// Enters the object in the map before creating the library instance, so that a callback can
// already find it. The map holds a strong reference, so the object lives until UnInit or until
// another pairing with the same id replaces it. A failed instance is not reported here; it shows
// later, when OnReceiveData refuses input because mAuthHandle is null.
void TcpSessionAuthent::Init()
{
    {
        std::lock_guard<std::mutex> lock(g_authentMutex);
        g_pairings[mSessionId] = shared_from_this();
    }
    (void)InitAuthHandle();
}

void TcpSessionAuthent::UnInit(const TcpSessionAuthent* owner)
{
    // Declared before the lock guard and so destroyed after it: dropping the last reference runs
    // the destructor, which calls into the library, and that should not happen with the mutex
    // held.
    std::shared_ptr<TcpSessionAuthent> old;  // released after the lock
    std::lock_guard<std::mutex> lock(g_authentMutex);
    if (owner == nullptr) {
        g_pairings.clear();
        return;
    }
    auto it = g_pairings.find(owner->mSessionId);
    // The pointer is compared as well as the id. If a newer pairing has taken the same session id,
    // a late call from the older one leaves the new entry alone.
    if (it != g_pairings.end() && it->second.get() == owner) {
        old.swap(it->second);
        g_pairings.erase(it);
    }
}

// Creates the library instance for this session. The session id placed in the identity is what
// Current later looks up, so it must equal the key used in Init.
int TcpSessionAuthent::InitAuthHandle()
{
    auto identity = std::make_unique<session_identity>();
    identity->session_id = static_cast<uint32_t>(mSessionId);
    // The lengths count the terminating zero: "pwd" gives 4.
    identity->package_name_len = static_cast<uint32_t>(std::strlen(PACKAGE_NAME) + 1);
    identity->service_type_len = static_cast<uint32_t>(std::strlen(SERVICE_TYPE) + 1);
    if (strcpy_s(identity->package_name, sizeof(identity->package_name), PACKAGE_NAME) != 0 ||
        strcpy_s(identity->service_type, sizeof(identity->service_type), SERVICE_TYPE) != 0) {
        return INIT_AUTHHANDLE_FAILED;
    }
    vkey_register_get_hardware_udid_callback(GetDeviceId);
    auto callbacks = std::make_unique<device_auth_callback>();
    callbacks->on_transmit = OnTransmit;
    callbacks->get_protocol_params = OnGetProtocolParams;
    callbacks->set_session_key = OnSetSessionKey;
    callbacks->set_service_result = OnSetServiceResult;
    callbacks->confirm_receive_request = OnConfirmReceiveRequest;
    // On a repeated call the old instance goes first, while the identity and callbacks it was
    // created with are still held; they are replaced only further down.
    if (mAuthHandle != nullptr) {
        destroy(&mAuthHandle);
    }
    mAuthHandle = get_instance(identity.get(), AUTH_HANDLE_TYPE, callbacks.get());
    mIdentity = std::move(identity);
    mCallbacks = std::move(callbacks);
    if (mAuthHandle == nullptr) {
        LOG_ERROR("get authern instance failed");
        return INIT_AUTHHANDLE_FAILED;
    }
    return ACTION_SUCCESS;
}

// Announces this side's id. Without an mSendFunc nothing is sent and the call still reports
// success, so the function has to be set beforehand.
int TcpSessionAuthent::SendHandShakeReq()
{
    Json::Value inner;
    inner["isGenericTrusted"] = false;
    inner["selfId"] = GetDeviceLocalId();
    std::string text = Envelope(OPER_HANDSHAKE, WriteJson(inner));
    if (!mSendFunc) {
        return ACTION_SUCCESS;
    }
    // A handshake that cannot be written leaves nothing to pair with.
    return mSendFunc(text) == ACTION_SUCCESS ? ACTION_SUCCESS : ACTION_FAILED;
}

// Entry point for each pairing message. The handle is checked first because both the handshake and
// the data branch pass it to the library. Any result other than ACTION_SUCCESS means the message
// did not move the pairing forward; in the data branch it is the library's own return value.
int TcpSessionAuthent::OnReceiveData(const std::string& message)
{
    if (mAuthHandle == nullptr || message.empty()) {
        LOG_WARN("invaild parameter");
        return INVALID_INPUT_PARAMETER;
    }
    std::string data;
    int operType = 0;
    int ret = ParseAuthentData(message, data, operType);
    if (ret != ACTION_SUCCESS) {
        LOG_WARN("parse authent data failed");
        return ret;
    }
    switch (operType) {
        case OPER_HANDSHAKE:
            return DoAuthentHandShake(data);
        case OPER_AUTH_DATA:
            return DoAuthentProcess(data);
        case OPER_ABNORMAL_EXIT:
            LOG_WARN("exit abnormal!!! operType: %d", operType);
            return ACTION_FAILED;
        default:
            LOG_WARN("handleReceiveData failed, unhandled operType: %d", operType);
            return ACTION_FAILED;
    }
}

int TcpSessionAuthent::ParseAuthentData(const std::string& message, std::string& data, int& operType)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    Json::Value inner;
    std::string errs;
    try {
        if (!reader->parse(message.data(), message.data() + message.size(), &root, &errs)) {
            LOG_WARN("Json parse data failed");
            return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
        }
        data = root["data"].asString();
        // The inner text is parsed only to prove that it is JSON; the result is dropped and the
        // text itself is passed on. A missing operType reads as 0, which no case in OnReceiveData
        // accepts.
        if (!reader->parse(data.data(), data.data() + data.size(), &inner, &errs)) {
            LOG_WARN("Json parse data failed");
            return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
        }
        // The accessors throw when a value has an unsuitable type, for example text where a number
        // belongs, so peer input of the wrong shape ends in the catch below instead of leaving the
        // function.
        operType = root["operType"].asInt();
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
        return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
    }
    return ACTION_SUCCESS;
}

int TcpSessionAuthent::ParseAuthentHandShake(const std::string& data, bool& isGenericTrusted, std::string& localId,
                                             std::string& peerId)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    try {
        if (!reader->parse(data.data(), data.data() + data.size(), &root, &errs) || !root.isObject()) {
            return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
        }
        isGenericTrusted = root.get("isGenericTrusted", false).asBool();
        // The sender's selfId is this side's peer id. It is also kept in mPeerId, which
        // FillPeerRecord and OnGetProtocolParams read later, so the handshake has to come before
        // the steps that depend on them.
        peerId = root["selfId"].asString();
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
        return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
    }
    mPeerId = peerId;
    localId = GetDeviceLocalId();
    return ACTION_SUCCESS;
}

int TcpSessionAuthent::DoAuthentHandShake(const std::string& data)
{
    bool isGenericTrusted = false;
    std::string localId;
    std::string peerId;
    int rc = ParseAuthentHandShake(data, isGenericTrusted, localId, peerId);
    if (rc != ACTION_SUCCESS) {
        LOG_ERROR("Failed to ParseAuthentHandShake rc:%d", rc);
        return DO_AUTHENTHANDSHAKE_FAILED;
    }
    operation_parameter params{};
    auth_info peer{};
    if (FillIds(params, localId, peerId) != ACTION_SUCCESS || FillPeerRecord(peer) != ACTION_SUCCESS) {
        return ACTION_FAILED;
    }
    PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
    // Reads and clears the flag in one step, so among sessions pairing at once only one sees it
    // set. It is consumed after the message and ids have been checked; a malformed handshake
    // leaves it for the next one.
    bool firstAuth = control.mFirstAuth.exchange(false);
    int trustRc = is_trust_peer(mAuthHandle, &peer);
    bool trusted = trustRc != 0;
    LOG_INFO("DoAuthentHandShake is_trust_peer rc:%d firstAuth:%s", trustRc, firstAuth ? "true" : "false");
    // The shorter route needs all three: the library knows the peer, this is not the first
    // pairing, and the peer says it trusts this side. For example, a known peer that sends
    // isGenericTrusted as false goes through the PIN exchange again.
    if (trusted && !firstAuth && isGenericTrusted) {
        LOG_INFO("trusted device,sts...");
        rc = authenticate_peer(mAuthHandle, &params);
        if (rc != 0) {
            LOG_ERROR("Failed to authenticate_peer rc:%d", rc);
            return DO_AUTHENTHANDSHAKE_FAILED;
        }
    } else {
        LOG_INFO("untrusted device,pake...");
        rc = start_pake(mAuthHandle, &params);
        if (rc != 0) {
            LOG_ERROR("Failed to start_pake rc:%d", rc);
            return DO_AUTHENTHANDSHAKE_FAILED;
        }
    }
    return ACTION_SUCCESS;
}

int TcpSessionAuthent::DoAuthentProcess(const std::string& data)
{
    cJSON* object = cJSON_Parse(data.c_str());
    if (object == nullptr) {
        LOG_ERROR("cJSON_Parse error");
        return ErrorCode::CommonStatus::JSON_PARSE_ERROR;
    }
    // The library takes a cJSON tree, so the text is parsed again here. This function owns the
    // tree and frees it whatever the library returns.
    int ret = receive_data_with_json_object(mAuthHandle, object);
    cJSON_Delete(object);
    return ret;
}

// Completes the pairing when the result is 0 and a whole key has arrived. The key is passed on,
// then wiped and marked unset, so a further success needs a fresh key from OnSetSessionKey. The
// function reports ACTION_SUCCESS in both branches; mAuthenticated tells the outcome.
int TcpSessionAuthent::SendHandleConsultData(int result)
{
    if (result == 0 && mKeySet) {
        mAuthenticated = true;
        if (mAuthSuccessFunc) {
            mAuthSuccessFunc(mSessionKey, static_cast<int>(SESSION_KEY_LEN));
        }
        // The session holds its own copy now.
        RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
        mKeySet = false;
    } else {
        mAuthenticated = false;
    }
    return ACTION_SUCCESS;
}

// Deletes the library's stored record of the peer named in the handshake. With no instance there
// is nothing to ask, which counts as success.
int TcpSessionAuthent::RemoveInfo()
{
    if (mAuthHandle == nullptr) {
        return ACTION_SUCCESS;
    }
    auth_info peer{};
    if (FillPeerRecord(peer) != ACTION_SUCCESS) {
        LOG_ERROR("auth id memcpy_s error!");
        return ACTION_FAILED;
    }
    int ret = delete_local_auth_info(mAuthHandle, &peer);
    LOG_INFO("auth info delete %s.", ret == 0 ? "success" : "failed");
    return ret == 0 ? ACTION_SUCCESS : ACTION_FAILED;
}

// Builds the record used to look up or delete the peer. It announces the same 64-byte length as
// FillIds, and the callers zero the record first, so the bytes after a shorter id are zero.
int TcpSessionAuthent::FillPeerRecord(auth_info& peer) const
{
    peer.length = AUTH_ID_LEN;
    peer.type = 0;
    if (mPeerId.size() > AUTH_ID_LEN) {
        return ACTION_FAILED;
    }
    if (!mPeerId.empty() && memcpy_s(peer.auth_id, sizeof(peer.auth_id), mPeerId.data(), mPeerId.size()) != 0) {
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

std::string TcpSessionAuthent::GetDeviceLocalId()
{
    return SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().localId;
}

std::string TcpSessionAuthent::String2HexString(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xE9 must index digits as 14 and 9, giving "e9",
    // and not become a negative index.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void TcpSessionAuthent::OnTransmit(const session_identity* identity, const void* data, uint32_t length)
{
    LOG_INFO("OnTransmit Call");
    if (identity == nullptr || data == nullptr) {
        return;
    }
    std::shared_ptr<TcpSessionAuthent> self = Current(identity);
    if (!self || !self->mSendFunc) {
        return;
    }
    // The data comes with a length and is not assumed to end in a zero, so the string is built
    // from exactly that many bytes.
    std::string text = Envelope(OPER_AUTH_DATA, std::string(static_cast<const char*>(data), length));
    (void)self->mSendFunc(text);
}

void TcpSessionAuthent::OnGetProtocolParams(const session_identity* identity, int32_t operationCode, mq_pin* pin,
                                            operation_parameter* params)
{
    LOG_INFO("OnGetProtocolParams Call, operationCode %d", operationCode);
    if (identity == nullptr || pin == nullptr || params == nullptr) {
        LOG_ERROR("invalid param");
        return;
    }
    std::shared_ptr<TcpSessionAuthent> self = Current(identity);
    // A local copy of the PIN, wiped below once it has been handed to the library, so no second
    // copy stays behind in freed memory.
    std::string ownPin = self ? self->mPin : std::string();
    std::string peerId = self ? self->mPeerId : std::string();
    if (!ownPin.empty() && memcpy_s(pin->pin, sizeof(pin->pin), ownPin.data(), ownPin.size()) != 0) {
        LOG_ERROR("OnGetProtocolParams memcpy_s error!");
    }
    if (!ownPin.empty()) {
        RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(&ownPin[0]), static_cast<int>(ownPin.size()));
    }
    pin->length = PIN_LEN;
    (void)FillIds(*params, GetDeviceLocalId(), peerId);
}

// Only stores the key. It is not handed to the session until OnSetServiceResult reports 0, so a
// key from an exchange that fails afterwards is never passed on.
void TcpSessionAuthent::OnSetSessionKey(const session_identity* identity, const mq_session_key* key)
{
    LOG_INFO("OnSetSessionKey Call");
    if (identity == nullptr || key == nullptr) {
        LOG_ERROR("invalid param");
        return;
    }
    std::shared_ptr<TcpSessionAuthent> self = Current(identity);
    if (!self) {
        return;
    }
    // Anything but a whole 16-byte key would leave part of the session key unset.
    if (key->length != SESSION_KEY_LEN ||
        memcpy_s(self->mSessionKey, sizeof(self->mSessionKey), key->session_key, key->length) != 0) {
        LOG_ERROR("SetSessionkey memcpy_s error!");
        return;
    }
    self->mKeySet = true;
}

// A result other than 0 is only logged and changes no state. Current has released the map's mutex
// by now, so the success function may call UnInit without blocking on it.
void TcpSessionAuthent::OnSetServiceResult(const session_identity* identity, int32_t result)
{
    LOG_INFO("OnSetServiceResult: result = %d", result);
    std::shared_ptr<TcpSessionAuthent> self = Current(identity);
    if (result == 0 && self) {
        (void)self->SendHandleConsultData(0);
    }
}

int32_t TcpSessionAuthent::OnConfirmReceiveRequest(const session_identity* identity, int32_t operationCode)
{
    LOG_INFO("OnConfirmReceiveRequest Call, operationCode %d", operationCode);
    if (identity == nullptr) {
        LOG_ERROR("invalid param");
        return POINTER_IS_NULL;
    }
    return ACTION_SUCCESS;
}

// Turns the hexadecimal local id into bytes, two digits each: "a1" becomes 10 * 16 + 1 = 161. It
// stops at the end of the id or of the buffer, whichever comes first, and leaves bytes beyond a
// short id untouched. Errors are returned as negative values.
int TcpSessionAuthent::GetDeviceId(unsigned char* deviceId, unsigned int length)
{
    if (deviceId == nullptr) {
        LOG_ERROR("deviceId is nullptr!");
        return -GET_DEVICEID_FAILED;
    }
    std::string id = GetDeviceLocalId();
    if (id.size() % 2 != 0) {
        LOG_WARN("udid is invaild !");
        return -GET_DEVICEID_FAILED;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    for (unsigned int i = 0; 2 * i < id.size() && i < length; ++i) {
        deviceId[i] = static_cast<unsigned char>(nibble(id[2 * i]) * 16 + nibble(id[2 * i + 1]));
    }
    return 0;
}

}  // namespace Nevra
