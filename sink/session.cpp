/*
 * Carries the control dialogue over TCP: a message is a 4-byte length, highest byte first, and a
 * body in clear or encrypted with a 16-byte key. StartSession stores address and key, connects and
 * starts one receive thread, which reads frame after frame and passes the text to the listener.
 * The owner changes the cipher state while the dialogue runs, and both directions look it up for
 * each frame. CloseSession ends the thread before the socket and the key go; after that the object
 * can be started again.
 */
#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "voltc.h"
#include "dftmanager.h"
#include "dravoauth.h"
#include "sinklog.h"
#include "sinksocket.h"

namespace {
constexpr int kIvLen = 16;
}

// Joins the bytes with the highest first, so 00 00 01 2C gives 300. Each byte is widened to
// unsigned before the shift because 0x80 or more shifted by 24 would not fit a signed int. Refused
// input gives 0, which WorkThread rejects as a length.
unsigned Getint(const unsigned char* buf, unsigned len)
{
    if (buf == nullptr || len < 1 || len > 4) {
        MIRAVO_LOGE("RTSP_SESSION: Getint fail %u.", len);
        return 0;
    }
    return (static_cast<unsigned>(buf[0]) << 24) | (static_cast<unsigned>(buf[1]) << 16) |
           (static_cast<unsigned>(buf[2]) << 8) | static_cast<unsigned>(buf[3]);
}

// The reverse of Getint: 300 is written as 00 00 01 2C whatever the byte order of the machine. The
// buffer needs 4 bytes and gets no terminator.
void Setint(unsigned value, char* out)
{
    out[0] = static_cast<char>((value >> 24) & 0xFF);
    out[1] = static_cast<char>((value >> 16) & 0xFF);
    out[2] = static_cast<char>((value >> 8) & 0xFF);
    out[3] = static_cast<char>(value & 0xFF);
}

// Wall-clock milliseconds: 5 s and 250999 us give 5250. A clock change moves it, so the
// differences taken here serve the log only.
unsigned long long GetTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + static_cast<unsigned long long>(tv.tv_usec / 1000);
}

Session::Session() = default;

Session::~Session()
{
    CloseSession();
    WipeSecrets();
}

void Session::WipeSecrets()
{
    OPENSSL_cleanse(mServerAddr, sizeof(mServerAddr));
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
}

void Session::SetListener(DataListener* listener)
{
    MIRAVO_LOGD("RTSP_SESSION: Setting Listener.");
    mListener = listener;
}

// The key must point to 16 readable bytes. An address of 512 characters or more is refused, as the
// field needs room for the terminator.
int Session::InitSession(std::string ip, int port, const unsigned char* key)
{
    MIRAVO_LOGD("RTSP_SESSION: InitSession m_serverPort %d", port);
    mServerPort = static_cast<uint32_t>(port);
    if (ip.size() >= sizeof(mServerAddr)) {
        MIRAVO_LOGE("RTSP_SESSION: fail copy ip.");
        return -1;
    }
    if (strcpy_s(mServerAddr, sizeof(mServerAddr), ip.c_str()) != 0) {
        MIRAVO_LOGE("RTSP_SESSION: fail copy ip.");
        return -1;
    }
    if (key == nullptr || memcpy_s(mSessionKey, sizeof(mSessionKey), key, sizeof(mSessionKey)) != 0) {
        MIRAVO_LOGE("RTSP_SESSION: fail copy session key.");
        return -1;
    }
    MIRAVO_LOGD("RTSP_SESSION: init success.");
    return 0;
}

int Session::InitSocket()
{
    mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (mSocket < 0) {
        MIRAVO_LOGE("RTSP_SESSION: error create socket,%d.", errno);
        mSocket = -1;
        return -1;
    }
    MIRAVO_LOGD("RTSP_SESSION: init socket success.");
    return mSocket;
}

