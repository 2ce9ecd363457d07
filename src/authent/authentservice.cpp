/*
 * Pairs a phone by PIN and starts the cast with the resulting key. Messages enter through
 * AuthentProcess, which lets a session move from NONE through ACCEPTED and PAIRED to CONSULTED and
 * drops what is out of order. The authentication library reports back through callbacks that
 * supply the PIN, store the session key and record the result. mHandleMutex guards the library
 * handle and is taken before mStateMutex (device record, key, phase) or mPinMutex when they nest.
 * Separate threads refresh the PIN, watch the hotspot and run the cast.
 */
#include "authentservice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include <cjson/cJSON.h>
#include <json/json.h>

#include "diroperator.h"
#include "discovery/codetext.h"
#include "discovery/discoveryservice.h"
#include "errorcode.h"
#include "randomcode.h"
#include "velkeystore.h"

#define LOG_TAG "PIVORA_CONNECTAUTHENT"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;

namespace {
constexpr const char* PACKAGE_NAME = "com.velmora.sorvek";
constexpr const char* SERVICE_TYPE = "pwd";
constexpr int32_t AUTH_HANDLE_TYPE = 2;
constexpr uint32_t AUTH_ID_LEN = 64;
constexpr int CONSULT_WRONG_PIN = 1;
constexpr int CONSULT_REFUSED = 9;
constexpr int CONSULT_NEW_PIN = 10;

enum OperType : int { OPER_HANDSHAKE = 1, OPER_AUTH_DATA = 2, OPER_CONSULT = 3 };

// Has static storage because the library is given its address.
const log_func_group g_logGroup = {CLogDebug, CLogInfo, CLogError, CLogWarn};

DiscoveryService& Discovery()
{
    return SingletonNew<DiscoveryService>::GetInstance();
}
}  // namespace

AuthentService::AuthentService()
{
    registe_log(&g_logGroup);
}

AuthentService::~AuthentService()
{
    LOG_INFO("AuthentService destruct");
    mPinRefreshStop = true;
    // The threads use the members and mutexes of this object, so they end before anything is wiped
    // or destroyed.
    JoinThreads();
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        WipeKey();
    }
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(mPinCode), sizeof(mPinCode));
    }
    std::lock_guard<std::recursive_mutex> lock(mHandleMutex);
    if (mAuthHandle != nullptr) {
        destroy(&mAuthHandle);
    }
}

void AuthentService::JoinThreads()
{
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        // Set under the mutex the waiting threads use, so the change cannot fall between their
        // check of the flag and their sleep and be missed.
        mQuit = true;
    }
    mThreadCond.notify_all();
    for (std::thread* t : {&mRefreshThread, &mWatchThread, &mCastThread}) {
        // A thread that joined itself would deadlock or throw, so the calling thread is skipped.
        // The cast thread does not watch mQuit; its join lasts until OnConnect returns.
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) {
            t->join();
        }
    }
}

void AuthentService::SetDeviceInfo(const DeviceInfo& info)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    mDeviceInfo = info;
    // A new phone (or a new start) begins its pairing from nothing.
    mPhase = Phase::NONE;
    mPhaseSession = -1;
    mSessionWrongPins = 0;
}

std::string AuthentService::RemoteId()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDeviceInfo.remoteId;
}

std::string AuthentService::LocalId()
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDeviceInfo.localId;
}

std::string AuthentService::GetPinCode()
{
    std::lock_guard<std::mutex> lock(mPinMutex);
    return std::string(mPinCode);
}

// Replaces the PIN; callers hold mPinMutex. On failure the previous PIN stays in place, and on
// success the temporary digits are wiped.
int AuthentService::DrawPin()
{
    unsigned char digits[PIN_LEN];
    int ret = RandomCode::GetPinRandNum(digits, PIN_LEN);
    if (ret != 0) {
        LOG_ERROR("get random pincode failed. error code: %s", CodeText(ret).c_str());
        return ret;
    }
    std::memcpy(mPinCode, digits, PIN_LEN);
    mPinCode[PIN_LEN] = '\0';
    RandomCode::ClearSenData(digits, sizeof(digits));
    return ACTION_SUCCESS;
}

