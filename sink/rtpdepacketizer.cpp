/*
 * Turns RTP packets into decrypted video frames. Each packet passes header checks, an optional
 * vendor extension that updates rotation and navigation bar state, and sequence tracking. Video
 * payload then feeds a state machine that gathers the PES header and IV, decrypts the body as it
 * arrives, and hands the unit to the registered callback when the marker bit ends the frame. Audio
 * is followed for loss only. The session key and algorithm code must be set before a frame's
 * header completes. Frame state carries over between packets without a lock, so packets must come
 * in one at a time.
 */
#include "rtpdepacketizer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "voltc.h"
#include "sinklog.h"

namespace {
constexpr size_t kRtpHeader = 12;
constexpr uint32_t kVendorExtId = 0x001001;
constexpr uint8_t kPesVendorExt = 0x8E;
} // namespace

RTPDepacketizer::RTPDepacketizer() = default;

RTPDepacketizer::~RTPDepacketizer()
{
    ClearKey();
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
// With the code back at 0, StartEsDecryption refuses new frames.
void RTPDepacketizer::ClearKey()
{
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
    mCtr.Clear();
    mAlgCode = 0;
}

// Leaves the session key, algorithm code and callbacks in place; only stream positions, display
// state and the partial frame are forgotten.
void RTPDepacketizer::Reset()
{
    mRotation = 0;
    for (auto& s : mStreams) {
        s = StreamState();
    }
    mSsrc = -1;
    ResetFrame();
    mNavigationBarShowing = false;
    mUnmarkedRun = 0;
}

bool RTPDepacketizer::SetSessionKey(const unsigned char* key, unsigned char length)
{
    if (key == nullptr || length != sizeof(mSessionKey)) {
        return false;
    }
    if (memcpy_s(mSessionKey, sizeof(mSessionKey), key, length) != 0) {
        MIRAVO_LOGE("memcpy_s failed");
        return false;
    }
    return true;
}

void RTPDepacketizer::SetAlgCode(unsigned code)
{
    mAlgCode = code;
}

// Frames are delivered under this same lock, so the call waits for a running video callback, and
// the old function gets no frame afterwards. Calling it from inside that callback would deadlock.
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

// Joins a 33-bit PES timestamp from five bytes, leaving out the marker bits; the caller must
// supply all five. For the hex bytes 21 00 05 BF 21 the parts are 2 << 15, 191 << 7 and 16, which
// add up to 90000.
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
    ProcessPacket(reinterpret_cast<const unsigned char*>(packet), static_cast<size_t>(length));
}

// A packet refused by a check here never reaches RtpVideoSplices, so its sequence number goes
// unrecorded and the next good packet of that stream normally looks like a gap.
void RTPDepacketizer::ProcessPacket(const unsigned char* p, size_t length)
{
    if (p == nullptr || length < kRtpHeader) {
        NotifyFormatError("short packet");
        return;
    }
    // Padding is refused because the payload is taken to be everything left in the packet, so pad
    // bytes would be decrypted as video.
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
        // Used as a count of bytes, not of 32-bit words.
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
    // The high nibble gives the rotation and bits 2 and 3 the navigation bar: 0x48 means rotation
    // 1 with the bar showing, as (0x48 >> 2) & 3 is 2. Two rotation bits at once, as in 0x60,
    // count as rotation 0.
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

// Accepts a first packet, the next number in turn, and the wrap from 65535 to 0. Anything else
// counts as loss, a duplicate or late packet included. The flag then blocks tracking until
// RtpVideoSplices clears it.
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
    // Smaller gaps are only logged. The text lives on the stack, so the callback must copy what it
    // keeps; the length passed, 24, leaves out the terminator.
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

// Counts packets of both streams since the last marker and drops the partial video frame once the
// run reaches the limit.
bool RTPDepacketizer::CheckFrameCount(bool marker)
{
    if (marker) {
        mUnmarkedRun = 0;
        return false;
    }
    if (++mUnmarkedRun >= MAX_UNMARKED_RUN) {
        ResetFrame();
        mUnmarkedRun = 0;
        return true;
    }
    return false;
}

// The unit buffer keeps its memory; a zero mUnitLen is what makes it empty. mPesHeadNeed must go
// back to PES_HEADER, since AppendVideo uses that value to tell the first header stage from the
// second.
void RTPDepacketizer::ResetFrame()
{
    mFrameState = FRAME_HEAD;
    mPesHeadLen = 0;
    mPesHeadNeed = PES_HEADER;
    mFrameBytes = 0;
    mUnitLen = 0;
}

// Capacity at least doubles, up to MAX_FRAME, and bytes already decrypted are carried over. On
// failure the old buffer is untouched.
bool RTPDepacketizer::ReserveUnit(size_t len)
{
    if (len <= mUnitCap) {
        return true;
    }
    size_t cap = std::max(len, std::min(MAX_FRAME, mUnitCap * 2));
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[cap]);
    if (!grown) {
        return false;
    }
    if (mUnitLen > 0) {
        if (memcpy_s(grown.get(), cap, mUnit.get(), mUnitLen) != 0) {
            return false;
        }
    }
    mUnit = std::move(grown);
    mUnitCap = cap;
    return true;
}

