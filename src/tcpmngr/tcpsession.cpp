/*
 * Carries one peer's framed conversation over a TCP descriptor, from an optional handshake to
 * handing messages to the handler. Start sends the handshake request when authentication is on,
 * then detaches a reader thread that repeats ReadData and DealMsg until one fails or mRunning
 * drops. Until the peer is authenticated, payloads go to the authenticator, which replies through
 * SendData and delivers the key to OnAuthSuccess; later payloads are decrypted with that key
 * before the handler sees them. Authentication and the error callback have to be set before Start,
 * since the reader uses both. StopRunning is the one gate for ending, and the reader wipes the key
 * on its way out.
 */
#include "tcpsession.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "errorcode.h"
#include "peerbudget.h"
#include "dravoauth.h"
#include "randomcode.h"
#include "tcpsessionauthent.h"
#include "threadstart.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_TCPMNGR"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpErrorCode;
using namespace ErrorCode::AuthentStatus;

namespace {
constexpr int CIPHER_MODE = 1;
constexpr unsigned int IV_LEN = 16;

// Each byte is widened before its shift, because an unsigned char promotes to int and a top byte
// of 0x80 or more would reach the sign bit. Bytes 00 00 01 02 give 258.
uint32_t GetBe32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Negative codes are looked up as ACTION_FAILED, the others as they are.
std::string CodeText(int code)
{
    return ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(code < 0 ? ACTION_FAILED : code);
}
}  // namespace

// The name is read from the member mHandler, as the parameter has been moved from by then; this
// needs mHandler declared before mName in the class. A null handler gives an empty name.
TcpSession::TcpSession(int fd, std::shared_ptr<TcpMsgHandler> handler)
    : mId(fd),
      mRunning(false),
      mCheckVersion(false),
      mShouldAuth(false),
      mSessionKey{},
      mSocket(fd),
      mHandler(std::move(handler)),
      mName(mHandler ? mHandler->GetName() : std::string()),
      mMaxLen(MAX_FRAME_LEN),
      mMagic(FRAME_MAGIC),
      mPaired(false)
{
}

// The descriptor is released here and not when the session stops, so its number cannot be reused
// while a reader still holds a reference. The budget gets its place back only after the close.
TcpSession::~TcpSession()
{
    RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
    mSocket.Close();
    if (mCountedLeaving.load()) {
        PeerBudget::GiveLeaving();
    }
}

