#ifndef NEVRA_TCPSESSION_H
#define NEVRA_TCPSESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "readergroup.h"
#include "tcpmsghandle.h"
#include "tcpsocket.h"

namespace Nevra {

class TcpSessionAuthent;

// One phone connection: a reader thread cuts the stream into frames (20-byte big-endian header,
// JSON payload); a control session pairs first and then decrypts every payload.
class TcpSession : public std::enable_shared_from_this<TcpSession> {
public:
    static constexpr uint32_t FRAME_MAGIC = 0x00000BEF;
    static constexpr uint32_t FRAME_VERSION = 2;
    static constexpr uint32_t HEADER_LEN = 20;
    static constexpr uint32_t MAX_FRAME_LEN = 4096;
    static constexpr unsigned int READ_TIMEOUT_SECONDS = 2;

    using SessionErrorCallBack = std::function<void(std::shared_ptr<TcpSession> const&, int)>;

    TcpSession(int fd, std::shared_ptr<TcpMsgHandler> handler);
    ~TcpSession();
    TcpSession(const TcpSession&) = delete;
    TcpSession& operator=(const TcpSession&) = delete;

    void RegSessionErrorCallBack(const SessionErrorCallBack& cb);
    void SetShouldAuth(bool shouldAuth);
    // The peer's address, for the server's admission; set before Start.
    void SetPeer(const std::string& peer) { mPeer = peer; }
    const std::string& GetPeer() const { return mPeer; }
    // The group whose stop waits for this session's reader thread; set before Start.
    void SetReaderGroup(std::shared_ptr<ReaderGroup> group) { mReaderGroup = std::move(group); }
    int Start();
    void Stop();
    int SendData(const char* data, unsigned long size, unsigned int id);
    void OnAuthSuccess(const unsigned char* key, int len);
    int RemoveAuthentInfo();
    // True once this session has paired and until it ends: its key may carry commands.
    bool IsPaired() const { return mPaired.load() && mRunning.load(); }
    bool IsRunning() const { return mRunning.load(); }
    // True once the peer has sent something this channel understands: a pairing message the
    // pairing took, or a message with a handler. The server keeps such a session before a
    // silent one when places run short.
    bool IsProven() const { return mProven.load(); }
    void MarkProven() { mProven = true; }
    // Set by the admission: the session's connection took its turn, in the place of a session still
    // within its chance to answer that began after it came, or on its address's one spared
    // give-way. Newcomers that never gave way judge it as a new station's session, whatever its
    // address did before.
    bool TookItsTurn() const { return mTookItsTurn.load(); }
    void MarkTookItsTurn() { mTookItsTurn = true; }
    // The peer's bytes have come and wait for the reader: it has spoken, whatever was read so far.
    bool HasUnread() const;
    // The session has left its server's places: its descriptor is counted in the peers' budget
    // until it is closed. Once per session.
    void CountUntilClosed();
    // When the session was made (its connection accepted).
    std::chrono::steady_clock::time_point Began() const { return mBegan; }
    // The peer's last sign of life: its last frame's header, or the connection when none came.
    std::chrono::steady_clock::time_point LastHeard() const { return At(mLastHeard.load()); }
    // When this side last sent the peer a frame (the connection's start when it never did).
    std::chrono::steady_clock::time_point LastSent() const { return At(mLastSent.load()); }
    // Copies the session key when the session is paired; false otherwise.
    bool CopySessionKey(unsigned char* out, unsigned int len) const;

    void ReadMsgTask();
    int ReadData(unsigned char* buf, unsigned long bufLen, unsigned long& outLen, unsigned int& outId,
                 unsigned int timeoutSeconds);
    int DealMsg(unsigned char* payload, int len, unsigned int id);
    bool CheckVersion(int version) const { return version < static_cast<int>(FRAME_VERSION); }

    int mId;
    std::atomic<bool> mRunning;
    std::atomic<bool> mCheckVersion;
    bool mShouldAuth;
    unsigned char mSessionKey[16];
    TcpSocket mSocket;
    std::shared_ptr<TcpMsgHandler> mHandler;
    std::string mName;
    std::unique_ptr<std::thread> mReadThread;
    uint32_t mMaxLen;
    uint32_t mMagic;
    SessionErrorCallBack mSessionErrorCallBack;
    std::string mPin;
    std::shared_ptr<TcpSessionAuthent> mAuthent;

private:
    bool StopRunning();
    std::string mPeer;
    const std::chrono::steady_clock::time_point mBegan = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::rep> mLastHeard{mBegan.time_since_epoch().count()};
    std::atomic<std::chrono::steady_clock::rep> mLastSent{mBegan.time_since_epoch().count()};
    static std::chrono::steady_clock::time_point At(std::chrono::steady_clock::rep ticks)
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }
    std::atomic<bool> mCancelled{false};
    // Guards mAuthent between Start on the accept thread and a stop from another thread.
    mutable std::mutex mAuthMutex;
    void ReportStatus(int code);
    std::atomic<bool> mPaired;
    std::atomic<bool> mProven{false};
    std::atomic<bool> mTookItsTurn{false};
    std::atomic<bool> mCountedLeaving{false};
    std::shared_ptr<ReaderGroup> mReaderGroup;
    // Guards mSessionKey between the reader (which sets and wipes it) and the threads copying it.
    mutable std::mutex mKeyMutex;
};

}  // namespace Nevra

#endif  // NEVRA_TCPSESSION_H
