/*
 * Builds the RTSP requests and replies of the sink as text in a buffer supplied by the caller.
 * Each message builder clears the buffer, then appends the start line, the headers and a blank
 * line through a chain of short-circuit tests, so the first piece that fails ends the work and
 * gives null. Messages with a body compose it separately first, because its length has to stand in
 * the headers before it. No state is kept between calls; sequence numbers, host and session come
 * in as arguments.
 */
#include "encap.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "voltc.h"
#include "sinklog.h"

namespace {
// Room for one formatted header line, terminator included: at most 511 characters. A longer line,
// for instance from a very long host, makes the builder return null.
constexpr unsigned kScratch = 512;

// Formats one line in a scratch area and appends it; false when it does not fit.
bool AddLine(char* buffer, unsigned scratchSize, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The capacity given to AppendStr is fixed at BUFFER_SIZE, so buffer must really be 2048 bytes;
// scratchSize limits only the single line. A line that does not fit its scratch area is refused
// whole, never appended cut short.
bool AddLine(char* buffer, unsigned scratchSize, const char* format, ...)
{
    std::string scratch(scratchSize, '\0');
    va_list args;
    va_start(args, format);
    int n = vsnprintf_s(&scratch[0], scratchSize, scratchSize - 1, format, args);
    va_end(args);
    if (n < 0 || static_cast<unsigned>(n) >= scratchSize) {
        return false;
    }
    return AppendStr(buffer, Encap::BUFFER_SIZE, scratch.c_str()) == 0;
}

// Uses UTC, matching the literal GMT in the line. Time zero would give "Date: Thu, Jan 01 1970
// 00:00:00 GMT". Day and month names come from strftime and so follow the process locale.
bool AddDate(char* buffer)
{
    char date[64];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    if (strftime(date, sizeof(date), "%a, %b %d %Y %H:%M:%S", &tmv) == 0) {
        return false;
    }
    return AddLine(buffer, kScratch, "Date: %s GMT\r\n", date);
}

// AppendStr adds behind the text already there, so the buffer must start out as an empty string.
// Passing null through lets a builder test the buffer as the first link of its chain.
char* Start(char* buffer)
{
    if (buffer == nullptr) {
        return nullptr;
    }
    std::memset(buffer, 0, Encap::BUFFER_SIZE);
    return buffer;
}

// Writes the key, the names separated by ", " and a closing semicolon. The key "generic_cap_list="
// with the names A and B gives "generic_cap_list=A, B;", and an empty list gives
// "generic_cap_list=;".
bool Join(char* scratch, unsigned size, const char* key, const std::vector<std::string>& names)
{
    if (AppendStr(scratch, size, key) != 0) {
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (AppendStr(scratch, size, names[i].c_str()) != 0) {
            return false;
        }
        if (i + 1 != names.size() && AppendStr(scratch, size, ", ") != 0) {
            return false;
        }
    }
    return AppendStr(scratch, size, ";") == 0;
}
} // namespace

Encap& Encap::GetInstance()
{
    static Encap instance;
    return instance;
}

// The last append carries two line ends: one closes the header, the other is the blank line that
// ends an RTSP message without a body.
char* Encap::EncapRsp2Option(char* buffer, int cseq) const
{
    if (Start(buffer) == nullptr || AppendStr(buffer, BUFFER_SIZE, "RTSP/1.0 200 OK\r\n") != 0 ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) || !AddDate(buffer) ||
        AppendStr(buffer, BUFFER_SIZE, "Public: com.velmora.miravo1.0, GET_PARAMETER, SET_PARAMETER\r\n\r\n") != 0) {
        return nullptr;
    }
    return buffer;
}

char* Encap::EncapOptionM2(char* buffer, int cseq) const
{
    if (Start(buffer) == nullptr || AppendStr(buffer, BUFFER_SIZE, "OPTIONS * RTSP/1.0\r\n") != 0 ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) ||
        AppendStr(buffer, BUFFER_SIZE, "Require: com.velmora.miravo1.0\r\n\r\n") != 0) {
        return nullptr;
    }
    return buffer;
}

// Writes one body line into scratch, which may have any nonzero size and is cleared first. The
// flags decide which categories and lists appear, while the lists decide whether there is anything
// to say. With only the generic flag set and the names A and B, the line is "mrv_uibc_capability:
// input_category_list=GENERIC;generic_cap_list=A, B;port=none".
char* Encap::EncapUIBC(char* scratch, unsigned size, const SinkStruct& sink) const
{
    if (scratch == nullptr || size == 0) {
        return nullptr;
    }
    std::memset(scratch, 0, size);
    // The vendor list has no part in this test: with the generic and HIDC lists both empty the
    // result is just a line end.
    if (sink.genericList.empty() && sink.hidcList.empty()) {
        return AppendStr(scratch, size, "\r\n") == 0 ? scratch : nullptr;
    }
    const char* category = "";
    if (sink.isSupportGeneric && sink.isSupportHidc) {
        category = "GENERIC/HIDC";
    } else if (sink.isSupportGeneric) {
        category = "GENERIC";
    } else if (sink.isSupportHidc) {
        category = "HIDC";
    }
    if (AppendStr(scratch, size, "mrv_uibc_capability: input_category_list=") != 0 ||
        AppendStr(scratch, size, category) != 0 || AppendStr(scratch, size, ";") != 0) {
        return nullptr;
    }
    if (sink.isSupportGeneric && !Join(scratch, size, "generic_cap_list=", sink.genericList)) {
        return nullptr;
    }
    if (sink.isSupportHidc && !Join(scratch, size, "hidc_cap_list=", sink.hidcList)) {
        return nullptr;
    }
    if (sink.isSupportVendor && !Join(scratch, size, "vendor_cap_list=", sink.vendorList)) {
        return nullptr;
    }
    return AppendStr(scratch, size, "port=none\r\n") == 0 ? scratch : nullptr;
}

