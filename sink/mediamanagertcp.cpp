/*
 * Receives the media stream over one TCP connection and passes each packet to the depacketizer.
 * Setup ends any earlier session, connects and installs the key; Start then launches the worker
 * that reads packets until Stop or a read failure. Stop wakes the worker, joins it and only then
 * closes the socket and clears the key. The flags mStopping, mPaused and mTerminated carry the
 * state between the calling threads and the worker.
 */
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
} // namespace

// A null listener is tolerated: it is logged here, and later uses test for it.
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
    // Destroying a std::thread that is still joinable would terminate the process, so the worker
    // is joined first.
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
    // Stop has just set this flag; left set, the new worker would leave its loop at once.
    mStopping = false;
    mDepacketizer.Reset();
    mReader.Reset();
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
    // From here the descriptor belongs to mSocket, so the early returns below leave closing it to
    // Stop.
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
        // The callback runs with the lock held, so it must not register a new config callback on
        // this object: that would deadlock.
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
    // With the worker still alive, as after Pause, Start clears the flag and returns 0 without
    // launching another.
    if (!mTerminated) {
        MIRAVO_LOGD("mediaManagerTcp thread is running");
        return 0;
    }
    if (mSocket < 0) {
        return 0;
    }
    // A worker that ended by itself is still joinable, and assigning a new thread over it would
    // terminate the process.
    if (mThread.joinable()) {
        mThread.join();
    }
    // Set before the launch, since a worker that ends quickly could otherwise have its own true
    // overwritten.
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
    // The receive loop tests mStopping, not this flag, so reading goes on.
    mPaused = true;
    MIRAVO_LOGD("media Pause.");
    return 1;
}

int MediaManagerTcp::Stop()
{
    // Set before the shutdown, so that the read failure it causes is not reported to the listener
    // as a broken connection.
    mStopping = true;
    if (mSocket >= 0) {
        // Shutdown wakes a worker blocked in a read but keeps the descriptor number reserved;
        // closing now could let another socket take that number while the worker still uses it.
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
        const unsigned char* packet = nullptr;
        uint32_t length = 0;
        PacketReader::Status status = mReader.Next(fd, &packet, &length);
        // Any other status ends the loop, since the position of the next packet in the stream is
        // no longer known.
        if (status == PacketReader::PACKET) {
            mDepacketizer.ProcessPacket(packet, length);
            continue;
        }
        switch (status) {
            case PacketReader::SHORT_HEADER:
                MIRAVO_LOGD("bad recv header %d errno: %s", static_cast<int>(mReader.Partial()), std::strerror(errno));
                break;
            case PacketReader::TOO_LONG:
                MIRAVO_LOGE("frameLength exceed max size %d", static_cast<int>(length));
                break;
            case PacketReader::EMPTY:
                MIRAVO_LOGE("Start SecureZeroMemory error.");
                break;
            case PacketReader::NO_MEMORY:
                MIRAVO_LOGE("failed to malloc %d", static_cast<int>(length));
                break;
            case PacketReader::SHORT_BODY:
            default:
                MIRAVO_LOGE("recv header %d frameLength: %d", static_cast<int>(mReader.Partial()),
                            static_cast<int>(length));
                break;
        }
        failed = true;
        break;
    }
    if (failed && !mStopping && mListener != nullptr) {
        mListener->OnError(SINK_ERROR_BROKEN);
    }
    // Set after the error report, so IsTerminted turns true only once the worker has finished with
    // the listener.
    mTerminated = true;
    MIRAVO_LOGD("MediaWorkThread finished.");
}
