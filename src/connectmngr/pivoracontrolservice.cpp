/*
 * Runs the PC's control server and sends encrypted commands over it to the phone that has paired.
 * Start fetches or creates the server, hooks up its callbacks, gives it a fresh PIN and then lets
 * it listen. When pairing succeeds, OnSessionStatus stores the served session with a copy of its
 * key; a status other than success drops both. SendCmd and GetSessionKey read that state under
 * mMutex, and Stop ends the server before it forgets the key.
 */
#include "pivoracontrolservice.h"

#include <vector>

#include "connectmngr/controlhandler.h"
#include "connectmngr/netforward.h"
#include "dravoauth.h"
#include "errorcode.h"
#include "fileshare/filesharemanager.h"
#include "randomcode.h"
#include "tcpmngr/tcpserver.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_CONNECTMNGR"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpErrorCode;

namespace {
constexpr int CIPHER_MODE = 1;
constexpr unsigned int IV_LEN = 16;
// Limits the plaintext, not the sealed buffer: a command of 4096 bytes needs 4096 + 16 = 4112 once
// encrypted, well within the int lengths the cipher call takes.
constexpr unsigned long MAX_CMD_LEN = 4096;
}  // namespace

PivoraControlService::PivoraControlService()
    : mServer(nullptr), mCurrentSession(nullptr), mPort(0), mSessionKey{}, mFirstAuth(false), mPaired(false)
{
}

PivoraControlService::~PivoraControlService()
{
    LOG_INFO("Pivora Control Service destruct");
    ForgetKey();
    if (!mPin.empty()) {
        RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(&mPin[0]), static_cast<int>(mPin.size()));
    }
}

// OnSessionStatus and Stop call this with mMutex held; the destructor calls it without the lock,
// since no other thread may use the object by then.
void PivoraControlService::ForgetKey()
{
    RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
    mPaired = false;
}

int PivoraControlService::DrawPin()
{
    unsigned char digits[PIN_LEN + 1] = {0};
    if (RandomCode::GetPinRandNum(digits, PIN_LEN) != 0) {
        LOG_ERROR("get random pincode failed.");
        return ACTION_FAILED;
    }
    mPin.assign(reinterpret_cast<const char*>(digits), PIN_LEN);
    RandomCode::ClearSenData(digits, sizeof(digits));
    return ACTION_SUCCESS;
}

int PivoraControlService::Start()
{
    LOG_INFO("Start pivora control service");
    TcpServerManager& manager = SingletonNew<TcpServerManager>::GetInstance();
    {
        // The server is shared through the manager's table, so a second Start picks up the same
        // object; an entry holding null counts as absent and is replaced.
        std::lock_guard<std::mutex> lock(manager.mServersMutex);
        auto it = manager.mServers.find(CONTROL_SERVER);
        if (it != manager.mServers.end() && it->second) {
            mServer = it->second;
        } else {
            mServer = std::make_shared<TcpServer>(std::make_unique<ControlHandler>());
            manager.mServers[CONTROL_SERVER] = mServer;
        }
    }
    // Both callbacks capture a bare this, so the service has to outlive the server's use of them.
    // They are set before mServer->Start so that the first session already reports here.
    mServer->mSessionConnectedCb = [this](std::shared_ptr<TcpSession>& session) { OnPeerConnected(session); };
    mServer->mSessionStatusCb = [this](int code) { OnSessionStatus(code); };
    mServer->mShouldAuth = true;
    // The phone's file messages go to the file-transfer manager unless another handler was set.
    if (mFileTransfer.load() == nullptr) {
        mFileTransfer = &SingletonNew<FileShareManager>::GetInstance();
    }
    // The PIN is in place before the first phone can connect, so no session pairs without one.
    int ret = DrawPin();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    mServer->SetPin(mPin);
    mFirstAuth = true;
    ret = mServer->Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start tcp service");
        return ret;
    }
    LOG_INFO("Enable control service net forward");
    mPort = mServer->GetListenPort();
    ret = EnableNetForward(mPort);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start tcp service");
        return ret;
    }
    return ACTION_SUCCESS;
}

// Hands the PIN out through the argument and ignores what it held. A PIN drawn by Start is reused,
// so the caller gets the same digits the server was given; one is drawn here when none exists yet.
int PivoraControlService::SetPin(std::string& pin)
{
    if (mPin.empty() && DrawPin() != ACTION_SUCCESS) {
        return ACTION_FAILED;
    }
    pin = mPin;
    if (mServer) {
        mServer->SetPin(mPin);
    }
    return ACTION_SUCCESS;
}