// The refresh thread and InitAuthHandle call this with mPinMutex held, and that mutex is not
// recursive. The callback must therefore use its argument and not call GetPinCode, which would
// block on the same lock.
void AuthentService::ReportPin()
{
    if (mPinCodeCb) {
        mPinCodeCb(std::string(mPinCode));
    }
}

int AuthentService::Start()
{
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        int ret = DrawPin();
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("get random pincode failed., error code: %s", CodeText(ret).c_str());
            return ret;
        }
        mPinErrorCount = 0;
    }
    ReportPin();
    // The refresh thread of an earlier start ends before this start's begins.
    if (mRefreshThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mThreadMutex);
            mRefreshQuit = true;
        }
        mThreadCond.notify_all();
        mRefreshThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        // Cleared only after the join; clearing it sooner could let the old thread miss its signal
        // and keep the join waiting.
        mRefreshQuit = false;
    }
    mRefreshThread = std::thread(&AuthentService::ScheduledRefreshPinCode, this);
    (void)RemoveFile();
    int ret = SingletonNew<DirOperator>::GetInstance().CreateOthersDir();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Start DIR_OPERATOR.CreateOthersDir failed, error code: %s", CodeText(ret).c_str());
        return ret;
    }
    mRunning = true;
    return ACTION_SUCCESS;
}

// Runs in two stages: it idles until the first accepted handshake, then counts ticks and draws a
// new PIN each time the count reaches a multiple of the refresh period. It ends when an exchange
// succeeds or a quit flag is set.
void AuthentService::ScheduledRefreshPinCode()
{
    // Waits one tick; false means that a quit flag ended the wait.
    auto tick = [this] {
        std::unique_lock<std::mutex> lock(mThreadMutex);
        return !mThreadCond.wait_for(lock, std::chrono::milliseconds(sTickMs.load()),
                                     [this] { return mQuit || mRefreshQuit; });
    };
    while (!mHandshakeDone) {
        if (!tick()) {
            return;
        }
    }
    int counter = 1;
    while (!mPinRefreshStop) {
        if (!tick()) {
            return;
        }
        if (mPinRenewed) {
            std::lock_guard<std::mutex> lock(mPinMutex);
            mPinRenewed = false;
            // Counts the current tick as the first of a new period, so a PIN just drawn by
            // InitAuthHandle is not replaced early. With a period of 30, the next draw comes 29
            // ticks later.
            counter = 2;
        } else if (counter % sPinRefreshSeconds.load() == 0) {
            std::lock_guard<std::mutex> lock(mPinMutex);
            if (DrawPin() == ACTION_SUCCESS) {
                mPinErrorCount = 0;
                ReportPin();
            }
            // Advances even after a failed draw, so the next attempt comes a full period later.
            ++counter;
        } else {
            ++counter;
        }
    }
}