// Asks the kernel for received bytes that nobody has read yet, without consuming them. A closed
// descriptor or a failed ioctl counts as none.
bool TcpSession::HasUnread() const
{
    int unread = 0;
    const int fd = mSocket.GetFd();
    return fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

void TcpSession::CountUntilClosed()
{
    // The exchange lets only the first call take a place, which matches the single give in the
    // destructor.
    if (!mCountedLeaving.exchange(true)) {
        PeerBudget::TakeLeaving();
    }
}

void TcpSession::RegSessionErrorCallBack(const SessionErrorCallBack& cb)
{
    mSessionErrorCallBack = cb;
}

void TcpSession::SetShouldAuth(bool shouldAuth)
{
    mShouldAuth = shouldAuth;
    LOG_INFO("%s set authent enable %s", mName.c_str(), shouldAuth ? "true" : "false");
}

int TcpSession::Start()
{
    LOG_INFO("%s session start", mName.c_str());
    if (mCancelled) {
        return ACTION_FAILED;
    }
    // Set before the handshake request, because SendData refuses to send while the session is not
    // running.
    mRunning = true;
    mCheckVersion = true;
    if (mShouldAuth) {
        auto authent = std::make_shared<TcpSessionAuthent>(mId, mPin);
        authent->Init();
        // The session owns the authenticator and the authenticator owns these callbacks, so a
        // strong reference here would be a cycle: the session would never be destroyed and its
        // descriptor never closed.
        std::weak_ptr<TcpSession> weak = weak_from_this();
        authent->mSendFunc = [weak](const std::string& text) -> int {
            std::shared_ptr<TcpSession> self = weak.lock();
            if (!self) {
                return ACTION_FAILED;
            }
            return self->SendData(text.data(), text.size(), 0);
        };
        authent->mAuthSuccessFunc = [weak](const unsigned char* key, int len) {
            std::shared_ptr<TcpSession> self = weak.lock();
            if (self) {
                self->OnAuthSuccess(key, len);
            }
        };
        {
            std::lock_guard<std::mutex> lock(mAuthMutex);
            mAuthent = authent;
        }
        if (authent->SendHandShakeReq() != ACTION_SUCCESS) {
            return ACTION_FAILED;
        }
    }
    // The thread owns a reference, so the session outlives its reader; the group, if any,
    // learns when the reader has let go of it.
    std::shared_ptr<TcpSession> self = shared_from_this();
    std::shared_ptr<ReaderGroup> group = mReaderGroup;
    if (group) {
        // Entered before the thread is made, so the group knows of the reader before it can run; a
        // failed start leaves again below.
        group->Enter();
    }
    auto reader = std::make_unique<std::thread>();
    bool started = StartThread(*reader, "session reader", [self, group]() mutable {
        if (group) {
            group->MarkCurrentThread();
        }
        self->ReadMsgTask();
        // Dropped before Leave, so that if this was the last reference the session is already
        // destroyed when the group hears of it.
        self.reset();
        if (group) {
            group->Leave();
        }
    });
    if (!started) {
        if (group) {
            group->Leave();
        }
        return ACTION_FAILED;
    }
    // The last reference may go on the reader thread itself, where a join would wait for itself.
    // Once detached, the thread object can be destroyed without ending the process.
    reader->detach();
    mReadThread = std::move(reader);
    return ACTION_SUCCESS;
}

// Reader and owner may both call this; the exchange lets one through to do the shutdown, and the
// result tells the caller whether it was the one.
bool TcpSession::StopRunning()
{
    if (!mRunning.exchange(false)) {
        return false;
    }
    mPaired = false;
    // Shut down only: the reader may still be inside recv on this descriptor; it is released
    // when the last reference goes.
    mSocket.Shutdown();
    LOG_INFO("%s session stop", mName.c_str());
    std::shared_ptr<TcpSessionAuthent> authent;
    {
        // Only the pointer is copied under the lock, so UnInit runs without mAuthMutex held.
        std::lock_guard<std::mutex> lock(mAuthMutex);
        authent = mAuthent;
    }
    if (mShouldAuth && authent) {
        TcpSessionAuthent::UnInit(authent.get());
    }
    return true;
}

void TcpSession::Stop()
{
    if (!StopRunning()) {
        // Stopped before it started (its owner turned it down): it never starts.
        mCancelled = true;
        LOG_ERROR("%s session already stoped.", mName.c_str());
    }
}

void TcpSession::ReportStatus(int code)
{
    if (mSessionErrorCallBack) {
        mSessionErrorCallBack(shared_from_this(), code);
    }
}

void TcpSession::ReadMsgTask()
{
    LOG_INFO("%s session start read msg task", mName.c_str());
    std::vector<unsigned char> buffer(mMaxLen);
    while (mRunning) {
        // Cleared each round so that nothing of the previous message stays behind a shorter one.
        std::fill(buffer.begin(), buffer.end(), 0);
        unsigned long len = 0;
        unsigned int id = 0;
        int ret = ReadData(buffer.data(), buffer.size(), len, id, READ_TIMEOUT_SECONDS);
        if (ret == TCP_RECEIVE_AGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            continue;
        }
        if (ret != ACTION_SUCCESS) {
            LOG_INFO("%s session read msg task failed", mName.c_str());
            break;
        }
        if (DealMsg(buffer.data(), static_cast<int>(len), id) != ACTION_SUCCESS) {
            LOG_INFO("%s session deal msg task failed", mName.c_str());
            break;
        }
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    // Not paired any more first, so nobody copies the key while it is being wiped.
    bool endedHere = StopRunning();
    {
        // CopySessionKey checks the pairing and copies under this same lock, so it either finishes
        // before the wipe or finds the session no longer paired.
        std::lock_guard<std::mutex> lock(mKeyMutex);
        RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
    }
    // Reported only when the reader ended the session itself. If the peer closes, StopRunning
    // returns true and the owner is told; after the owner's own Stop it returns false and nothing
    // is reported.
    if (endedHere) {
        ReportStatus(TCP_RECEIVE_FAILED);
    }
}

// Reads one frame: magic, version, id and payload length as big-endian words at offsets 0, 4, 8
// and 12, then the payload into buf. outLen and outId are set only on success. The buffer must
// hold at least mMaxLen bytes, whatever the frame's real size.
int TcpSession::ReadData(unsigned char* buf, unsigned long bufLen, unsigned long& outLen, unsigned int& outId,
                         unsigned int timeoutSeconds)
{
    if (buf == nullptr || bufLen < mMaxLen) {
        LOG_ERROR("error recv buffer or length(%u)", static_cast<unsigned>(bufLen));
        return INVALID_INPUT_PARAMETER;
    }
    if (!mRunning) {
        return ACTION_FAILED;
    }
    unsigned char header[HEADER_LEN] = {0};
    // No bound on how long a frame may take: a slow phone is served however slowly it speaks,
    // and a peer that only holds its connection gives way when another wants its place.
    const auto never = std::chrono::steady_clock::time_point::max();
    int ret = mSocket.ReceiveBy(header, HEADER_LEN, timeoutSeconds, never, mRunning);
    if (ret == TCP_RECEIVE_AGAIN) {
        return ret;
    }
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("%s session read failed, detail:errno %s.", mName.c_str(), CodeText(ret).c_str());
        return ret;
    }
    // Noted before the magic is checked, so a header that is then refused still counts as heard.
    mLastHeard = std::chrono::steady_clock::now().time_since_epoch().count();
    uint32_t magic = GetBe32(header);
    uint32_t version = GetBe32(header + 4);
    uint32_t id = GetBe32(header + 8);
    int32_t length = static_cast<int32_t>(GetBe32(header + 12));
    // A version that CheckVersion flags is reported once per Start and reading goes on, whereas a
    // wrong magic ends the session.
    if (mCheckVersion && CheckVersion(static_cast<int>(version))) {
        mCheckVersion = false;
        ReportStatus(TCP_VERSION_UNCOMP);
    }
    if (magic != mMagic) {
        LOG_ERROR("%s session read from client buffer head failed, for magic num(%d) error.", mName.c_str(),
                  static_cast<int>(magic));
        return ACTION_FAILED;
    }
    // The length is signed here, so FF FF FF FF reads as -1 and is refused; a length equal to
    // bufLen still fits.
    if (length < 0 || static_cast<unsigned long>(length) > bufLen) {
        LOG_ERROR("%s session ReadData from client msg failed, for msg length(%u) >  buffer length(%u).",
                  mName.c_str(), static_cast<unsigned>(length), static_cast<unsigned>(bufLen));
        return ACTION_FAILED;
    }
    // The payload belongs to this header however late it comes: time-outs only pace the check
    // for a stop.
    do {
        ret = mSocket.ReceiveBy(buf, static_cast<unsigned long>(length), timeoutSeconds, never, mRunning);
    } while (ret == TCP_RECEIVE_AGAIN && mRunning);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("%s session read failed, detail:errno %s.", mName.c_str(), CodeText(ret).c_str());
        return ret;
    }
    outId = id;
    outLen = static_cast<unsigned long>(length);
    return ACTION_SUCCESS;
}

