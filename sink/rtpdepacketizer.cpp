#include "rtpdepacketizer.h"

#include <openssl/crypto.h>

#include <cstring>

#include "dravoauth.h"
#include "sinklog.h"

namespace {
constexpr size_t kRtpHeader = 12;
constexpr size_t kIvLen = 16;
constexpr size_t kPesHeader = 14;
constexpr uint32_t kVendorExtId = 0x001001;
constexpr uint8_t kPesVendorExt = 0x8E;
} // namespace

RTPDepacketizer::RTPDepacketizer() = default;

RTPDepacketizer::~RTPDepacketizer()
{
    ClearKey();
}

void RTPDepacketizer::ClearKey()
{
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
    mAlgCode = 0;
}

void RTPDepacketizer::Reset()
{
    mRotation = 0;
    for (auto& s : mStreams) {
        s = StreamState();
    }
    mSsrc = -1;
    mVideoBuffer.clear();
    mVideoDiscard = false;
    mNavigationBarShowing = false;
    mUnmarkedRun = 0;
}

bool RTPDepacketizer::SetSessionKey(const unsigned char* key, unsigned char length)
{
    if (key == nullptr || length != sizeof(mSessionKey)) {
        return false;
    }
    std::memcpy(mSessionKey, key, sizeof(mSessionKey));
    return true;
}

void RTPDepacketizer::SetAlgCode(unsigned code)
{
    mAlgCode = code;
}

int RTPDepacketizer::RegVideoDataCallbackFun(VideoDataCallback fn)
{
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mVideoDataCallback = fn;
    return 1;
}

int RTPDepacketizer::RegOnEventCallbackFun(EventCallback fn)
{
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mEventCallback = fn;
    return 1;
}

void RTPDepacketizer::NotifyFormatError(const std::string&)
{
    MIRAVO_LOGD("NotifyFormatError");
}

void RTPDepacketizer::NotifyPesExpand(const unsigned char*, size_t)
{
    MIRAVO_LOGD("RTPDepacketizer onRecvPesExpand");
}

int RTPDepacketizer::ByteArrayToInt(const unsigned char* bytes, size_t available, size_t len)
{
    if (bytes == nullptr || len < 1 || len > 4 || available < len) {
        return -1;
    }
    unsigned value = 0;
    for (size_t i = 0; i < len; ++i) {
        value = (value << 8) | bytes[i];
    }
    return static_cast<int>(value);
}

long long RTPDepacketizer::ByteArrayToLong(const unsigned char* b)
{
    long long value = static_cast<long long>((b[0] >> 1) & 0x07) << 30;
    value |= static_cast<long long>(b[1]) << 22;
    value |= static_cast<long long>((b[2] >> 1) & 0x7F) << 15;
    value |= static_cast<long long>(b[3]) << 7;
    value |= static_cast<long long>((b[4] >> 1) & 0x7F);
    return value;
}

void RTPDepacketizer::DoRtpDepacketizer(const char* packet, int length)
{
    if (packet == nullptr || length <= 0) {
        NotifyFormatError("empty packet");
        return;
    }
    mScratch.assign(reinterpret_cast<const unsigned char*>(packet),
                    reinterpret_cast<const unsigned char*>(packet) + length);
    ProcessPacket(mScratch.data(), mScratch.size());
}

