#ifndef NEVRA_FILESHARESESSION_H
#define NEVRA_FILESHARESESSION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tcpmngr/tcpsocket.h"

namespace Nevra {

// One data connection of one file transfer: encrypted frames, each holding a chunk of the file
// with its offset and SHA-256 digest. Sending is done by the owner's thread through
// SendFileData; receiving runs a reader thread that hands every chunk to the data callback.
class FileShareSession : public std::enable_shared_from_this<FileShareSession> {
public:
    static constexpr unsigned int KEY_LEN = 16;
    static constexpr unsigned int DIGEST_LEN = 32;
    static constexpr unsigned int LENGTH_WORD = 4;
    static constexpr unsigned int IV_LEN = 16;
    // Offset (8), digest (32) and the IV (16) that every frame carries besides its chunk.
    static constexpr unsigned int FRAME_OVERHEAD = 8 + DIGEST_LEN + IV_LEN;
    static constexpr unsigned int MAX_FRAME_LENGTH = 4196;
    static constexpr unsigned int DEFAULT_READ_TIMEOUT_MS = 3000;
    // The slowest steady rate a frame must arrive at, in bytes a second: a poor radio link
    // still meets it, a peer that only trickles bytes does not.
    static constexpr unsigned int FLOOR_RATE = 512;

    struct FileDataHead {
        int dataLength = 0;
        unsigned long long offset = 0;
        unsigned char checkCode[DIGEST_LEN] = {0};
    };
    using SessionErrorCb = std::function<void(const std::shared_ptr<FileShareSession>&, int)>;
    using HandleDataCb = std::function<void(unsigned char*, int, unsigned long long, unsigned char*, int)>;

    explicit FileShareSession(int socketFd);
    ~FileShareSession();
    FileShareSession(const FileShareSession&) = delete;
    FileShareSession& operator=(const FileShareSession&) = delete;

    int Start();
    void SetStartFlag();
    void Stop();
    // Waits for the reader thread (not when called on it).
    void Join();
    bool IsRunning() const { return mIsRunning.load(); }
    int SetSessionKey(const unsigned char* key, unsigned int length);
    // The silence after which the reader gives up (TCP_RECEIVE_AGAIN): no file byte for this
    // long, empty frames not counting; a whole frame may take its length at FLOOR_RATE from its
    // first byte, never less than this.
    void SetReadTimeOutMs(unsigned int ms) { mReadTimeoutMs = ms; }

    // Frames are gathered and written in batches; Flush writes what is still pending.
    int SendFileData(const char* data, unsigned long length, unsigned long long offset, unsigned char* checkCode,
                     int checkCodeLength);
    int Flush();
    int ReadFileData(unsigned char* buffer, unsigned long bufferSize, unsigned long& length, FileDataHead& head,
                     unsigned int timeoutMs);
    int DecryptFileData(unsigned char* buffer, unsigned long bufferSize, unsigned char* frame, int frameLength,
                        FileDataHead& head);
    // Decodes the frameLength bytes that follow a frame's length word under key: the chunk goes
    // to buffer (at least MAX_FRAME_LENGTH bytes), its head to head. Works on any byte buffer.
    static int DecodeFrame(const unsigned char* key, const unsigned char* frame, size_t frameLength,
                           unsigned char* buffer, size_t bufferSize, FileDataHead& head);
    int DealFileMsg(unsigned char* data, int length, unsigned long long offset, unsigned char* checkCode,
                    int checkCodeLength);

    void RegSessionErrorCallBack(const SessionErrorCb& cb);
    void RegHandleDataCb(const HandleDataCb& cb);

    static unsigned long long Htonll(unsigned long long value);
    static unsigned long long Ntohll(unsigned long long value) { return Htonll(value); }

private:
    using Clock = std::chrono::steady_clock;
    // How long a frame of frameLength bytes after its length word may take from its first byte.
    static std::chrono::milliseconds FrameTimeLimit(unsigned int frameLength, unsigned int silenceMs);
    // ReadFileData whose frame must begin by firstByteBy.
    int ReadFrame(unsigned char* buffer, unsigned long bufferSize, unsigned long& length, FileDataHead& head,
                  unsigned int timeoutMs, Clock::time_point firstByteBy);
    void ReadMsgTask(std::shared_ptr<FileShareSession> self);
    // Makes at least n bytes readable in mInBuf by the deadline, with no silence longer than
    // silenceMs; a receive status.
    int Fill(size_t n, Clock::time_point deadline, unsigned int silenceMs);
    void WipeKey();

    std::atomic<bool> mIsRunning;
    TcpSocket mTcpSocket;
    std::thread mReadThread;
    const unsigned int mMaxFrameLength;
    std::mutex mCbMutex;  // guards both callbacks
    SessionErrorCb mSessionErrorCb;
    HandleDataCb mHandleDataCb;
    std::mutex mKeyMutex;  // the key is wiped by Stop while a sender or the reader may use it
    unsigned char mSessionKey[KEY_LEN];
    unsigned int mReadTimeoutMs;
    std::unique_ptr<unsigned char[]> mOutBuf;  // frames waiting for one write
    size_t mOutLen;
    std::vector<unsigned char> mInBuf;
    size_t mInStart;
    size_t mInEnd;
};

}  // namespace Nevra

#endif  // NEVRA_FILESHARESESSION_H
