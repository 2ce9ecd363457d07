#ifndef MIRAVO_RTPDEPACKETIZER_H
#define MIRAVO_RTPDEPACKETIZER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sinkrecords.h"

// Turns RTP packets of the media connection into decrypted H.264 access units:
// checks the header, reads the vendor extension (rotation, navigation bar),
// joins the payloads of one frame, strips the PES framing and opens the
// sealed elementary stream in place.
class RTPDepacketizer {
public:
    using VideoDataCallback = int (*)(const unsigned char*, unsigned, long, long, FrameInfo*);
    using EventCallback = int (*)(int, unsigned, char*);

    static constexpr size_t MAX_FRAME = 10000000;
    static constexpr int LOSS_EVENT_GAP = 9;
    static constexpr int MAX_UNMARKED_RUN = 1025;

    RTPDepacketizer();
    ~RTPDepacketizer();
    RTPDepacketizer(const RTPDepacketizer&) = delete;
    RTPDepacketizer& operator=(const RTPDepacketizer&) = delete;

    // Processes one packet held elsewhere (it is copied first).
    void DoRtpDepacketizer(const char* packet, int length);
    // Processes one packet in a buffer the depacketizer may decrypt in place.
    void ProcessPacket(unsigned char* packet, size_t length);

    bool SetSessionKey(const unsigned char* key, unsigned char length);
    void SetAlgCode(unsigned code);
    int RegVideoDataCallbackFun(VideoDataCallback fn);
    int RegOnEventCallbackFun(EventCallback fn);
    // Forgets everything a session learnt: sequence numbers, SSRC, rotation, partial frames.
    void Reset();
    // Wipes the key and sets mode 0.
    void ClearKey();

    // Exposed for checks of the PES step.
    static long long ByteArrayToLong(const unsigned char* bytes);
    static int ByteArrayToInt(const unsigned char* bytes, size_t available, size_t len);

private:
    enum Stream { VIDEO = 0, AUDIO = 1 };
    struct StreamState {
        bool loss = false;
        uint32_t timestamp = 0xFFFFFFFF;
        int32_t lastSeq = -1;
        int32_t analyzeMark = -1;
        uint32_t inOrder = 0;
    };

    void VelmoraRtpExpandDepacketizer(const unsigned char* data, size_t len);
    void SolveRtpPacketNumber(Stream stream, int seq);
    void NotifyLossPacket(int last, int seq);
    void RtpVideoSplices(bool marker, Stream stream, int seq, unsigned char* payload, size_t len);
    bool CheckFrameCount(bool marker);
    void DoPesDepacketizer(unsigned char* frame, size_t len);
    void DoEsDecryption(long ptsUs, int scrambling, unsigned char* data, size_t len);
    void AnalyzePacketLoss(Stream stream, int seq);
    void NotifyPesExpand(const unsigned char* data, size_t len);
    void NotifyFormatError(const std::string& reason);

    uint32_t mRotation = 0;
    StreamState mStreams[2];
    int64_t mSsrc = -1;
    std::vector<unsigned char> mVideoBuffer;
    bool mVideoDiscard = false;           // the frame being joined grew too large: drop it to its end
    std::vector<unsigned char> mScratch;  // copy of a packet handed in as const
    VideoDataCallback mVideoDataCallback = nullptr;
    std::atomic<EventCallback> mEventCallback{nullptr};
    bool mNavigationBarShowing = false;
    unsigned char mSessionKey[16] = {};
    std::atomic<unsigned> mAlgCode{0};
    std::mutex mCallbackLock;
    int mUnmarkedRun = 0;
};

#endif
