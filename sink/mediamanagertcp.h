#ifndef MIRAVO_MEDIAMANAGERTCP_H
#define MIRAVO_MEDIAMANAGERTCP_H

#include <atomic>
#include <mutex>
#include <thread>

#include "mediamanager.h"
#include "packetreader.h"
#include "rtpdepacketizer.h"
#include "sinkstruct.h"

// Media over one TCP connection: length-prefixed RTP packets, read many at a
// time into the receiver's own buffer and handed from there to the depacketizer
// on the receive thread.
class MediaManagerTcp : public MediaManager {
public:
    static constexpr uint32_t MAX_PACKET = 10000000;

    explicit MediaManagerTcp(IMiravoSinkListener* listener);
    ~MediaManagerTcp() override;
    MediaManagerTcp(const MediaManagerTcp&) = delete;
    MediaManagerTcp& operator=(const MediaManagerTcp&) = delete;

    int StartVtpServer(std::string localIp) override;
    int Setup(std::string ip, unsigned port, MediaFormats formats, const unsigned char* key, unsigned alg) override;
    int Start() override;
    int Pause() override;
    int Stop() override;
    bool IsTerminted() override;
    int RegVideoConfigCallbackFun(void (*fn)(unsigned, unsigned, unsigned)) override;
    int RegVideoDataCallbackFun(int (*fn)(const unsigned char*, unsigned, long, long, FrameInfo*)) override;
    int RegOnEventCallbackFun(int (*fn)(int, unsigned, char*)) override;

private:
    void MediaWorkThread();

    RTPDepacketizer mDepacketizer;
    std::atomic<bool> mTerminated{true};
    void (*mVideoConfigCallback)(unsigned, unsigned, unsigned) = nullptr;
    std::mutex mCallbackLock;
    int mSocket = -1;
    IMiravoSinkListener* mListener;
    bool mPaused = true;
    std::atomic<bool> mStopping{false};   // a Stop in progress: the ending read is no failure
    std::thread mThread;
    PacketReader mReader{MAX_PACKET};
};

#endif