void RTPDepacketizer::RtpVideoSplices(bool marker, Stream stream, int seq, const unsigned char* payload, size_t len)
{
    CheckFrameCount(marker);
    if (stream == AUDIO) {
        // Audio is never handed on: the listener takes video only. Its
        // sequence numbers are still followed for the loss report.
        if (marker) {
            // Pretends the previous number was seen, so a marked packet is always in order and a
            // jump before it is not reported. For seq 0 this gives 65535.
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
        // A gap throws the partial frame away; the next frame is built from here on.
        video.loss = false;
        video.lastSeq = seq;
        // If this packet starts inside a PES body, the start code check normally rejects it and
        // the rest is discarded up to the marker.
        ResetFrame();
    }
    AppendVideo(payload, len);
    if (marker) {
        DoEsDecryption();
        video.lastSeq = seq;
        ResetFrame();
    }
}

void RTPDepacketizer::AppendVideo(const unsigned char* payload, size_t len)
{
    // Counts header, extension and IV as well as body, because DoEsDecryption compares the total
    // with the PES length field.
    mFrameBytes += len;
    if (mFrameState == FRAME_DISCARD) {
        return;
    }
    if (mFrameBytes > MAX_FRAME) {
        MIRAVO_LOGE("RTPDepacketizer frame exceeds %zu bytes, dropped", MAX_FRAME);
        NotifyFormatError("frame too large");
        mUnitLen = 0;
        mFrameState = FRAME_DISCARD;
        return;
    }
    size_t off = 0;
    // Has two stages: the fixed header first, after which DoPesDepacketizer raises mPesHeadNeed to
    // take in the extension and IV, then those. Either may be split across packets; the next
    // packet carries on from what mPesHead holds.
    while (mFrameState == FRAME_HEAD && off < len) {
        size_t take = std::min(mPesHeadNeed - mPesHeadLen, len - off);
        if (memcpy_s(mPesHead + mPesHeadLen, sizeof(mPesHead) - mPesHeadLen, payload + off, take) != 0) {
            mFrameState = FRAME_DISCARD;
            return;
        }
        mPesHeadLen += take;
        off += take;
        if (mPesHeadLen < mPesHeadNeed) {
            break;
        }
        bool ok = mPesHeadNeed == PES_HEADER ? DoPesDepacketizer() : StartEsDecryption();
        if (!ok) {
            mFrameState = FRAME_DISCARD;
            return;
        }
    }
    if (mFrameState == FRAME_BODY && off < len) {
        if (!ReserveUnit(mUnitLen + (len - off))) {
            MIRAVO_LOGE("malloc error");
            mUnitLen = 0;
            mFrameState = FRAME_DISCARD;
            return;
        }
        // Cipher state is carried in mCtr from packet to packet, so pieces must arrive in order
        // without a hole; this is why a loss resets the frame.
        if (!mCtr.Update(payload + off, len - off, mUnit.get() + mUnitLen)) {
            MIRAVO_LOGD("decode fail or len [%d]", static_cast<int>(len - off));
            mUnitLen = 0;
            mFrameState = FRAME_DISCARD;
            return;
        }
        mUnitLen += len - off;
    }
}

bool RTPDepacketizer::DoPesDepacketizer()
{
    const unsigned char* f = mPesHead;
    if (f[0] != 0 || f[1] != 0 || f[2] != 1) {
        NotifyFormatError("PES start code");
        return false;
    }
    if ((f[6] & 0x84) != 0x84 || (f[7] & 0x80) == 0) {
        NotifyFormatError("PES flags");
        return false;
    }
    // Counts only the bytes after the fixed header: 0 without the extension flag, at least 2 with
    // it, for the tag and some data.
    size_t k = f[8];
    bool hasExt = (f[7] & 0x01) != 0;
    if (!((!hasExt && k == 0) || (hasExt && k > 1))) {
        NotifyFormatError("PES extension");
        return false;
    }
    if ((f[6] & 0x30) != 0) {
        NotifyFormatError("illegal encrypeType:");
        return false;
    }
    long long ticks = ByteArrayToLong(f + 9);
    // Converts 90 kHz ticks to microseconds: 90000 * 100 / 9 is 1000000.
    mFramePtsUs = static_cast<long>(ticks * 100 / 9);
    mPesHeadNeed = PES_HEADER + k + IV_LEN;
    return true;
}

// Runs once the extension and IV are complete. The IV sits right behind the k extension bytes, and
// every frame brings its own, so a dropped frame does not upset the next.
bool RTPDepacketizer::StartEsDecryption()
{
    size_t k = mPesHead[8];
    if (k != 0) {
        if (mPesHead[PES_HEADER] != kPesVendorExt) {
            NotifyFormatError("PES extension");
            return false;
        }
        NotifyPesExpand(mPesHead + PES_HEADER + 1, k - 1);
    }
    if (mAlgCode != 1 || !mCtr.Begin(mSessionKey, mPesHead + PES_HEADER + k)) {
        MIRAVO_LOGD("decode fail or len [%d]", 0);
        return false;
    }
    mFrameState = FRAME_BODY;
    return true;
}

// Decrypts nothing itself, as AppendVideo has already done so; it checks the finished frame and
// delivers it.
void RTPDepacketizer::DoEsDecryption()
{
    if (mFrameState != FRAME_BODY) {
        if (mFrameState == FRAME_HEAD) {
            NotifyFormatError(mPesHeadLen < PES_HEADER ? "short PES" : "invalid encode packet");
        }
        return;
    }
    // The field counts the bytes after itself, hence the 6: a frame of 1000 bytes must say 994.
    // Zero skips the check, which a frame too long for 16 bits needs.
    size_t pesLength = static_cast<size_t>((mPesHead[4] << 8) | mPesHead[5]);
    if (pesLength != 0 && pesLength != mFrameBytes - 6) {
        NotifyFormatError("PES length");
        return;
    }
    if (mUnitLen == 0) {
        MIRAVO_LOGD("invalid encode packet");
        return;
    }
    std::lock_guard<std::mutex> lock(mCallbackLock);
    if (mVideoDataCallback == nullptr) {
        MIRAVO_LOGD("mpOnVideoDataCallback == null");
        return;
    }
    const unsigned char* unit = mUnit.get();
    size_t unitLen = mUnitLen;
    FrameInfo info;
    info.infoType = 5;
    info.rotation = static_cast<uint8_t>(mRotation);
    info.navigationBarShowing = mNavigationBarShowing ? 1 : 0;
    info.reserved = 0;
    // Looks at the byte behind a four-byte start code. In H.264, 0x67 gives 7, a sequence
    // parameter set, and marks a key frame; a unit led by 0x65 gives 5 and is not marked.
    info.isKeyFrame = (unitLen > 4 && (unit[4] & 0x0F) == 7) ? 1 : 0;
    if (info.isKeyFrame != 0) {
        MIRAVO_LOGD("mpOnVideoDataCallback send IDR frame");
    }
    // The pointer leads into mUnit, which later frames overwrite, so the callback must copy what
    // it needs before returning.
    mVideoDataCallback(unit, static_cast<unsigned>(unitLen), mFramePtsUs, 0, &info);
}

// Runs after tracking, so an in-order packet is itself counted. If the multiple of 1000 never
// arrives, the span runs on to the next one; from 65000 over the wrap to 0 it is 536 packets.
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