int TcpSession::DealMsg(unsigned char* payload, int len, unsigned int id)
{
    // An empty payload fails here too, and any failure returned from this method ends the read
    // loop and with it the session.
    if (payload == nullptr || len <= 0 || static_cast<uint32_t>(len) > mMaxLen) {
        LOG_ERROR("Deal data failed for nullptr data or 0 size !");
        return ACTION_FAILED;
    }
    std::shared_ptr<TcpSession> self = shared_from_this();
    if (mShouldAuth && mAuthent) {
        if (!mAuthent->IsAuthenticated()) {
            int ret = mAuthent->OnReceiveData(std::string(reinterpret_cast<const char*>(payload),
                                                          static_cast<size_t>(len)));
            // Records that the authenticator accepted a payload; whether the exchange is complete
            // is asked anew for each one through IsAuthenticated.
            if (ret == ACTION_SUCCESS) {
                mProven = true;
            }
            return ret;
        }
        std::vector<char> plain(static_cast<size_t>(len), 0);
        int outLen = 0;
        // An encrypted payload is IV_LEN bytes longer than its plain text: 48 bytes must decrypt
        // to exactly 32, and one of 16 or fewer is refused before decryption.
        bool ok = len > static_cast<int>(IV_LEN) &&
                  Dravo::DravoAuth::GetInstance()->DravoDecryptData(CIPHER_MODE, mSessionKey,
                                                                    reinterpret_cast<const char*>(payload), len,
                                                                    plain.data(), &outLen);
        if (!ok || outLen != len - static_cast<int>(IV_LEN)) {
            LOG_ERROR("Dravo decrypt data failed, decodeLen %d", outLen);
            return DRAVO_DECRYPT_FAILED;
        }
        TcpMessage msg(plain.data(), outLen);
        // Wiped before the handler runs, so the message must hold its own copy of the bytes by
        // now.
        RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
        if (mHandler) {
            mHandler->HandleMsg(self, msg, id);
        }
        return ACTION_SUCCESS;
    }
    TcpMessage msg(reinterpret_cast<const char*>(payload), len);
    if (mHandler) {
        mHandler->HandleMsg(self, msg, id);
    }
    return ACTION_SUCCESS;
}

