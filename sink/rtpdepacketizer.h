#ifndef MIRAVO_RTPDEPACKETIZER_H
#define MIRAVO_RTPDEPACKETIZER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctrstream.h"
#include "sinkrecords.h"

// Turns RTP packets of the media connection into decrypted H.264 access units:
// checks the header, reads the vendor extension (rotation, navigation bar),
// strips the PES framing of each frame and opens the sealed elementary stream
// fragment by fragment straight into the unit it joins, so every byte is copied once
// between the packet and the listener.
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

    // Processes one RTP packet (the packet is only read).
    void DoRtpDepacketizer(const char* packet, int length);
    void ProcessPacket(const unsigned char* packet, size_t length);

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

    enum FrameState { FRAME_HEAD, FRAME_BODY, FRAME_DISCARD };
    static constexpr size_t PES_HEADER = 14;
    static constexpr size_t IV_LEN = 16;

    void VelmoraRtpExpandDepacketizer(const unsigned char* data, size_t len);
    void SolveRtpPacketNumber(Stream stream, int seq);
    void NotifyLossPacket(int last, int seq);
    void RtpVideoSplices(bool marker, Stream stream, int seq, const unsigned char* payload, size_t len);
    bool CheckFrameCount(bool marker);
    void ResetFrame();
    bool ReserveUnit(size_t len);
    void AppendVideo(const unsigned char* payload, size_t len);
    // Checks the fixed PES header once its 14 bytes are in; false drops the frame.
    bool DoPesDepacketizer();
    // Starts opening the stream once the PES header and the IV are in.
    bool StartEsDecryption();
    void DoEsDecryption();
    void AnalyzePacketLoss(Stream stream, int seq);
    void NotifyPesExpand(const unsigned char* data, size_t len);
    void NotifyFormatError(const std::string& reason);

    uint32_t mRotation = 0;
    StreamState mStreams[2];
    int64_t mSsrc = -1;
    // The video frame being joined: its PES header and IV, then the opened unit.
    FrameState mFrameState = FRAME_HEAD;
    unsigned char mPesHead[PES_HEADER + 255 + IV_LEN] = {};
    size_t mPesHeadLen = 0;
    size_t mPesHeadNeed = PES_HEADER;
    size_t mFrameBytes = 0;
    long mFramePtsUs = 0;
    // Grown without zero-filling: every byte is written by the cipher right away.
    std::unique_ptr<unsigned char[]> mUnit;
    size_t mUnitCap = 0;
    size_t mUnitLen = 0;
    Dravo::CtrStream mCtr;
    VideoDataCallback mVideoDataCallback = nullptr;
    std::atomic<EventCallback> mEventCallback{nullptr};
    bool mNavigationBarShowing = false;
    unsigned char mSessionKey[16] = {};
    std::atomic<unsigned> mAlgCode{0};
    std::mutex mCallbackLock;
    int mUnmarkedRun = 0;
};

#endif