int AuthentService::RemoveFile() const
{
    if (SingletonNew<DirOperator>::GetInstance().GetOthersDir().empty()) {
        LOG_ERROR("RemoveFile DIR_OPERATOR.GetOthersDir failed");
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Callers hold mStateMutex. Clearing mHaveKey makes CopySessionKey refuse until a new key arrives.
void AuthentService::WipeKey()
{
    RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
    std::memset(mSessionKey, 0, sizeof(mSessionKey));
    mHaveKey = false;
}

int AuthentService::Stop()
{
    mRunning = false;
    if (RemoveFile() != ACTION_SUCCESS) {
        LOG_ERROR("Stop RemoveFile error");
    }
    // Held to the end so that no other thread uses the handle while it is destroyed. The mutex is
    // recursive because DeleteTrustOnce locks it again.
    std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
    int trustType = 0;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        WipeKey();
        trustType = mDeviceInfo.trustType;
    }
    // Without a handle there is nothing to release, so a repeated stop still succeeds.
    if (mAuthHandle == nullptr) {
        return ACTION_SUCCESS;
    }
    // Deleting the stored key needs a live handle, so it comes before destroy.
    if (trustType == 1) {
        DeleteTrustOnce();
    }
    destroy(&mAuthHandle);
    return ACTION_SUCCESS;
}

// Trust given for this time only: the phone's stored key goes as soon as it has served.
void AuthentService::DeleteTrustOnce()
{
    std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
    if (mAuthHandle == nullptr) {
        return;
    }
    auth_info peer{};
    peer.length = AUTH_ID_LEN;
    std::string id = RemoteId();
    // The structure starts zeroed and its length is fixed at 64, so a 40-byte id is followed by 24
    // zero bytes; a longer id is cut to 64.
    std::memcpy(peer.auth_id, id.data(), std::min<size_t>(id.size(), AUTH_ID_LEN));
    peer.type = 1;
    int ret = delete_local_auth_info(mAuthHandle, &peer);
    LOG_INFO("auth info delete %s.", ret == 0 ? "success" : "failed");
}

// Asks the library whether it already trusts the phone. A missing handle or an id over 64 bytes
// counts as not trusted, which leads the handshake to ask the user.
bool AuthentService::GetMarlekTrusted()
{
    auth_info peer{};
    peer.length = AUTH_ID_LEN;
    std::string id = RemoteId();
    if (id.size() > AUTH_ID_LEN) {
        LOG_ERROR("auth id memcpy_s error!");
        return false;
    }
    std::memcpy(peer.auth_id, id.data(), id.size());
    peer.type = 1;
    std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
    bool trusted = mAuthHandle != nullptr && is_trust_peer(mAuthHandle, &peer) != 0;
    LOG_INFO("Get Device trusted flag = %s.", trusted ? "true" : "false");
    return trusted;
}

// Unpacks two layers: the message is a JSON object whose "data" member is a string holding a
// second JSON text, as in {"operType":1,"data":"{\"deviceName\":\"A\"}"}. The caller gets that
// inner text unparsed.
int AuthentService::ParseAuthentData(const std::string& message, std::string& data, int& operType)
{
    Json::Value outer;
    Json::Value inner;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        if (!reader->parse(message.data(), message.data() + message.size(), &outer, nullptr) || !outer.isObject()) {
            LOG_WARN("Json parse data failed");
            return JSON_PARSE_ERROR;
        }
        data = outer["data"].asString();
        if (!reader->parse(data.data(), data.data() + data.size(), &inner, nullptr)) {
            LOG_WARN("Json parse data failed");
            return JSON_PARSE_ERROR;
        }
        // A missing operType reads as 0, which matches no step and is dropped by AuthentProcess. A
        // value of the wrong type throws and ends in the catch below.
        operType = outer["operType"].asInt();
        if (operType == OPER_HANDSHAKE) {
            std::string name = inner["deviceName"].asString();
            std::lock_guard<std::mutex> lock(mStateMutex);
            mDeviceInfo.remoteName = name;
        }
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
        return JSON_PARSE_ERROR;
    }
    return ACTION_SUCCESS;
}

// Builds a new library handle for the session and swaps it in last, so a failure on the way leaves
// the existing handle in place.
int AuthentService::InitAuthHandle(int sessionId)
{
    std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
    mSessionId = sessionId;
    auto identity = std::make_unique<session_identity>();
    identity->session_id = static_cast<uint32_t>(sessionId);
    // The lengths count the terminating zero: "pwd" gives 4.
    identity->package_name_len = static_cast<uint32_t>(std::strlen(PACKAGE_NAME) + 1);
    std::memcpy(identity->package_name, PACKAGE_NAME, identity->package_name_len);
    identity->service_type_len = static_cast<uint32_t>(std::strlen(SERVICE_TYPE) + 1);
    std::memcpy(identity->service_type, SERVICE_TYPE, identity->service_type_len);
    AuthentServiceImpl::VkeyStorageRegisterFileCallbacks();
    AuthentServiceImpl::VkeyRegisterGetDeviceIdCallback();
    auto callbacks = std::make_unique<device_auth_callback>();
    callbacks->on_transmit = AuthentServiceImpl::OnTransmit;
    callbacks->get_protocol_params = AuthentServiceImpl::OnGetProtocolParams;
    callbacks->set_session_key = AuthentServiceImpl::OnSetSessionKey;
    callbacks->set_service_result = AuthentServiceImpl::OnSetServiceResult;
    callbacks->confirm_receive_request = AuthentServiceImpl::OnConfirmReceiveRequest;
    hc_handle handle = get_instance(identity.get(), AUTH_HANDLE_TYPE, callbacks.get());
    if (handle == nullptr) {
        LOG_ERROR("get authern instance failed");
        return ACTION_FAILED;
    }
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        // True from the third wrong PIN on. The new PIN is drawn before the handle is swapped in,
        // and mPinRenewed tells the refresh thread to restart its period.
        if (mPinErrorCount > 2) {
            int ret = DrawPin();
            if (ret != ACTION_SUCCESS) {
                destroy(&handle);
                return ret;
            }
            ReportPin();
            mPinErrorCount = 0;
            mPinRenewed = true;
        }
    }
    // The old handle goes before the identity and callbacks it was created with are replaced
    // below.
    if (mAuthHandle != nullptr) {
        destroy(&mAuthHandle);
    }
    mSessionIdentity = std::move(identity);
    mAuthCallbacks = std::move(callbacks);
    mAuthHandle = handle;
    return ACTION_SUCCESS;
}