// Answers only the parameters whose names occur in the request body, found by substring search.
// The reply follows the order of the tests below, not the order of the request. On a null return
// the buffer may hold part of the text and must not be sent.
char* Encap::EncapRsp2GetParamM3(char* buffer, const ParseMsg& request, int cseq, const SinkStruct& sink) const
{
    if (Start(buffer) == nullptr) {
        return nullptr;
    }
    const VelDeviceCapability& cap = sink.capability;
    // The codecs field packs two values: the low byte is the codec number and the bits above it
    // the asymmetric value. For 0x0102 the reply says asymmetric 1 and codecs 2. Shifting as
    // unsigned keeps a negative field from spreading its sign bit.
    int asymmetric = static_cast<int>(static_cast<unsigned>(cap.codecs) >> 8);
    int codecs = cap.codecs & 0xFF;
    MIRAVO_LOGD("RTSP_PARSE: miravo- asymmetric  %d incodecs  %d codes %d ", asymmetric, cap.codecs, codecs);
    const char* asked = request.Body();
    char body[BUFFER_SIZE] = {0};
    // Body lines may use the whole buffer size as scratch, since the video format line with its
    // twelve numbers is much longer than a header.
    constexpr unsigned kLarge = BUFFER_SIZE;
    // Once one line fails, ok stays false and short-circuits the later ones, so a body with a gap
    // in it is never sent.
    bool ok = true;
    if (std::strstr(asked, "mrv_version") != nullptr) {
        ok = ok && AddLine(body, kLarge, "mrv_version: %.1lf\r\n", sink.version);
    }
    if (std::strstr(asked, "mrv_audio_codecs") != nullptr) {
        ok = ok && AddLine(body, kLarge, "mrv_audio_codecs: %d\r\n", static_cast<int>(sink.audioCodecs));
    }
    if (std::strstr(asked, "mrv_video_formats") != nullptr) {
        ok = ok && AddLine(body, kLarge,
                           "mrv_video_formats: asymmetric %d; codecs %d; fps %d; gop %d; bitrate %d; vbr-min %d; "
                           "vbr-max %d; dpi %d; scr-w %d; scr-h %d; width %d; height %d\r\n",
                           asymmetric, codecs, cap.fps, cap.gop, cap.bitrate, cap.vbrMin, cap.vbrMax, cap.dpi,
                           cap.screenWidth, cap.screenHeight, cap.width, cap.height);
    }
    if (std::strstr(asked, "mrv_device_type") != nullptr) {
        ok = ok && AppendStr(body, BUFFER_SIZE, "mrv_device_type: device_type 5;subtype 0;\r\n") == 0;
    }
    if (std::strstr(asked, "mrv_uibc_capability") != nullptr) {
        // Composed in its own area because EncapUIBC clears what it is given, which would wipe the
        // lines already in body.
        char scratch[BUFFER_SIZE];
        ok = ok && EncapUIBC(scratch, sizeof(scratch), sink) != nullptr &&
             AppendStr(body, BUFFER_SIZE, scratch) == 0;
    }
    if (std::strstr(asked, "mrv_client_rtp_ports") != nullptr) {
        ok = ok && AddLine(body, kLarge, "mrv_client_rtp_ports: RTP/AVP/UDP;unicast %d 0 mode=play\r\n",
                           sink.rtpPort0);
    }
    // An unsupported vtp is left out of the reply instead of being reported as a negative value.
    if (std::strstr(asked, "mrv_vtp") != nullptr && sink.vtpSupported) {
        ok = ok && AppendStr(body, BUFFER_SIZE, "mrv_vtp: supported\r\n") == 0;
    }
    if (!ok || AppendStr(buffer, BUFFER_SIZE, "RTSP/1.0 200 OK\r\n") != 0 ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq)) {
        return nullptr;
    }
    // An empty body, from a request that names none of these parameters, gives a plain 200 reply
    // without content headers. Headers and body share the 2048 bytes, so a body that fits on its
    // own can still fail at the final append.
    size_t bodyLen = std::strlen(body);
    if (bodyLen > 0 && (AppendStr(buffer, BUFFER_SIZE, "Content-Type: text/parameters\r\n") != 0 ||
                        !AddLine(buffer, kScratch, "Content-Length: %zu\r\n", bodyLen))) {
        return nullptr;
    }
    if (AppendStr(buffer, BUFFER_SIZE, "\r\n") != 0 || AppendStr(buffer, BUFFER_SIZE, body) != 0) {
        return nullptr;
    }
    return buffer;
}