bool Session::IsSocketConncted(int socket)
{
    struct pollfd pfd;
    pfd.fd = socket;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int ret;
    do {
        ret = poll(&pfd, 1, SinkSocket::CONNECT_TIMEOUT_MS);
    } while (ret < 0 && errno == EINTR);
    if (ret <= 0) {
        MIRAVO_LOGE("RTSP_SESSION: socket select fail ret %d ", ret);
        return false;
    }
    int optval = 0;
    socklen_t len = sizeof(optval);
    // A socket also turns writable when the connect has failed, so the pending error has to tell
    // success from failure.
    ret = getsockopt(socket, SOL_SOCKET, SO_ERROR, &optval, &len);
    if (ret != 0 || optval != 0) {
        MIRAVO_LOGE("RTSP_SESSION: socket conncte getsockopt fail ret %d optval %d", ret, optval);
        return false;
    }
    return true;
}

// Connects with a time limit: the socket is made non-blocking so connect returns at once, poll
// does the waiting, and the old flags are put back so that later reads and writes block again. A
// failing step closes the descriptor and leaves mSocket at -1.
int Session::Connect()
{
    if (InitSocket() < 0) {
        MIRAVO_LOGE("RTSP_SESSION: init socket fail.");
        return -1;
    }
    MIRAVO_LOGD("RTSP_SESSION: begin to connect.");
    sockaddr_in addr;
    int flags = fcntl(mSocket, F_GETFL, 0);
    bool ok = SinkSocket::MakeAddress(mServerAddr, mServerPort, &addr) && flags >= 0 &&
              fcntl(mSocket, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ok) {
        int ret = connect(mSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ok = (ret == 0 || errno == EINPROGRESS) && (ret == 0 || IsSocketConncted(mSocket));
    }
    if (!ok || fcntl(mSocket, F_SETFL, flags) != 0) {
        MIRAVO_LOGE("RTSP_SESSION: connect fail ret %d errno %d .", -1, errno);
        close(mSocket);
        mSocket = -1;
        return -1;
    }
    MIRAVO_LOGD("RTSP_SESSION: connect success.");
    return 0;
}

// Returns 0 once the receive thread has been started; how the dialogue goes is reported through
// the listener later. The cipher state is reset first, so a new session begins in clear. Each exit
// clears the trace id recovered on entry.
int Session::StartSession(std::string ip, int port, const unsigned char* key)
{
    MIRAVO_LOGD("RTSP_SESSION: StartSession.");
    DftManager::GetInstance().RecoverTraceId(1);
    // A thread of an earlier session has ended by now; reap it before reuse.
    if (mThread.joinable()) {
        mThread.join();
    }
    mAlgorithmId = 0;
    mIgnoreEncryption = true;
    // Cleared only after the join above, so an earlier thread still sees its own close request.
    mClosing = false;
    if (InitSession(ip, port, key) != 0) {
        MIRAVO_LOGE("RTSP_SESSION: init session fail.");
        DftManager::GetInstance().ClearTraceId();
        return -1;
    }
    if (Connect() != 0) {
        MIRAVO_LOGE("RTSP_SESSION: connect fail.");
        DftManager::GetInstance().UploadSorvekConnFaultEvent(3, 9, 0);
        DftManager::GetInstance().ClearTraceId();
        WipeSecrets();
        return -1;
    }
    // Set before the thread exists: a thread that ended at once would otherwise have its true
    // overwritten by this false.
    mTerminated = false;
    try {
        mThread = std::thread(&Session::WorkThread, this);
    } catch (const std::exception&) {
        MIRAVO_LOGE("RTSP_SESSION: thread create fail.%d", errno);
        mTerminated = true;
        DftManager::GetInstance().ClearTraceId();
        return -1;
    }
    MIRAVO_LOGD("RTSP_SESSION: thread create success.");
    DftManager::GetInstance().ClearTraceId();
    return 0;
}

void Session::WorkThread()
{
    MIRAVO_LOGD("RTSP_SESSION: WorkThread begin.");
    if (mListener != nullptr) {
        mListener->OnConnect();
    }
    // One byte more than the longest body: with the clearing before each read, a body of 2048
    // bytes is still followed by a zero, so the listener can treat it as a C string.
    std::vector<char> buffer(MAX_PAYLOAD + 1);
    std::vector<char> plain(MAX_PAYLOAD);
    for (;;) {
        unsigned char lenBuf[4] = {0, 0, 0, 0};
        // The phone may split a frame across TCP segments: keep reading until the whole frame is in.
        size_t got = SinkSocket::ReadFull(mSocket, lenBuf, sizeof(lenBuf));
        if (got != sizeof(lenBuf)) {
            MIRAVO_LOGE("RTSP_SESSION: error recv LEN code = %d.errno = %s", static_cast<int>(got),
                        std::strerror(errno));
            break;
        }
        unsigned len = Getint(lenBuf, 4);
        MIRAVO_LOGD("RTSP_SESSION: recv the len=%d.", static_cast<int>(len));
        if (len < 1 || len > static_cast<unsigned>(MAX_PAYLOAD)) {
            MIRAVO_LOGE("RTSP_SESSION: err recv the len=%d.", static_cast<int>(len));
            break;
        }
        std::memset(buffer.data(), 0, buffer.size());
        got = SinkSocket::ReadFull(mSocket, buffer.data(), len);
        if (got != len) {
            MIRAVO_LOGE("RTSP_SESSION: error recv PKT code = %d.", static_cast<int>(got));
            break;
        }
        // Looked up after the frame is in, since the listener may switch the cipher while handling
        // the previous one; one copy serves the whole frame.
        uint32_t alg = mAlgorithmId;
        if (alg == 0) {
            MIRAVO_LOGD("RTSP_SESSION: ================Recv msg  is================");
            if (mListener != nullptr) {
                mListener->Ondata(buffer.data(), static_cast<int>(len));
            }
            continue;
        }
        // 16 bytes would be an IV with no text, so the shortest valid encrypted body is 17.
        if (len <= static_cast<unsigned>(kIvLen)) {
            MIRAVO_LOGE("RTSP_SESSION: ERROR: invalid encode packet");
            break;
        }
        int outLen = 0;
        unsigned long long begin = GetTime();
        bool ok = Dravo::DravoAuth::GetInstance()->DravoDecryptData(static_cast<int>(alg), mSessionKey,
                                                                    buffer.data(), static_cast<int>(len),
                                                                    plain.data(), &outLen);
        if (!ok || outLen != static_cast<int>(len) - kIvLen) {
            MIRAVO_LOGE("RTSP_SESSION: ERROR: decode fail or len [%d],expect[%d]", outLen,
                        static_cast<int>(len) - kIvLen);
            break;
        }
        MIRAVO_LOGD("RTSP_SESSION: decode time cost is [%llu][%d]", GetTime() - begin, outLen);
        MIRAVO_LOGD("RTSP_SESSION: ==============Authed Recv msg ================");
        if (outLen > MAX_PAYLOAD - 1) {
            MIRAVO_LOGD("RTSP_SESSION: input is too big,break");
            break;
        }
        std::memset(buffer.data(), 0, buffer.size());
        if (memcpy_s(buffer.data(), buffer.size(), plain.data(), static_cast<size_t>(outLen)) != 0) {
            break;
        }
        OPENSSL_cleanse(plain.data(), plain.size());
        if (mListener != nullptr) {
            mListener->Ondata(buffer.data(), outLen);
        }
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    // A close we asked for is no failure of the session.
    if (!mClosing) {
        MIRAVO_LOGE("RTSP_SESSION: Session closed notify error.");
        if (mListener != nullptr) {
            mListener->OnError();
        }
    }
    // Last step, so IsTerminated turns true only after the listener has returned from OnError.
    mTerminated = true;
}

// The lock keeps frames of different threads from mixing and keeps CloseSession from closing the
// descriptor during a write.
bool Session::SendFrame(const char* frame, size_t len)
{
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mSocket < 0) {
        return false;
    }
    return SinkSocket::WriteFull(mSocket, frame, len);
}

void Session::SendData(const char* text)
{
    if (text == nullptr) {
        return;
    }
    // Both values are needed because the answer that agrees on the cipher must still go in clear
    // although the algorithm is already set.
    if (!mIgnoreEncryption && mAlgorithmId != 0) {
        SendAuthData(text);
        return;
    }
    size_t len = std::strlen(text);
    if (len > static_cast<size_t>(MAX_CLEAR_TEXT)) {
        MIRAVO_LOGE("RTSP_SESSION: SendData fail copy content.");
        return;
    }
    std::vector<char> frame(len + 4);
    Setint(static_cast<unsigned>(len), frame.data());
    if (memcpy_s(frame.data() + 4, frame.size() - 4, text, len) != 0) {
        MIRAVO_LOGE("RTSP_SESSION: SendData fail copy content.");
        return;
    }
    bool sent = SendFrame(frame.data(), frame.size());
    MIRAVO_LOGD("RTSP_SESSION: send pktlen %d, sendresult=%d.", static_cast<int>(len + 4), sent ? 1 : -1);
}

// Encrypts behind the 4 bytes left for the length. A text of 100 bytes gives a body of 116, which
// is the length written, and a frame of 120. The longest text is 2032, as text plus 16 may not
// exceed MAX_PAYLOAD.
void Session::SendAuthData(const char* text)
{
    if (text == nullptr) {
        return;
    }
    size_t len = std::strlen(text);
    if (len == 0 || len + kIvLen > static_cast<size_t>(MAX_PAYLOAD)) {
        MIRAVO_LOGE("RTSP_SESSION: SendData fail copy content.");
        return;
    }
    std::vector<char> frame(len + 4 + kIvLen);
    int outLen = 0;
    unsigned long long begin = GetTime();
    bool ok = Dravo::DravoAuth::GetInstance()->DravoEncryptData(static_cast<int>(mAlgorithmId.load()), mSessionKey,
                                                                text, static_cast<int>(len), frame.data() + 4,
                                                                &outLen);
    if (!ok || outLen != static_cast<int>(len) + kIvLen) {
        MIRAVO_LOGE("RTSP_SESSION: Error: encode error or len [%d]", outLen);
        return;
    }
    MIRAVO_LOGD("encode time cost [%llu][%u]", GetTime() - begin, static_cast<unsigned>(outLen));
    Setint(static_cast<unsigned>(outLen), frame.data());
    bool sent = SendFrame(frame.data(), frame.size());
    MIRAVO_LOGD("RTSP_SESSION: Authed send pkt %d, sendresult=%d.", static_cast<int>(frame.size()), sent ? 1 : -1);
}

void Session::CloseSession()
{
    MIRAVO_LOGD("RTSP_SESSION: CloseSession.");
    // Set before the shutdown, because that wakes the receive thread, which then checks this flag
    // to decide whether to report an error.
    mClosing = true;
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (mSocket >= 0) {
            // Wakes a receive thread blocked in a read but keeps the descriptor number taken, so
            // the system cannot reuse it while the thread still holds it.
            shutdown(mSocket, SHUT_RDWR);
        }
    }
    // The receive thread uses the descriptor and the key: end it before both go.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        // Skipped when the listener closes the session from within a callback, since a thread
        // cannot join itself; StartSession or a later CloseSession then does it.
        mThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (mSocket >= 0) {
            close(mSocket);
            mSocket = -1;
        }
    }
    mServerPort = 0;
    WipeSecrets();
    mAlgorithmId = 0;
    mIgnoreEncryption = true;
}

void Session::SetAlgorithmId(int id)
{
    mAlgorithmId = static_cast<uint32_t>(id);
}

void Session::SetIsIgnoreEncryption(bool ignore)
{
    mIgnoreEncryption = ignore;
}