// Takes one message from the phone through parsing, the order check and handle setup, then passes
// it to its step. Parsing comes first because the order check needs operType.
int AuthentService::AuthentProcess(int sessionId, const unsigned char* data, int length)
{
    if (data == nullptr || length < 0) {
        LOG_WARN("invaild parameter");
        return INVALID_INPUT_PARAMETER;
    }
    std::string message(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    std::string inner;
    int operType = 0;
    int ret = ParseAuthentData(message, inner, operType);
    if (ret != ACTION_SUCCESS || inner.empty()) {
        LOG_WARN("parse authent data failed");
        return ret != ACTION_SUCCESS ? ret : JSON_PARSE_ERROR;
    }
    // Each phone goes handshake, exchange, consult, once each in that order; a refused phone
    // and anything out of order is dropped here.
    bool newSession = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // A different session id restarts the sequence and its wrong-PIN count, so a refusal binds
        // only the session that earned it.
        if (sessionId != mPhaseSession) {
            newSession = true;
            mPhase = Phase::NONE;
            mPhaseSession = sessionId;
            mSessionWrongPins = 0;
        }
        // For example, exchange data (2) in phase NONE is dropped, and so is a second handshake
        // (1) once the phase is ACCEPTED. REFUSED and CONSULTED match no line, so such a session
        // gets nothing further through.
        bool inOrder = (operType == OPER_HANDSHAKE && mPhase == Phase::NONE) ||
                       (operType == OPER_AUTH_DATA && mPhase == Phase::ACCEPTED) ||
                       (operType == OPER_CONSULT && mPhase == Phase::PAIRED);
        if (!inOrder) {
            LOG_WARN("pairing message dropped, operType: %d", operType);
            return ACTION_FAILED;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
        // A new phone never inherits the exchange (or the session) of one that went away.
        bool fresh = mAuthHandle == nullptr || newSession || mSessionId != sessionId;
        if (fresh && InitAuthHandle(sessionId) != ACTION_SUCCESS) {
            LOG_WARN("Failed to init authhandle");
            return ACTION_FAILED;
        }
    }
    // The handshake may wait on the user: no lock is held over it, so a stop is never stuck.
    if (operType == OPER_HANDSHAKE) {
        return AuthentDoHandShake(sessionId);
    }
    std::lock_guard<std::recursive_mutex> handleLock(mHandleMutex);
    switch (operType) {
        case OPER_AUTH_DATA: {
            cJSON* object = cJSON_Parse(inner.c_str());
            // Inner text that cJSON cannot parse is ignored and reported as success; the phase
            // stays as it was.
            if (object == nullptr) {
                return ACTION_SUCCESS;
            }
            ret = receive_data_with_json_object(mAuthHandle, object);
            cJSON_Delete(object);
            // The library's own callback asked for a fresh handle; it is made only now that the
            // library has returned, never from inside it.
            bool renew = false;
            {
                std::lock_guard<std::mutex> lock(mStateMutex);
                renew = mRenewHandle;
                mRenewHandle = false;
            }
            if (renew) {
                (void)Stop();
                (void)InitAuthHandle(mSessionId);
            }
            return ret;
        }
        case OPER_CONSULT:
            // The consult handler receives the whole outer message, not just the inner text.
            return mImpl.HandleConsultData(sessionId, message);
        default:
            LOG_WARN("handleReceiveData failed, unhandled operType: %d", operType);
            return ACTION_SUCCESS;
    }
}

// Decides whether the phone may go on. A phone the library already trusts passes without a
// question; otherwise the user is asked, and trust type 0 means refusal, 1 once and 2 always.
int AuthentService::AuthentDoHandShake(int sessionId)
{
    DeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        info = mDeviceInfo;
    }
    Discovery().OnAuthentEvent(AUTH_HANDSHAKE_START, info);
    LOG_INFO("start handshake");
    mPeerTrusted = GetMarlekTrusted();
    if (!mPeerTrusted) {
        Discovery().OnAuthentEvent(AUTH_ASK_USER, info);
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Only the answer is copied back, so other changes made to the shared record during the
        // wait are kept.
        mDeviceInfo.trustType = info.trustType;
        if (info.trustType == 0) {
            LOG_ERROR("authent failed, user untrust this device");
            mPhase = Phase::REFUSED;
        }
    }
    if (info.trustType == 0 && !mPeerTrusted) {
        mImpl.SendHandleConsultData(CONSULT_REFUSED);
        return ACTION_SUCCESS;
    }
    LOG_INFO("user trust device type %s", info.trustType == 2 ? "always" : "onetime");
    // Releases the refresh thread from its first stage, so the PIN's period starts now.
    mHandshakeDone = true;
    // The watcher is started once; assigning a new thread over one still joinable would terminate
    // the process.
    if (!mWatchStarted) {
        mWatchStarted = true;
        mWatchThread = std::thread(&AuthentService::CheckConnectStatusProc, this);
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Set before the handshake reply is sent, so that the phone's exchange data finds the
        // phase it needs.
        mPhase = Phase::ACCEPTED;
    }
    return mImpl.HandleHandshakeData(sessionId, 5.0);
}

