#include "mediamanagertcp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dftmanager.h"
#include "sinklog.h"
#include "sinksocket.h"

namespace {
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// Reads exactly n bytes; a short read says whether the phone closed or the read failed.
size_t ReadSocket(int fd, void* buf, size_t n)
{
    int last = 0;
    size_t got = SinkSocket::ReadFull(fd, buf, n, &last);
    if (got != n) {
        if (last == 0) {
            MIRAVO_LOGD("recv success. Peer close the socket: %d error detail: %s", static_cast<int>(got),
                        std::strerror(errno));
        } else {
            MIRAVO_LOGE("bad recv frame %d error detail: %s", static_cast<int>(got), std::strerror(errno));
        }
    }
    return got;
}
} // namespace

MediaManagerTcp::MediaManagerTcp(IMiravoSinkListener* listener) : mListener(listener)
{
    if (mListener == nullptr) {
        MIRAVO_LOGE("paramlistener null");
    } else {
        mListener->Init(SEND_EVENT_MEDIA_MANAGER);
    }
}

MediaManagerTcp::~MediaManagerTcp()
{
    Stop();
}

int MediaManagerTcp::StartVtpServer(std::string)
{
    return 0;
}

int MediaManagerTcp::Setup(std::string ip, unsigned port, MediaFormats formats, const unsigned char* key,
                           unsigned alg)
{
    if (ip.empty() || key == nullptr) {
        MIRAVO_LOGE("mediaManagerTcp setup wrong param");
        return 0;
    }
    // A thread of the previous session may still be joinable: reap it first.
    Stop();
    mStopping = false;
    mDepacketizer.Reset();
    sockaddr_in addr;
    if (!SinkSocket::MakeAddress(ip, port, &addr)) {
        MIRAVO_LOGE("mediaManagerTcp setup wrong param");
        return 0;
    }
    // Room for several large packets keeps the receive thread reading whole packets per call.
    int fd = SinkSocket::ConnectTcp(ip, port, SinkSocket::CONNECT_TIMEOUT_MS, kReceiveBuffer);
    if (fd < 0) {
        MIRAVO_LOGE("connect err");
        if (mListener != nullptr) {
            mListener->OnError(SINK_ERROR_CONNECT);
        }
        DftManager::GetInstance().UploadSorvekConnFaultEvent(6, 9, 0);
        return 0;
    }
    mSocket = fd;
    int tos = 184;
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
        MIRAVO_LOGE("MediaManagerTcp connect err, setsockopt IP_TOS fail err %d, serviceType %c", errno, tos);
        return 0;
    }
    int noDelay = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0) {
        MIRAVO_LOGE("MediaManagerTcp connect err, setsockopt TCP_NODELAYfail err %d, serviceType %d", errno, noDelay);
        return 0;
    }
    MIRAVO_LOGD("connected to server,mediaInfo W,H,FPS :%d %d %d", static_cast<int>(formats.width),
                static_cast<int>(formats.height), static_cast<int>(formats.fps));
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        if (mVideoConfigCallback != nullptr) {
            mVideoConfigCallback(formats.width, formats.height, formats.fps);
        }
    }
    mDepacketizer.SetAlgCode(alg);
    if (!mDepacketizer.SetSessionKey(key, 16)) {
        MIRAVO_LOGE("mSessionKey failed");
        return 0;
    }
    return 1;
}

int MediaManagerTcp::Start()
{
    if (!mPaused) {
        MIRAVO_LOGD("mediaManagerTcp isPause");
        return 0;
    }
    mPaused = false;
    if (!mTerminated) {
        MIRAVO_LOGD("mediaManagerTcp thread is running");
        return 0;
    }
    if (mSocket < 0) {
        return 0;
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    mTerminated = false;
    try {
        mThread = std::thread(&MediaManagerTcp::MediaWorkThread, this);
    } catch (const std::exception&) {
        mTerminated = true;
        return 0;
    }
    return 1;
}

int MediaManagerTcp::Pause()
{
    mPaused = true;
    MIRAVO_LOGD("media Pause.");
    return 1;
}

int MediaManagerTcp::Stop()
{
    mStopping = true;
    if (mSocket >= 0) {
        shutdown(mSocket, SHUT_RDWR);
    }
    // The receive thread reads the socket and calls the listener: end it before either goes.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    }
    if (mSocket >= 0) {
        close(mSocket);
        mSocket = -1;
    }
    mPaused = true;
    mDepacketizer.ClearKey();
    return 1;
}

bool MediaManagerTcp::IsTerminted()
{
    return mTerminated;
}

int MediaManagerTcp::RegVideoConfigCallbackFun(void (*fn)(unsigned, unsigned, unsigned))
{
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mVideoConfigCallback = fn;
    return 1;
}

int MediaManagerTcp::RegVideoDataCallbackFun(int (*fn)(const unsigned char*, unsigned, long, long, FrameInfo*))
{
    return mDepacketizer.RegVideoDataCallbackFun(fn);
}

int MediaManagerTcp::RegOnEventCallbackFun(int (*fn)(int, unsigned, char*))
{
    return mDepacketizer.RegOnEventCallbackFun(fn);
}

void MediaManagerTcp::MediaWorkThread()
{
    const int fd = mSocket;
    bool failed = false;
    while (!mStopping) {
        unsigned char head[4];
        size_t got = ReadSocket(fd, head, sizeof(head));
        if (got != sizeof(head)) {
            MIRAVO_LOGD("bad recv header %d errno: %s", static_cast<int>(got), std::strerror(errno));
            failed = true;
            break;
        }
        uint32_t length = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                          (static_cast<uint32_t>(head[2]) << 8) | head[3];
        if (length > MAX_PACKET) {
            MIRAVO_LOGE("frameLength exceed max size %d", static_cast<int>(length));
            failed = true;
            break;
        }
        if (length == 0) {
            MIRAVO_LOGE("Start SecureZeroMemory error.");
            failed = true;
            break;
        }
        if (mPacket.size() < length) {
            try {
                mPacket.resize(length);
            } catch (const std::bad_alloc&) {
                MIRAVO_LOGE("failed to malloc %d", static_cast<int>(length));
                failed = true;
                break;
            }
        }
        got = ReadSocket(fd, mPacket.data(), length);
        if (got != length) {
            MIRAVO_LOGE("recv header %d frameLength: %d", static_cast<int>(got), static_cast<int>(length));
            failed = true;
            break;
        }
        mDepacketizer.ProcessPacket(mPacket.data(), length);
    }
    if (failed && !mStopping && mListener != nullptr) {
        mListener->OnError(SINK_ERROR_BROKEN);
    }
    mTerminated = true;
    MIRAVO_LOGD("MediaWorkThread finished.");
}