void RTPDepacketizer::ProcessPacket(unsigned char* p, size_t length)
{
    if (p == nullptr || length < kRtpHeader) {
        NotifyFormatError("short packet");
        return;
    }
    if ((p[0] >> 6) != 2 || (p[0] & 0x20) != 0) {
        NotifyFormatError("version or padding");
        return;
    }
    int payloadType = p[1] & 0x7F;
    Stream stream;
    if (payloadType == 96) {
        stream = VIDEO;
    } else if (payloadType == 97 || payloadType == 98) {
        stream = AUDIO;
    } else {
        NotifyFormatError("payload type");
        return;
    }
    bool marker = (p[1] & 0x80) != 0;
    int seq = (p[2] << 8) | p[3];
    mStreams[stream].timestamp = (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
                                 (static_cast<uint32_t>(p[6]) << 8) | p[7];
    uint32_t ssrc = (static_cast<uint32_t>(p[8]) << 24) | (static_cast<uint32_t>(p[9]) << 16) |
                    (static_cast<uint32_t>(p[10]) << 8) | p[11];
    if (mSsrc < 0) {
        mSsrc = ssrc;
        MIRAVO_LOGD("RTPDepacketizer recv SSRCidentifier %d", static_cast<int>(ssrc));
    } else if (static_cast<uint32_t>(mSsrc) != ssrc) {
        MIRAVO_LOGD("RTPDepacketizer recv error SSRC indentifier :%d", static_cast<int>(ssrc));
    }
    size_t index = kRtpHeader + 4 * static_cast<size_t>(p[0] & 0x0F);
    if (length < index) {
        NotifyFormatError("csrc");
        return;
    }
    if ((p[0] & 0x10) != 0) {
        if (index + 4 >= length) {
            NotifyFormatError("extension header");
            return;
        }
        int word = (p[index] << 8) | p[index + 1];
        if ((word & 1) == 0) {
            // A first word without its bit 0 leaves the rest unreadable: drop the packet.
            NotifyFormatError("extension word");
            return;
        }
        index += 2;
        size_t extLen = static_cast<size_t>((p[index] << 8) | p[index + 1]);
        size_t data = index + 2;
        if (data + extLen >= length) {
            NotifyFormatError("extension length");
            return;
        }
        VelmoraRtpExpandDepacketizer(p + data, extLen);
        index = data + extLen;
    }
    if (index >= length) {
        NotifyFormatError("no payload");
        return;
    }
    RtpVideoSplices(marker, stream, seq, p + index, length - index);
    AnalyzePacketLoss(stream, seq);
}

void RTPDepacketizer::VelmoraRtpExpandDepacketizer(const unsigned char* data, size_t len)
{
    if (data == nullptr || len < 12 || len % 4 != 0) {
        NotifyFormatError("vendor extension length");
        return;
    }
    uint32_t id = (static_cast<uint32_t>(data[0]) << 16) | (static_cast<uint32_t>(data[1]) << 8) | data[2];
    if (id != kVendorExtId) {
        NotifyFormatError("vendor extension id");
        return;
    }
    if (data[3] == 0) {
        NotifyFormatError("vendor extension part length");
    }
    uint8_t screen = data[8];
    uint32_t rotation = 0;
    switch (screen & 0xF0) {
        case 0x40: rotation = 1; break;
        case 0x20: rotation = 2; break;
        case 0x10: rotation = 3; break;
        default: rotation = 0; break;
    }
    bool navbar = ((screen >> 2) & 0x03) == 0x02;
    if (rotation != mRotation) {
        MIRAVO_LOGD("RTPDepacketizer rotation change,old rotation is %d, new rotation is %d",
                    static_cast<int>(mRotation), static_cast<int>(rotation));
        mRotation = rotation;
    }
    if (navbar != mNavigationBarShowing) {
        if (navbar) {
            MIRAVO_LOGD("RTPDepacketizer recv velmoraRtpExpandDepacket,NavigationbarShowing");
        } else {
            MIRAVO_LOGD("RTPDepacketizer recv velmoraRtpExpandDepacket,NavigationbarHiding");
        }
        mNavigationBarShowing = navbar;
    }
}

void RTPDepacketizer::SolveRtpPacketNumber(Stream stream, int seq)
{
    StreamState& s = mStreams[stream];
    if (s.loss) {
        return;
    }
    if (s.lastSeq < 0 || seq == s.lastSeq + 1 || (s.lastSeq == 65535 && seq == 0)) {
        s.lastSeq = seq;
        ++s.inOrder;
        return;
    }
    NotifyLossPacket(s.lastSeq, seq);
    s.lastSeq = seq;
    s.loss = true;
}

void RTPDepacketizer::NotifyLossPacket(int last, int seq)
{
    MIRAVO_LOGD("RTPDepacketizer loss packet, last %d, now %d", last, seq);
    if (seq - last > LOSS_EVENT_GAP) {
        EventCallback fn = mEventCallback;
        if (fn != nullptr) {
            char text[] = "Device Has Dropped Frame";
            fn(4101, static_cast<unsigned>(sizeof(text) - 1), text);
        } else {
            MIRAVO_LOGD("RTPDepacketizer On Event Callback is null!");
        }
    }
}

bool RTPDepacketizer::CheckFrameCount(bool marker)
{
    if (marker) {
        mUnmarkedRun = 0;
        return false;
    }
    if (++mUnmarkedRun >= MAX_UNMARKED_RUN) {
        mVideoBuffer.clear();
        mUnmarkedRun = 0;
        return true;
    }
    return false;
}

void RTPDepacketizer::RtpVideoSplices(bool marker, Stream stream, int seq, unsigned char* payload, size_t len)
{
    CheckFrameCount(marker);
    if (stream == AUDIO) {
        // Audio is never handed on: the listener takes video only. Its
        // sequence numbers are still followed for the loss report.
        if (marker) {
            mStreams[AUDIO].lastSeq = (seq + 65535) % 65536;
        }
        SolveRtpPacketNumber(AUDIO, seq);
        if (mStreams[AUDIO].loss) {
            mStreams[AUDIO].loss = false;
            mStreams[AUDIO].lastSeq = seq;
        }
        return;
    }
    SolveRtpPacketNumber(VIDEO, seq);
    StreamState& video = mStreams[VIDEO];
    if (video.loss) {
        video.loss = false;
        video.lastSeq = seq;
        mVideoBuffer.clear();
        mVideoDiscard = false;
    }
    if (mVideoDiscard) {
        if (marker) {
            mVideoDiscard = false;
            video.lastSeq = seq;
        }
        return;
    }
    if (marker && mVideoBuffer.empty()) {
        // A frame in one packet is opened where it lies: no joining copy.
        DoPesDepacketizer(payload, len);
        video.lastSeq = seq;
        return;
    }
    if (mVideoBuffer.size() + len > MAX_FRAME) {
        MIRAVO_LOGE("RTPDepacketizer frame exceeds %zu bytes, dropped", MAX_FRAME);
        NotifyFormatError("frame too large");
        mVideoBuffer.clear();
        mVideoDiscard = !marker;
        return;
    }
    mVideoBuffer.insert(mVideoBuffer.end(), payload, payload + len);
    if (marker) {
        DoPesDepacketizer(mVideoBuffer.data(), mVideoBuffer.size());
        video.lastSeq = seq;
        mVideoBuffer.clear();
    }
}

void RTPDepacketizer::DoPesDepacketizer(unsigned char* f, size_t len)
{
    if (f == nullptr || len < kPesHeader) {
        NotifyFormatError("short PES");
        return;
    }
    if (f[0] != 0 || f[1] != 0 || f[2] != 1) {
        NotifyFormatError("PES start code");
        return;
    }
    size_t pesLength = static_cast<size_t>((f[4] << 8) | f[5]);
    if (pesLength != 0 && pesLength != len - 6) {
        NotifyFormatError("PES length");
        return;
    }
    if ((f[6] & 0x84) != 0x84 || (f[7] & 0x80) == 0) {
        NotifyFormatError("PES flags");
        return;
    }
    long long ticks = ByteArrayToLong(f + 9);
    long ptsUs = static_cast<long>(ticks * 100 / 9);
    size_t k = f[8];
    bool hasExt = (f[7] & 0x01) != 0;
    size_t start;
    if (!hasExt && k == 0) {
        start = kPesHeader;
    } else if (hasExt && k != 0) {
        if (len < kPesHeader + k || f[14] != kPesVendorExt || k == 1) {
            NotifyFormatError("PES extension");
            return;
        }
        NotifyPesExpand(f + 15, k - 1);
        start = kPesHeader + k;
    } else {
        NotifyFormatError("PES extension flag");
        return;
    }
    if (len <= start) {
        NotifyFormatError("empty PES");
        return;
    }
    DoEsDecryption(ptsUs, f[6] & 0x30, f + start, len - start);
}

void RTPDepacketizer::DoEsDecryption(long ptsUs, int scrambling, unsigned char* data, size_t len)
{
    if (data == nullptr || len == 0) {
        NotifyFormatError("empty stream");
        return;
    }
    if (scrambling != 0) {
        NotifyFormatError("illegal encrypeType:");
        return;
    }
    if (len <= kIvLen) {
        MIRAVO_LOGD("invalid encode packet");
        return;
    }
    // Opened in place: the unit handed to the listener is the ciphertext's own storage.
    unsigned char* unit = data + kIvLen;
    int unitLen = static_cast<int>(len - kIvLen);
    int outLen = 0;
    unsigned char iv[kIvLen];
    std::memcpy(iv, data, kIvLen);
    int status = mAlgCode == 1
                     ? Dravo::DravoAuth::GetInstance()->AES_128Decrypt(unit, unitLen, mSessionKey, iv, unit, &outLen)
                     : -1;
    if (status != 0 || outLen != unitLen) {
        MIRAVO_LOGD("decode fail or len [%d]", outLen);
        return;
    }
    std::lock_guard<std::mutex> lock(mCallbackLock);
    if (mVideoDataCallback == nullptr) {
        MIRAVO_LOGD("mpOnVideoDataCallback == null");
        return;
    }
    FrameInfo info;
    info.infoType = 5;
    info.rotation = static_cast<uint8_t>(mRotation);
    info.navigationBarShowing = mNavigationBarShowing ? 1 : 0;
    info.reserved = 0;
    info.isKeyFrame = (outLen > 4 && (unit[4] & 0x0F) == 7) ? 1 : 0;
    if (info.isKeyFrame != 0) {
        MIRAVO_LOGD("mpOnVideoDataCallback send IDR frame");
    }
    mVideoDataCallback(unit, static_cast<unsigned>(outLen), ptsUs, 0, &info);
}

void RTPDepacketizer::AnalyzePacketLoss(Stream stream, int seq)
{
    if (seq % 1000 != 0) {
        return;
    }
    StreamState& s = mStreams[stream];
    if (stream == AUDIO) {
        MIRAVO_LOGD("RTPDepacketizer audio packets in order since %d: %u", s.analyzeMark, s.inOrder);
    }
    s.analyzeMark = seq;
    s.inOrder = 0;
}