// Gives the library both ids and the current PIN. The state lock is released before the PIN lock
// is taken, so the two are never nested here.
void AuthentService::FillProtocolParams(mq_pin* pin, operation_parameter* params)
{
    DeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        info = mDeviceInfo;
    }
    params->self_auth_id_len = AUTH_ID_LEN;
    params->peer_auth_id_len = AUTH_ID_LEN;
    params->key_length = SESSION_KEY_LEN;
    if (info.remoteId.size() > AUTH_ID_LEN) {
        LOG_ERROR("peer auth id memcpy_s error!");
        return;
    }
    std::memset(params->peer_auth_id, 0, sizeof(params->peer_auth_id));
    std::memcpy(params->peer_auth_id, info.remoteId.data(), info.remoteId.size());
    if (info.localId.size() > AUTH_ID_LEN) {
        LOG_ERROR("self auth id memcpy_s error!");
        return;
    }
    // Zeroed first, so an id shorter than the field carries no leftover bytes.
    std::memset(params->self_auth_id, 0, sizeof(params->self_auth_id));
    std::memcpy(params->self_auth_id, info.localId.data(), info.localId.size());
    std::lock_guard<std::mutex> lock(mPinMutex);
    pin->length = PIN_LEN;
    std::memcpy(pin->pin, mPinCode, PIN_LEN);
}

void AuthentService::OnSessionKey(const unsigned char* key, uint32_t length)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    // The copy is capped at SESSION_KEY_LEN, the size that CopySessionKey hands out.
    std::memcpy(mSessionKey, key, std::min<uint32_t>(length, SESSION_KEY_LEN));
    mHaveKey = true;
}

// The caller's buffer must hold SESSION_KEY_LEN bytes. It is left untouched when false is
// returned, which happens before a key arrives and after a wipe.
bool AuthentService::CopySessionKey(unsigned char* key)
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (!mHaveKey) {
        return false;
    }
    std::memcpy(key, mSessionKey, SESSION_KEY_LEN);
    return true;
}