// Sends the bytes as given, with no encryption here, so a caller that needs it encrypts first.
// Header and payload together must fit in mMaxLen.
int TcpSession::SendData(const char* data, unsigned long size, unsigned int id)
{
    if (data == nullptr || size == 0 || size + HEADER_LEN > mMaxLen) {
        LOG_ERROR("Send data failed for invalid data");
        return INVALID_INPUT_PARAMETER;
    }
    if (!mRunning) {
        return ACTION_FAILED;
    }
    // Header and payload share one buffer so that they leave in a single Send call.
    std::vector<unsigned char> frame(size + HEADER_LEN, 0);
    PutBe32(frame.data(), mMagic);
    PutBe32(frame.data() + 4, FRAME_VERSION);
    PutBe32(frame.data() + 8, id);
    PutBe32(frame.data() + 12, static_cast<uint32_t>(size));
    PutBe32(frame.data() + 16, 0);
    if (memcpy_s(frame.data() + HEADER_LEN, frame.size() - HEADER_LEN, data, size) != 0) {
        return ACTION_FAILED;
    }
    // Before the frame goes: an answer that comes at once is heard after it.
    mLastSent = std::chrono::steady_clock::now().time_since_epoch().count();
    int ret = mSocket.Send(mId, frame.data(), frame.size());
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("%s session send failed detail :%s", mName.c_str(), CodeText(ret).c_str());
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// A key of the wrong length is ignored and the session stays unpaired. mPaired is set under the
// key lock after the copy, so CopySessionKey cannot see a paired session with half a key.
void TcpSession::OnAuthSuccess(const unsigned char* key, int len)
{
    if (key == nullptr || len != static_cast<int>(sizeof(mSessionKey))) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mKeyMutex);
        if (memcpy_s(mSessionKey, sizeof(mSessionKey), key, static_cast<size_t>(len)) != 0) {
            LOG_ERROR("%s failed to get session key", mName.c_str());
            return;
        }
        mPaired = true;
    }
    // Called after the key lock is released, so a callback that asks for the key through
    // CopySessionKey does not deadlock.
    ReportStatus(TCP_SESSION_AUTH_SUCCESS);
}

// The length must match the key exactly; a session not yet paired, or already stopped, gives
// false.
bool TcpSession::CopySessionKey(unsigned char* out, unsigned int len) const
{
    if (out == nullptr || len != sizeof(mSessionKey)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mKeyMutex);
    return IsPaired() && memcpy_s(out, len, mSessionKey, sizeof(mSessionKey)) == 0;
}

int TcpSession::RemoveAuthentInfo()
{
    std::shared_ptr<TcpSessionAuthent> authent;
    {
        std::lock_guard<std::mutex> lock(mAuthMutex);
        authent = mAuthent;
    }
    // Without an authenticator there is nothing to remove, which counts as success.
    if (!authent) {
        return ACTION_SUCCESS;
    }
    if (authent->RemoveInfo() != ACTION_SUCCESS) {
        LOG_ERROR("TcpSession::RemoveAuthentInfo failed, ret:%d", ACTION_FAILED);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

}  // namespace Nevra
