/*
 * Carries file chunks over one connected socket as encrypted frames. SendFileData builds and
 * encrypts frames into an output batch, and Flush writes the batch to the socket. On the receiving
 * side Start runs ReadMsgTask on its own thread: ReadFrame has Fill gather bytes from the socket,
 * DecodeFrame opens the frame, and DealFileMsg hands the chunk to the registered callback. The
 * key, callbacks and read time-out have to be set before Start, since the reader uses them at
 * once. Stop ends the traffic and clears the key, while the descriptor stays open until the
 * destructor has dealt with the reader.
 */
#include "filesharesession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include "dravoauth.h"
#include "errorcode.h"
#include "randomcode.h"
#include "tcpmngr/threadstart.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_FILESHARESESSION"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpErrorCode;
using ErrorCode::AuthentStatus::DRAVO_DECRYPT_FAILED;
using ErrorCode::AuthentStatus::DRAVO_ENCRYPT_FAILED;

namespace {
constexpr int CIPHER_MODE = 1;
constexpr size_t OFFSET_LEN = 8;
constexpr size_t PLAIN_HEAD = OFFSET_LEN + FileShareSession::DIGEST_LEN;
// Frames are written in batches of about this size: one system call per 1 KB frame is too slow.
constexpr size_t SEND_BATCH = 64 * 1024;
// Has to be larger than the longest frame with its length word (4200 bytes), because Fill can only
// wait for bytes that fit. The extra room lets one receive take in many frames.
constexpr size_t RECV_BUFFER = 256 * 1024;

// Negative statuses are not looked up themselves; they all get the text of ACTION_FAILED.
std::string StatusText(int status)
{
    return ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(status < 0 ? ACTION_FAILED : status);
}

}  // namespace

// Takes over socketFd: the destructor closes it, so the caller must not.
FileShareSession::FileShareSession(int socketFd)
    : mIsRunning(false),
      mTcpSocket(socketFd),
      mMaxFrameLength(MAX_FRAME_LENGTH),
      mSessionKey{},
      mReadTimeoutMs(DEFAULT_READ_TIMEOUT_MS),
      mOutLen(0),
      mInStart(0),
      mInEnd(0)
{
}

// The order matters: the shutdown wakes a reader waiting in poll or recv, the join then ends, and
// only after that is the descriptor closed. With the running flag cleared first, the woken reader
// leaves without calling the error callback.
FileShareSession::~FileShareSession()
{
    mIsRunning = false;
    mTcpSocket.Shutdown();
    if (mReadThread.joinable()) {
        // The reader keeps the session alive while it runs, so only it can drop the last reference.
        if (mReadThread.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself, and destroying a joinable std::thread ends the program,
            // so the reader lets go of its own handle here.
            mReadThread.detach();
        } else {
            mReadThread.join();
        }
    }
    WipeKey();
    mTcpSocket.Close();
}

// The lock makes this wait for an encryption or decryption in progress, so the key never changes
// halfway through a frame.
void FileShareSession::WipeKey()
{
    std::lock_guard<std::mutex> lock(mKeyMutex);
    RandomCode::ClearSenData(mSessionKey, sizeof(mSessionKey));
}