// Handles the library's verdict on an exchange. Success stops the PIN refresh and opens the
// consult step. A wrong PIN leaves the phase at ACCEPTED so that the phone may try again; other
// results change nothing.
void AuthentService::OnExchangeResult(int32_t result)
{
    if (result == VEL_RESULT_SUCCESS) {
        mPinRefreshStop = true;
        std::lock_guard<std::mutex> lock(mStateMutex);
        mPhase = Phase::PAIRED;
        return;
    }
    if (result != VEL_RESULT_WRONG_SECRET) {
        return;
    }
    bool renewed = false;
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        ++mPinErrorCount;
        // The first two wrong PINs ask for another try, and the third announces a new PIN. The
        // count is left above 2 because InitAuthHandle draws the new PIN on seeing it.
        renewed = mPinErrorCount > 2;
    }
    if (renewed) {
        LOG_WARN("Input 3 incorrect pincode, regenerate.");
    }
    mImpl.SendHandleConsultData(renewed ? CONSULT_NEW_PIN : CONSULT_WRONG_PIN);
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Picked up by AuthentProcess after the library call returns, since the handle must not be
    // destroyed from inside its own callback.
    mRenewHandle = true;
    // A session may not guess forever: past the limit it is dropped.
    if (++mSessionWrongPins >= MAX_WRONG_PINS_PER_SESSION) {
        // This count is separate from mPinErrorCount: a fresh PIN does not reset it, only a new
        // session or SetDeviceInfo does.
        LOG_WARN("too many wrong pincodes, session dropped");
        mPhase = Phase::REFUSED;
    }
}

void AuthentService::RestartExchange()
{
    (void)Stop();
    (void)InitAuthHandle(mSessionId);
    std::lock_guard<std::mutex> lock(mStateMutex);
    // The new handle has completed no exchange, so a paired session steps back to where exchange
    // data is accepted again.
    if (mPhase == Phase::PAIRED) {
        mPhase = Phase::ACCEPTED;
    }
}

void AuthentService::StartCast(int port)
{
    DeviceInfo record;
    std::array<unsigned char, SESSION_KEY_LEN> key{};
    {
        // One locked section takes the record and the key and then wipes the member, so no other
        // thread can change the key in between.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mDeviceInfo.port = port;
        mPhase = Phase::CONSULTED;
        record = mDeviceInfo;
        std::memcpy(key.data(), mSessionKey, SESSION_KEY_LEN);
        // The cast takes its own copy of the key; ours is no longer needed.
        WipeKey();
    }
    mImpl.SendHandleConsultData(0);
    // One-time trust ends here, once the exchange has served its purpose.
    if (record.trustType == 1) {
        DeleteTrustOnce();
    }
    // Waits for an earlier cast's OnConnect to return; assigning over a joinable thread would
    // terminate the process.
    if (mCastThread.joinable()) {
        mCastThread.join();
    }
    // The record and key are captured by value because the thread outlives this call; mutable lets
    // it wipe its key afterwards.
    mCastThread = std::thread([record, key]() mutable {
        (void)Discovery().OnConnect(record, key.data());
        RandomCode::ClearSenData(key.data(), static_cast<int>(key.size()));
    });
}

void AuthentService::CheckConnectStatusProc()
{
    LOG_INFO("start check wifi connect state thread!");
    auto stationsPresent = [this] {
        IHotspotStatus* hotspot = mHotspot.load();
        // A missing hotspot object counts as no station present, which ends the watch.
        return hotspot != nullptr && hotspot->IsWifiConnected();
    };
    while (stationsPresent()) {
        std::unique_lock<std::mutex> lock(mThreadMutex);
        // True means that JoinThreads asked for the end, so the thread leaves without reporting a
        // disconnect.
        if (mThreadCond.wait_for(lock, std::chrono::milliseconds(sTickMs.load()), [this] { return mQuit; })) {
            return;
        }
    }
    // Stop clears mRunning, so losing the Wi-Fi after a stop is not reported as an error.
    if (mRunning) {
        Discovery().OnError(ErrorCode::WifiManagerStatus::WIFI_DISCONNECTED);
    }
}

}  // namespace Nevra