// A null host is written as an empty string, because passing null to %s is undefined. The
// transport line offers clientPort as the single receiving port.
char* Encap::EncapSetupM6(char* buffer, int cseq, const char* host, int clientPort) const
{
    if (Start(buffer) == nullptr ||
        !AddLine(buffer, kScratch, "SETUP rtsp://%s/mrv1.0/streamid=0 RTSP/1.0\r\n", host != nullptr ? host : "") ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) ||
        !AddLine(buffer, kScratch, "Transport: RTP/AVP/UDP;unicast;client_port=%d\r\n\r\n", clientPort)) {
        return nullptr;
    }
    return buffer;
}

// A null session becomes an empty value and the message is still built, so the caller has to make
// sure it has a session before sending.
char* Encap::EncapPlayM7(char* buffer, int cseq, const char* host, const char* session) const
{
    if (Start(buffer) == nullptr ||
        !AddLine(buffer, kScratch, "PLAY rtsp://%s/miravo1.0/streamid=0 RTSP/1.0\r\n", host != nullptr ? host : "") ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) ||
        !AddLine(buffer, kScratch, "session: %s\r\n\r\n", session != nullptr ? session : "")) {
        return nullptr;
    }
    return buffer;
}

char* Encap::EncapTearDownM8(char* buffer, int cseq, const char* host, const char*) const
{
    if (Start(buffer) == nullptr ||
        !AddLine(buffer, kScratch, "TEARDOWN rtsp://%s/miravo1.0/streamid=0 RTSP/1.0\r\n",
                 host != nullptr ? host : "") ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) || AppendStr(buffer, BUFFER_SIZE, "session: \r\n\r\n") != 0) {
        return nullptr;
    }
    return buffer;
}

char* Encap::EncapPauseM9(char* buffer, int cseq, const char* host, const char*) const
{
    if (Start(buffer) == nullptr ||
        !AddLine(buffer, kScratch, "PAUSE rtsp://%s/mrv1.0/streamid=0 RTSP/1.0\r\n", host != nullptr ? host : "") ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) || AppendStr(buffer, BUFFER_SIZE, "session: \r\n\r\n") != 0) {
        return nullptr;
    }
    return buffer;
}

// The trigger travels as its numeric enum value, so renumbering SinkTrigger changes what the peer
// receives.
char* Encap::EncapSetParamM11(char* buffer, int cseq, const char* host, SinkTrigger trigger) const
{
    if (Start(buffer) == nullptr ||
        !AddLine(buffer, kScratch, "SET_PARAMETER rtsp://%s/miravo1.0/streamid=0 RTSP/1.0\r\n",
                 host != nullptr ? host : "") ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) ||
        !AddLine(buffer, kScratch, "Trigger: %d\r\n\r\n", static_cast<int>(trigger))) {
        return nullptr;
    }
    return buffer;
}

// A bare 200 reply for requests that need no body. The cseq should be that of the request, since
// RTSP pairs replies with requests by this number.
char* Encap::EncapRsp2Common(char* buffer, int cseq) const
{
    if (Start(buffer) == nullptr || AppendStr(buffer, BUFFER_SIZE, "RTSP/1.0 200 OK\r\n") != 0 ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) || !AddDate(buffer) ||
        AppendStr(buffer, BUFFER_SIZE, "\r\n") != 0) {
        return nullptr;
    }
    return buffer;
}

// The body is formatted before the buffer is cleared, so one that is too long returns null with
// the buffer untouched. The list "aes128ctr" with version 1 gives a body of 55 bytes, and
// Content-Length counts its closing line end as well.
char* Encap::EncapAnnounce(char* buffer, int cseq, const SinkStruct& sink) const
{
    char body[kScratch];
    int n = snprintf_s(body, sizeof(body), sizeof(body) - 1, "encrypt_description: encrypt_list=%s;version=%d\r\n",
                          sink.encryptList, static_cast<int>(sink.encryptVersion));
    if (n < 0 || static_cast<unsigned>(n) >= sizeof(body)) {
        return nullptr;
    }
    if (Start(buffer) == nullptr || AppendStr(buffer, BUFFER_SIZE, "ANNOUNCE * RTSP/1.0\r\n") != 0 ||
        !AddLine(buffer, kScratch, "CSeq: %d\r\n", cseq) ||
        AppendStr(buffer, BUFFER_SIZE, "Content-Type: text/parameters\r\n") != 0 ||
        !AddLine(buffer, kScratch, "Content-Length: %zu\r\n\r\n", std::strlen(body)) ||
        AppendStr(buffer, BUFFER_SIZE, body) != 0) {
        return nullptr;
    }
    return buffer;
}