// Needs the session to be owned by a shared_ptr, as the thread takes a reference through
// shared_from_this.
int FileShareSession::Start()
{
    LOG_INFO("file share session start");
    if (mReadThread.joinable()) {
        return ACTION_FAILED;  // a session carries one transfer and is never restarted
    }
    // Set before the thread exists, because ReadMsgTask returns at once when it finds the flag
    // false.
    mIsRunning = true;
    mInBuf.assign(RECV_BUFFER, 0);
    mInStart = mInEnd = 0;
    if (!Nevra::StartThread(mReadThread, "file data reader", [this, self = shared_from_this()]() { ReadMsgTask(self); })) {
        mIsRunning = false;
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Marks the session as running without a reader thread, for a user that only sends. Without the
// flag Stop would return early and neither shut the socket down nor clear the key.
void FileShareSession::SetStartFlag()
{
    mIsRunning = true;
}

// Does not wait for the reader, so it can be called from the reader's own callbacks; Join does the
// waiting.
void FileShareSession::Stop()
{
    // The atomic exchange lets one caller through when several threads stop the session together.
    if (!mIsRunning.exchange(false)) {
        LOG_ERROR("file share session already stoped");
        return;
    }
    // Shut down, not closed: the reader may still be inside a receive on this descriptor, which
    // must not be handed to another file before the session goes.
    mTcpSocket.Shutdown();
    WipeKey();
    LOG_INFO("file share session stop");
}

// Call Stop first, or this waits until the reader ends by itself through a time-out or an error.
// On the reader thread it returns at once, as a self-join would fail.
void FileShareSession::Join()
{
    if (mReadThread.joinable() && mReadThread.get_id() != std::this_thread::get_id()) {
        mReadThread.join();
    }
}

// A key longer than KEY_LEN is refused rather than cut.
int FileShareSession::SetSessionKey(const unsigned char* key, unsigned int length)
{
    if (key == nullptr || length > KEY_LEN) {
        return INVALID_INPUT_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mKeyMutex);
    if (memcpy_s(mSessionKey, sizeof(mSessionKey), key, length) != 0) {
        LOG_ERROR("SetSessionkey memcpy_s error!");
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Reverses the eight bytes: the lowest is taken first and ends up on top, so 0x400 (offset 1024)
// becomes 0x0004000000000000. On a little-endian host that puts the offset on the wire in
// big-endian order. Reversing twice gives the value back, which is why Ntohll can call this too.
unsigned long long FileShareSession::Htonll(unsigned long long value)
{
    unsigned long long out = 0;
    for (int i = 0; i < 8; ++i) {
        out = (out << 8) | ((value >> (8 * i)) & 0xFFULL);
    }
    return out;
}

// Success means that the frame is in the batch, not that it was sent; the caller must call Flush
// after the last chunk. The batch has no lock, so one thread at a time may send.
int FileShareSession::SendFileData(const char* data, unsigned long length, unsigned long long offset,
                                   unsigned char* checkCode, int checkCodeLength)
{
    // The largest chunk is 4196 - 40 - 16 = 4140 bytes. An empty chunk is refused here, although
    // the receiving side accepts empty frames.
    if (data == nullptr || length == 0 || checkCode == nullptr || checkCodeLength <= 0 ||
        length + PLAIN_HEAD + IV_LEN > mMaxFrameLength) {
        LOG_ERROR("Send data failed for invalid data");
        return INVALID_INPUT_PARAMETER;
    }
    unsigned char plain[MAX_FRAME_LENGTH];
    unsigned long long wireOffset = Htonll(offset);
    std::memset(plain + OFFSET_LEN, 0, DIGEST_LEN);  // a shorter check code is zero-padded
    if (memcpy_s(plain, OFFSET_LEN, &wireOffset, sizeof(wireOffset)) != 0 ||
        memcpy_s(plain + OFFSET_LEN, DIGEST_LEN, checkCode, static_cast<size_t>(checkCodeLength)) != 0 ||
        memcpy_s(plain + PLAIN_HEAD, sizeof(plain) - PLAIN_HEAD, data, length) != 0) {
        return ACTION_FAILED;
    }
    const unsigned long plainLen = PLAIN_HEAD + length;
    const uint32_t frameLen = static_cast<uint32_t>(plainLen + IV_LEN);
    // Allocated on first use, so a session that only receives never pays for it. A batch below
    // SEND_BATCH always has room for one more frame of the greatest length, so the writes below
    // need no further bounds check.
    if (!mOutBuf) {
        mOutBuf.reset(new unsigned char[SEND_BATCH + LENGTH_WORD + MAX_FRAME_LENGTH]);
    }
    size_t at = mOutLen;
    unsigned char* out = mOutBuf.get() + at;
    // Big-endian, and counting only what follows the word: a 1024-byte chunk gives 1024 + 40 + 16
    // = 1080, sent as 00 00 04 38.
    out[0] = static_cast<unsigned char>(frameLen >> 24);
    out[1] = static_cast<unsigned char>(frameLen >> 16);
    out[2] = static_cast<unsigned char>(frameLen >> 8);
    out[3] = static_cast<unsigned char>(frameLen);
    int outLen = 0;
    bool ok = false;
    {
        // Held for the encryption alone, not for the socket write, so a Stop that clears the key
        // does not wait behind a blocked send.
        std::lock_guard<std::mutex> lock(mKeyMutex);
        ok = Dravo::DravoAuth::GetInstance()->DravoEncryptData(CIPHER_MODE, mSessionKey,
                                                               reinterpret_cast<const char*>(plain),
                                                               static_cast<int>(plainLen),
                                                               reinterpret_cast<char*>(out + LENGTH_WORD), &outLen);
    }
    // The length word is already written, so the cipher output must match it exactly or the peer
    // would lose the frame boundaries. On failure mOutLen has not moved, and the next frame
    // overwrites this one.
    if (!ok || outLen != static_cast<int>(frameLen)) {
        LOG_ERROR("file share session encrypt failed, len %d", outLen);
        return DRAVO_ENCRYPT_FAILED;
    }
    mOutLen = at + LENGTH_WORD + frameLen;
    // With 1024-byte chunks each frame takes 1084 bytes, so the 61st one (66124 bytes) passes
    // 65536 and triggers the write.
    if (mOutLen >= SEND_BATCH) {
        return Flush();
    }
    return ACTION_SUCCESS;
}

int FileShareSession::Flush()
{
    if (mOutLen == 0) {
        return ACTION_SUCCESS;
    }
    int ret = mTcpSocket.Send(mTcpSocket.GetFd(), mOutBuf.get(), mOutLen);
    // Emptied even when the send failed: part of the batch may already be out, and sending it
    // again would corrupt the stream.
    mOutLen = 0;
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("file share session send failed detail :%s", StatusText(ret).c_str());
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Time at FLOOR_RATE, rounded up, but at least silenceMs. A 1080-byte frame needs 1084 * 1000 /
// 512, so 2118 ms, which a silence of 3000 raises to 3000; the longest frame gets 8204 ms.
std::chrono::milliseconds FileShareSession::FrameTimeLimit(unsigned int frameLength, unsigned int silenceMs)
{
    const unsigned long long bytes = static_cast<unsigned long long>(LENGTH_WORD) + frameLength;
    const unsigned long long atFloor = (bytes * 1000ULL + FLOOR_RATE - 1) / FLOOR_RATE;
    return std::chrono::milliseconds(std::max<unsigned long long>(atFloor, silenceMs));
}

// Returns TCP_RECEIVE_AGAIN on a time-out, ACTION_FAILED when the peer closed the connection and
// TCP_RECEIVE_FAILED on a socket error. n counts from mInStart and must not exceed RECV_BUFFER.
int FileShareSession::Fill(size_t n, Clock::time_point deadline, unsigned int silenceMs)
{
    // Covers ReadFileData on a session whose Start, which also sets up the buffer, was never
    // called.
    if (mInBuf.size() < RECV_BUFFER) {
        mInBuf.assign(RECV_BUFFER, 0);
        mInStart = mInEnd = 0;
    }
    if (mInEnd - mInStart >= n) {
        return ACTION_SUCCESS;
    }
    // Moves the unread bytes to the front to make room, so pointers into mInBuf taken before a
    // call are no longer valid after it.
    if (mInStart > 0) {
        std::memmove(mInBuf.data(), mInBuf.data() + mInStart, mInEnd - mInStart);
        mInEnd -= mInStart;
        mInStart = 0;
    }
    const int fd = mTcpSocket.GetFd();
    while (mInEnd < n) {
        // Past the deadline the bytes that are in are still taken: a reader kept from running on
        // a busy machine is not the peer's fault.
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // With a silence of 3000 ms and 800 ms left the wait is 800 ms; past the deadline it is 0,
        // which still picks up bytes that have already arrived.
        const long long waitMs = std::max<long long>(0, std::min<long long>(silenceMs, left));
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(waitMs));
        if (ready == 0) {
            return TCP_RECEIVE_AGAIN;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return TCP_RECEIVE_FAILED;
        }
        // Asks for all the free room rather than just n bytes; whatever belongs to later frames
        // stays buffered for the next calls.
        ssize_t got = recv(fd, mInBuf.data() + mInEnd, mInBuf.size() - mInEnd, MSG_NOSIGNAL);
        if (got == 0) {
            return ACTION_FAILED;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return TCP_RECEIVE_FAILED;
        }
        mInEnd += static_cast<size_t>(got);
    }
    return ACTION_SUCCESS;
}

// Reads one frame on the caller's thread. It shares the unlocked input buffer with the reader
// thread, so it must not be used while that runs.
int FileShareSession::ReadFileData(unsigned char* buffer, unsigned long bufferSize, unsigned long& length,
                                   FileDataHead& head, unsigned int timeoutMs)
{
    return ReadFrame(buffer, bufferSize, length, head, timeoutMs,
                     Clock::now() + std::chrono::milliseconds(timeoutMs));
}

int FileShareSession::ReadFrame(unsigned char* buffer, unsigned long bufferSize, unsigned long& length,
                                FileDataHead& head, unsigned int timeoutMs, Clock::time_point firstByteBy)
{
    // Asking for room for a whole frame means that a chunk of any accepted length fits.
    if (buffer == nullptr || bufferSize < mMaxFrameLength) {
        LOG_ERROR("error recv buffer or length(%u)", static_cast<unsigned>(bufferSize));
        return INVALID_INPUT_PARAMETER;
    }
    // Silence of timeoutMs ends the read anywhere. Besides, a frame must be in whole within its
    // length at the floor rate from its first byte: a slow radio link gets there, a peer that
    // sends a byte now and then cannot hold the transfer and a partial file for ever.
    int ret = Fill(1, firstByteBy, timeoutMs);
    // Taken once the first byte is in, so the idle time before a frame does not count against its
    // time limit.
    const auto start = Clock::now();
    if (ret == ACTION_SUCCESS) {
        // Until its length word is in, a frame may be the longest there is.
        ret = Fill(LENGTH_WORD, start + FrameTimeLimit(mMaxFrameLength, timeoutMs), timeoutMs);
    }
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("file share session read failed, detail:errno %s.", StatusText(ret).c_str());
        return ret;
    }
    const unsigned char* word = mInBuf.data() + mInStart;
    uint32_t frameLen = (static_cast<uint32_t>(word[0]) << 24) | (static_cast<uint32_t>(word[1]) << 16) |
                        (static_cast<uint32_t>(word[2]) << 8) | static_cast<uint32_t>(word[3]);
    // The shortest valid frame is 56 bytes: offset, digest and IV with an empty chunk. Any other
    // length outside 56 to 4196 is refused before waiting for its bytes.
    if (frameLen > mMaxFrameLength || frameLen < FRAME_OVERHEAD) {
        return ACTION_FAILED;
    }
    // mInStart still points at the length word, so the word is part of the count.
    ret = Fill(LENGTH_WORD + frameLen, start + FrameTimeLimit(frameLen, timeoutMs), timeoutMs);
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("file share session read failed, detail:errno %s.", StatusText(ret).c_str());
        return ret;
    }
    ret = DecryptFileData(buffer, bufferSize, mInBuf.data() + mInStart + LENGTH_WORD, static_cast<int>(frameLen),
                          head);
    // Moves on even when decryption failed, so the input position stays on a frame boundary.
    mInStart += LENGTH_WORD + frameLen;
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("file share session decrypt data failed, detail:errno %s.", StatusText(ret).c_str());
        return ret;
    }
    length = static_cast<unsigned long>(head.dataLength);
    return ACTION_SUCCESS;
}

int FileShareSession::DecryptFileData(unsigned char* buffer, unsigned long bufferSize, unsigned char* frame,
                                      int frameLength, FileDataHead& head)
{
    if (frameLength < 0) {
        return ACTION_FAILED;
    }
    // Held through the whole decode so that Stop cannot clear the key in the middle of it.
    std::lock_guard<std::mutex> lock(mKeyMutex);
    return DecodeFrame(mSessionKey, frame, static_cast<size_t>(frameLength), buffer, bufferSize, head);
}

// Reverses the layout built by SendFileData: a 1080-byte frame decrypts to 1064 bytes, and taking
// off the 40-byte head leaves a 1024-byte chunk. The digest is only copied out to head; comparing
// it with the chunk is left to the caller.
int FileShareSession::DecodeFrame(const unsigned char* key, const unsigned char* frame, size_t frameLength,
                                  unsigned char* buffer, size_t bufferSize, FileDataHead& head)
{
    if (key == nullptr || frame == nullptr || buffer == nullptr || frameLength < FRAME_OVERHEAD ||
        frameLength > MAX_FRAME_LENGTH) {
        return ACTION_FAILED;
    }
    unsigned char plain[MAX_FRAME_LENGTH];
    int plainLen = 0;
    bool ok = Dravo::DravoAuth::GetInstance()->DravoDecryptData(CIPHER_MODE, key, reinterpret_cast<const char*>(frame),
                                                                static_cast<int>(frameLength),
                                                                reinterpret_cast<char*>(plain), &plainLen);
    if (!ok || plainLen != static_cast<int>(frameLength - IV_LEN)) {
        LOG_ERROR("Dravo decrypt data failed, decodeLen %d", plainLen);
        return DRAVO_DECRYPT_FAILED;
    }
    int dataLength = plainLen - static_cast<int>(PLAIN_HEAD);
    if (dataLength < 0) {
        LOG_ERROR("Get file data length error, fileDataLength = %d", dataLength);
        return ACTION_FAILED;
    }
    unsigned long long wireOffset = 0;
    std::memcpy(&wireOffset, plain, OFFSET_LEN);
    head.offset = Ntohll(wireOffset);
    std::memcpy(head.checkCode, plain + OFFSET_LEN, DIGEST_LEN);
    head.dataLength = dataLength;
    if (dataLength > 0 && memcpy_s(buffer, bufferSize, plain + PLAIN_HEAD, static_cast<size_t>(dataLength)) != 0) {
        LOG_ERROR("failed to get file transmit data, fileDataLength %d", dataLength);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// An empty chunk returns ACTION_FAILED and does not reach the callback. Without a registered
// callback the chunk is dropped and the result is still success.
int FileShareSession::DealFileMsg(unsigned char* data, int length, unsigned long long offset,
                                  unsigned char* checkCode, int checkCodeLength)
{
    if (data == nullptr || checkCode == nullptr || length <= 0 || checkCodeLength <= 0) {
        LOG_ERROR("Deal data failed for nullptr data or 0 size !");
        return ACTION_FAILED;
    }
    // Called through a copy, outside the lock, so the callback may register callbacks itself
    // without a deadlock.
    HandleDataCb cb;
    {
        std::lock_guard<std::mutex> lock(mCbMutex);
        cb = mHandleDataCb;
    }
    if (cb) {
        cb(data, length, offset, checkCode, checkCodeLength);
    }
    return ACTION_SUCCESS;
}

void FileShareSession::RegSessionErrorCallBack(const SessionErrorCb& cb)
{
    std::lock_guard<std::mutex> lock(mCbMutex);
    mSessionErrorCb = cb;
}

void FileShareSession::RegHandleDataCb(const HandleDataCb& cb)
{
    std::lock_guard<std::mutex> lock(mCbMutex);
    mHandleDataCb = cb;
}

// Runs on the reader thread until a stop, a time-out or a failed read. The self argument keeps the
// session alive for the whole loop and is what the error callback receives.
void FileShareSession::ReadMsgTask(std::shared_ptr<FileShareSession> self)
{
    LOG_INFO("file share session start read msg task");
    std::vector<unsigned char> buffer(mMaxFrameLength, 0);
    if (!mIsRunning) {
        return;
    }
    int code = TCP_RECEIVE_FAILED;
    // Only file bytes put the silence time-out off: a peer that sends nothing but empty frames
    // cannot hold the transfer, and every other drop refused as busy, for as long as it likes.
    const auto silence = std::chrono::milliseconds(mReadTimeoutMs);
    Clock::time_point lastData = Clock::now();
    while (true) {
        unsigned long length = 0;
        FileDataHead head;
        // The deadline runs from the last file bytes: with 3000 ms, empty frames at 1000 and 2000
        // ms still leave the next frame due to begin by 3000, not 5000.
        int ret = ReadFrame(buffer.data(), buffer.size(), length, head, mReadTimeoutMs, lastData + silence);
        if (ret == ACTION_SUCCESS) {
            (void)DealFileMsg(buffer.data(), static_cast<int>(length), head.offset, head.checkCode, DIGEST_LEN);
            // The data callback or another thread may have stopped the session meanwhile; that is
            // a normal end and reports no error.
            if (!mIsRunning) {
                return;
            }
            if (length > 0) {
                lastData = Clock::now();
                continue;
            }
            // Needed besides the deadline above, because Fill still accepts bytes that are ready
            // after it; a steady run of empty frames would otherwise never time out.
            if (Clock::now() - lastData < silence) {
                continue;
            }
            ret = TCP_RECEIVE_AGAIN;
        }
        if (ret == TCP_RECEIVE_AGAIN) {
            LOG_ERROR("file share recv time out");
            code = TCP_RECEIVE_AGAIN;
        } else {
            // A connection closed by the peer, a bad length and a failed decryption all reach the
            // owner as this one code.
            LOG_ERROR("file share session read msg task failed");
            code = TCP_RECEIVE_FAILED;
        }
        break;
    }
    SessionErrorCb cb;
    {
        std::lock_guard<std::mutex> lock(mCbMutex);
        cb = mSessionErrorCb;
    }
    // No report goes out once somebody else has stopped the session. Stop comes before the
    // callback, so the owner is told about a session that is already shut down.
    if (cb && mIsRunning) {
        Stop();
        cb(self, code);
    }
}

}  // namespace Nevra