void PivoraControlService::OnPeerConnected(std::shared_ptr<TcpSession>& session)
{
    // Several sessions may wait to pair at once: the current session is the one that pairs and
    // so takes the phone's slot (its status 619 below), not the latest to connect.
    (void)session;
}

void PivoraControlService::OnSessionStatus(int code)
{
    // Only the session holding the phone's slot reports here (the server keeps the statuses of
    // waiting sessions to itself).
    std::shared_ptr<TcpServer> server = mServer;
    // Asked before mMutex is taken, so this service's lock is not held during a call into the
    // server.
    std::shared_ptr<TcpSession> served = server ? server->GetServedSession() : nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    if (code == TCP_SESSION_AUTH_SUCCESS) {
        mCurrentSession = served;
        // The old key goes first: if the copy below fails, mPaired stays false and commands are
        // refused instead of going out under the previous session's key.
        ForgetKey();
        if (mCurrentSession && mCurrentSession->CopySessionKey(mSessionKey, sizeof(mSessionKey))) {
            mPaired = true;
        }
        return;
    }
    mCurrentSession.reset();
    ForgetKey();
}

std::shared_ptr<TcpSession> PivoraControlService::GetCurrentSession()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentSession;
}

bool PivoraControlService::GetSessionKey(unsigned char* key, unsigned int len)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (key == nullptr || len != SESSION_KEY_LEN || !mPaired || !mCurrentSession || !mCurrentSession->IsPaired()) {
        return false;
    }
    return memcpy_s(key, len, mSessionKey, sizeof(mSessionKey)) == 0;
}

int PivoraControlService::Stop()
{
    if (mServer) {
        mServer->Stop();
    }
    // The lock covers just the snapshot; RemoveAuthentInfo runs after its release. The paired flag
    // has to be read before ForgetKey clears it, or the removal would be skipped every time.
    std::shared_ptr<TcpSession> session;
    bool paired = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        session = mCurrentSession;
        paired = mPaired;
        // The session ended with the server: its key goes too.
        ForgetKey();
    }
    if (session && paired) {
        LOG_INFO("RemoveAuthentInfo");
        int ret = session->RemoveAuthentInfo();
        if (ret != ACTION_SUCCESS) {
            LOG_ERROR("RemoveAuthentInfo failed! ret:%d", ret);
            return ACTION_FAILED;
        }
    }
    return ACTION_SUCCESS;
}

int PivoraControlService::SendCmd(const char* data, unsigned long length, unsigned int id)
{
    std::shared_ptr<TcpSession> session;
    unsigned char key[SESSION_KEY_LEN] = {0};
    bool paired = false;
    {
        // Session and key are copied under one lock, so a status change arriving meanwhile cannot
        // match one session with another's key; encryption and sending then work on the copies.
        std::lock_guard<std::mutex> lock(mMutex);
        session = mCurrentSession;
        paired = mPaired && session && session->IsPaired();
        if (paired && memcpy_s(key, sizeof(key), mSessionKey, sizeof(mSessionKey)) != 0) {
            paired = false;
        }
    }
    if (!session || data == nullptr || length == 0 || length > MAX_CMD_LEN) {
        LOG_ERROR("cmd transfer channel is nullptr or invalid data");
        return ACTION_FAILED;
    }
    // Never under a zero or stale key: only a session that paired in this run carries commands.
    if (!paired) {
        LOG_ERROR("cmd transfer channel is not paired");
        return ACTION_FAILED;
    }
    std::vector<char> sealed(length + IV_LEN, 0);
    int outLen = 0;
    bool ok = Dravo::DravoAuth::GetInstance()->DravoEncryptData(CIPHER_MODE, key, data, static_cast<int>(length),
                                                                sealed.data(), &outLen);
    RandomCode::ClearSenData(key, sizeof(key));
    // A true result is not enough: the output must be exactly 16 bytes longer than the input, so a
    // command of 100 bytes has to give 116, or nothing is sent.
    if (!ok || outLen != static_cast<int>(length + IV_LEN)) {
        LOG_ERROR("cmd encrypt failed, len %d", outLen);
        return ErrorCode::AuthentStatus::DRAVO_ENCRYPT_FAILED;
    }
    if (session->SendData(sealed.data(), sealed.size(), id) != ACTION_SUCCESS) {
        LOG_ERROR("cmd send failed");
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

}  // namespace Nevra
