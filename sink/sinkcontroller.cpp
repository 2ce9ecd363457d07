/*
 * Runs the sink's side of an RTSP dialogue with the phone. The session's receive thread delivers
 * messages through Ondata, which parses them and takes the request or the response path; triggers
 * from the phone and commands from the owner lead to requests of the sink. mExpected remembers
 * what kind of reply is awaited, and mNegotiated gathers the phone's choices until the SETUP reply
 * passes them to the listener. Init and SetParam must succeed before StartCtl.
 */
#include "sinkcontroller.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voltc.h"
#include "dftmanager.h"
#include "dravoauth.h"
#include "encap.h"
#include "sinklog.h"

namespace {
std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(' ');
    return text.substr(begin, end - begin + 1);
}

bool StartsWith(const char* text, const char* prefix)
{
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Reads a number at text into value and moves text past it; false when no number is there.
bool ReadNumber(const char*& text, int* value)
{
    // strtol reports overflow only through errno and never clears it, so an old value would look
    // like a failure here.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // end equal to text means no digits were found. The range check matters where long is wider
    // than int.
    if (end == text || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(v);
    // Moving on lets calls be chained: on "5000 5001" the first call gives 5000 and leaves "
    // 5001", whose blank strtol skips in the second.
    text = end;
    return true;
}

bool IsPort(int value)
{
    return value >= 1 && value <= 65535;
}
} // namespace

// The whole text must be one number: " 60 " gives 60, while "60fps" and "" fail. On failure value
// keeps what it held, so callers preset their fallback.
bool ParseInt(const std::string& text, int* value)
{
    std::string trimmed = Trim(text);
    if (trimmed.empty() || value == nullptr) {
        return false;
    }
    const char* p = trimmed.c_str();
    int v = 0;
    if (!ReadNumber(p, &v) || *p != '\0') {
        return false;
    }
    *value = v;
    return true;
}

SinkController::SinkController() = default;

// The session goes first: its destructor joins the receive thread, which may still be using mMsg
// to handle a message.
SinkController::~SinkController()
{
    delete mSession;
    mSession = nullptr;
    delete mMsg;
    mMsg = nullptr;
}

int SinkController::Init()
{
    mSession = new (std::nothrow) Session();
    if (mSession == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error: malloc mSession error");
        return -1;
    }
    mMsg = new (std::nothrow) ParseMsg();
    if (mMsg == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error: malloc m_msg error");
        return -1;
    }
    return 0;
}

// Keeps a pointer to the caller's record, not a copy, so the record must live as long as the
// controller uses it; StartCtl and ProcessAnnounce write into it. With isSupportUibc set, at least
// one of the two support flags and one non-empty list are required.
int SinkController::SetParam(SinkStruct& sinkRecord)
{
    MIRAVO_LOGD("RTSP_CTL: SetParam.");
    if (sinkRecord.isSupportUibc &&
        ((!sinkRecord.isSupportGeneric && !sinkRecord.isSupportHidc) ||
         (sinkRecord.genericList.empty() && sinkRecord.hidcList.empty()))) {
        MIRAVO_LOGE("RTSP_CTL: Have not set support GENERIC orcaplist.");
        mSinkRecord = nullptr;
        return -1;
    }
    mSinkRecord = &sinkRecord;
    // An empty list counts as no encryption in OnConnect; StartCtl fills it later.
    std::memset(mSinkRecord->encryptList, 0, sizeof(mSinkRecord->encryptList));
    return 0;
}

// Needs Init and SetParam first. All state is reset and the cipher list filled before
// StartSession, because the receive thread calls OnConnect as soon as it runs, possibly before
// this method returns.
int SinkController::StartCtl(std::string remoteIp, int port, IRtspListener* listener, const unsigned char* key)
{
    MIRAVO_LOGD("RTSP_CTL: StartCtl.");
    if (mSinkRecord == nullptr || mSession == nullptr || mMsg == nullptr) {
        return -1;
    }
    // Everything the dialogue learnt belongs to one session only; the request counter does not:
    // it runs on over every session of this controller.
    mNegotiated = SinkStruct();
    mExpected = RSP_NONE;
    {
        std::lock_guard<std::mutex> lock(mHostLock);
        std::memset(mPresentationHost, 0, sizeof(mPresentationHost));
    }
    mStreamPort = 0;
    mRemoteCtlPort = 0;
    mMsg->Clear();
    Dravo::DravoAuth* auth = Dravo::DravoAuth::GetInstance();
    mSinkRecord->encryptVersion = auth->GetVersion();
    mSinkRecord->algId = 0;
    auth->GetEncryptInfo(mSinkRecord->encryptList, sizeof(mSinkRecord->encryptList));
    MIRAVO_LOGD("RTSP_CTL: AUTH_NEG, Get version %d", static_cast<int>(mSinkRecord->encryptVersion));
    mListener = listener;
    mSession->SetListener(this);
    return mSession->StartSession(remoteIp, port, key);
}

// Counts up before returning, so mCounter holds the number of the newest request, which
// ProcessResponse compares with the reply.
int SinkController::NextCSeq()
{
    return static_cast<int>(++mCounter);
}

const char* SinkController::GetMsgInfo(const char* key) const
{
    MIRAVO_LOGD("RTSP_CTL: begin to search: %s", key);
    const char* value = mMsg->GetHeader(key);
    if (value == nullptr) {
        MIRAVO_LOGD("RTSP_CTL: Seq: not find key:%s.", key);
    }
    return value;
}

// Serves both directions: the number of a phone request goes into the answer, the number of a
// reply is compared with mCounter. Missing or malformed text gives -1.
int SinkController::RequestCSeq() const
{
    const char* text = GetMsgInfo("cseq");
    if (text == nullptr) {
        return -1;
    }
    int value = -1;
    if (!ParseInt(text, &value)) {
        MIRAVO_LOGE("get msg info error, %s", text);
        return -1;
    }
    return value;
}

void SinkController::Send(const char* text)
{
    if (mSession != nullptr && text != nullptr) {
        mSession->SendData(text);
    }
}

// Returns a copy, so callers build their request without holding the lock while the receive thread
// may store a new host.
std::string SinkController::Host()
{
    std::lock_guard<std::mutex> lock(mHostLock);
    return mPresentationHost;
}

void SinkController::ReportError(int code)
{
    if (mListener != nullptr) {
        mListener->OnError(code);
    }
}

// Runs on the receive thread before its first read. Without a cipher to offer it sends nothing,
// and the sink waits for the phone's first request. Otherwise the ANNOUNCE goes in clear, since no
// algorithm is set yet.
void SinkController::OnConnect()
{
    if (mSinkRecord == nullptr || mSinkRecord->encryptList[0] == '\0') {
        MIRAVO_LOGD("RTSP_CTL: OnConnect, Sink does not support encrypt.");
        return;
    }
    char buffer[Encap::BUFFER_SIZE];
    mExpected = RSP_ANNOUNCE;
    if (Encap::GetInstance().EncapAnnounce(buffer, NextCSeq(), *mSinkRecord) == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapAnnounce failed.");
        return;
    }
    MIRAVO_LOGD("RTSP_CTL: send EncapAnnounce msg.EncapAnnounce msg is -----------------\r\n%s", buffer);
    Send(buffer);
}

// Runs on the receive thread, one message at a time. A reply starts with the protocol name, as in
// "RTSP/1.0 200 OK", while a request starts with its method. The parser is cleared on both paths
// so that headers of one message cannot show up in the next; a message that fails to parse is
// dropped and the session goes on.
void SinkController::Ondata(char* data, int len)
{
    if (mMsg->ParseAction(data, len) != 0) {
        MIRAVO_LOGE("RTSP_CTL: Error parse");
        mMsg->Clear();
        return;
    }
    if (StartsWith(mMsg->FirstLine(), "RTSP/")) {
        MIRAVO_LOGD("RTSP_CTL: #########begin handling response...");
        ProcessResponse();
    } else {
        MIRAVO_LOGD("RTSP_CTL: #########begin handling reqest...");
        ProcessRequest();
    }
    mMsg->Clear();
}

void SinkController::OnError()
{
    ReportError(RTSP_ERROR_CLOSED);
}

// Picks the handler by the start of the first line; a request with another method gets no answer.
// The buffer can be filled again right after Send because SendData puts the text into a frame of
// its own.
void SinkController::ProcessRequest()
{
    const char* first = mMsg->FirstLine();
    int cseq = RequestCSeq();
    char buffer[Encap::BUFFER_SIZE];
    const Encap& encap = Encap::GetInstance();
    if (StartsWith(first, "OPTIONS * RTSP/1.0")) {
        MIRAVO_LOGD("RTSP_CTL: ProcessRequest M1 request");
        if (encap.EncapRsp2Option(buffer, cseq) == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapRsp2Option failed.");
            return;
        }
        MIRAVO_LOGD("RTSP_CTL: -----------------EncapRsp2Option msg is -----------------\r\n%s", buffer);
        Send(buffer);
        mExpected = RSP_OPTIONS;
        if (encap.EncapOptionM2(buffer, NextCSeq()) == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapOptionM2 failed.");
            return;
        }
        MIRAVO_LOGD("RTSP_CTL: -----------------EncapOptionM2 msg is -----------------\r\n%s", buffer);
        Send(buffer);
    } else if (StartsWith(first, "GET_PARAMETER")) {
        MIRAVO_LOGD("RTSP_CTL: ProcessRequest GetParamM3");
        if (mSinkRecord == nullptr || encap.EncapRsp2GetParamM3(buffer, *mMsg, cseq, *mSinkRecord) == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapRsp2GetParamM3 failed.");
            return;
        }
        Send(buffer);
    } else if (StartsWith(first, "SET_PARAMETER")) {
        MIRAVO_LOGD("RTSP_CTL: ProcessRequest SetParamM45");
        ProcessSetParamM45(cseq);
    } else if (StartsWith(first, "ANNOUNCE")) {
        MIRAVO_LOGD("RTSP_CTL: ProcessRequest Announce");
        ProcessAnnounce(cseq);
    }
}

// Takes the phone's chosen cipher and switches the session to it. Trouble with the list is logged
// and does not stop the method: the answer still goes out, and the check at the end reports a
// protocol error because algId, 0 since StartCtl, has not become 1.
void SinkController::ProcessAnnounce(int cseq)
{
    DftManager& dft = DftManager::GetInstance();
    const char* traceId = GetMsgInfo("traceid");
    if (traceId != nullptr) {
        dft.ReceiveAndSetTraceId(traceId, 1);
    }
    const char* description = GetMsgInfo("encrypt_description");
    if (description == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error,ProcessAnnounce no encrypt_describe.");
        dft.UploadSorvekConnFaultEvent(3, 11, 0);
    } else {
        const char* list = std::strstr(description, "encrypt_list=");
        if (list == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Error,ProcessAnnounce no encrypt_list.");
            dft.UploadSorvekConnFaultEvent(3, 12, 0);
        } else {
            list += std::strlen("encrypt_list=");
            MIRAVO_LOGD("RTSP_CTL: We got Neged Alg");
            const char* end = std::strchr(list, ';');
            if (end == nullptr) {
                MIRAVO_LOGE("RTSP_CTL: Error,ProcessAnnounce no encrypt_list end.");
            } else {
                // For "encrypt_list=aes128ctr;" list now points at the "a" and end at the ";", so
                // the length is 9.
                size_t nameLen = static_cast<size_t>(end - list);
                int match = 0;
                if (nameLen <= 512) {
                    std::string name(list, nameLen);
                    match = Dravo::DravoAuth::GetInstance()->GetEncryptMatch(name.c_str(), name.size());
                }
                if (mSinkRecord != nullptr) {
                    mSinkRecord->algId = static_cast<uint32_t>(match);
                }
                // Applies to the next frame received, while sending stays in clear through
                // mIgnoreEncryption until the answer is out.
                mSession->SetAlgorithmId(match);
            }
        }
    }
    char buffer[Encap::BUFFER_SIZE];
    mSession->SetIsIgnoreEncryption(true);
    if (Encap::GetInstance().EncapRsp2Common(buffer, cseq) == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapRsp2Common failed.");
    } else {
        MIRAVO_LOGD("RTSP_CTL: -----------------EncapRsp2Announce msg is -----------------\r\n%s", buffer);
        Send(buffer);
    }
    mSession->SetIsIgnoreEncryption(false);
    // The stream is sealed with AES-128-CTR; a phone that agrees on nothing else
    // cannot be decrypted, so the session ends here.
    if (mSinkRecord == nullptr || mSinkRecord->algId != 1) {
        MIRAVO_LOGE("RTSP_CTL: Error, the phone did not agree on aes128ctr.");
        ReportError(RTSP_ERROR_PROTOCOL);
    }
}

// Handles two kinds of SET_PARAMETER. One with a trigger is answered first and then acted on, so
// the phone gets its answer before the request the trigger causes, and its other headers are not
// read. Otherwise the known headers, each optional, are copied into mNegotiated before the answer
// is built.
void SinkController::ProcessSetParamM45(int cseq)
{
    char buffer[Encap::BUFFER_SIZE];
    const char* method = GetMsgInfo("mrv_trigger_method");
    if (method != nullptr) {
        if (Encap::GetInstance().EncapRsp2Common(buffer, cseq) == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapRsp2Common for setM5 failed.");
            return;
        }
        Send(buffer);
        ProcessTrigger(method);
        return;
    }
    const char* url = GetMsgInfo("mrv_presentation_url");
    if (url != nullptr) {
        if (url[0] == '\0') {
            return;
        }
        if (StartsWith(url, "rtsp://")) {
            const char* host = url + std::strlen("rtsp://");
            size_t len = 0;
            while (host[len] != '\0' && host[len] != ' ' && host[len] != '\t' && len < 511) {
                ++len;
            }
            std::lock_guard<std::mutex> lock(mHostLock);
            std::memset(mPresentationHost, 0, sizeof(mPresentationHost));
            if (strncpy_s(mPresentationHost, sizeof(mPresentationHost), host, len) != 0) {
                std::memset(mPresentationHost, 0, sizeof(mPresentationHost));
            }
        }
    }
    (void)GetMsgInfo("mrv_audio_formats");
    const char* video = GetMsgInfo("mrv_video_formats");
    if (video != nullptr) {
        ReadVideoFormats(video);
    }
    const char* ports = GetMsgInfo("mrv_client_rtp_ports");
    if (ports != nullptr) {
        const char* p = std::strstr(ports, "unicast ");
        int port0 = 0;
        int port1 = 0;
        if (p != nullptr) {
            p += std::strlen("unicast ");
            // Stored as a pair or not at all: "unicast 5000 5001 mode=play" gives 5000 and 5001,
            // while "unicast 5000" leaves both fields as they were.
            if (ReadNumber(p, &port0) && ReadNumber(p, &port1)) {
                mNegotiated.rtpPort0 = port0;
                mNegotiated.rtpPort1 = port1;
            }
        }
    }
    // The header's presence alone counts. A later SET_PARAMETER that has neither this header nor a
    // trigger sets it back to false.
    mNegotiated.vtpSupported = GetMsgInfo("mrv_vtp") != nullptr;
    const char* uibc = GetMsgInfo("mrv_uibc_capability");
    if (uibc != nullptr) {
        ReadUibcInfo(uibc);
    }
    if (Encap::GetInstance().EncapRsp2Common(buffer, cseq) == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapRsp2Common for setM45 failed.");
        return;
    }
    Send(buffer);
}

// Turns the phone's trigger into the matching request of the sink. The words are searched anywhere
// in the text in this fixed order, and the first found wins. mExpected is set before the request
// is built, so that the reply reaches the matching branch of ProcessResponse.
void SinkController::ProcessTrigger(const char* method)
{
    char buffer[Encap::BUFFER_SIZE];
    const Encap& encap = Encap::GetInstance();
    std::string host = Host();
    if (std::strstr(method, "setup") != nullptr) {
        MIRAVO_LOGD("RTSP_CTL: Encap Setup, StartMediaVtp result is %u.", 1u);
        mExpected = RSP_SETUP;
        if (encap.EncapSetupM6(buffer, NextCSeq(), host.c_str(), CLIENT_RTP_PORT) == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapSetupM6 failed.");
            return;
        }
    } else if (std::strstr(method, "play") != nullptr) {
        mExpected = RSP_PLAY;
        if (encap.EncapPlayM7(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapPlayM7 failed.");
            return;
        }
    } else if (std::strstr(method, "teardown") != nullptr) {
        DftManager& dft = DftManager::GetInstance();
        dft.RecoverTraceId(1);
        MIRAVO_LOGE("RTSP_CTL: Recv TearDown from Source.");
        dft.UpdateRtspTearDown();
        // The listener is told at once, without waiting for the reply to M8; a reply that still
        // arrives reports the same code again, so the listener must cope with it twice.
        ReportError(RTSP_ERROR_TEARDOWN);
        mExpected = RSP_TEARDOWN;
        if (encap.EncapTearDownM8(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapTearDownM8 failed.");
            dft.ClearTraceId();
            return;
        }
        MIRAVO_LOGD("RTSP_CTL: Encap request msg.");
        Send(buffer);
        dft.ClearTraceId();
        return;
    } else if (std::strstr(method, "pause") != nullptr) {
        mExpected = RSP_PAUSE;
        if (encap.EncapPauseM9(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
            MIRAVO_LOGE("RTSP_CTL: Encap Error, EncapPauseM9 failed.");
            return;
        }
    } else {
        MIRAVO_LOGE("RTSP_CTL: Fatal ERROR: trigger_method not contine any method!!!");
        ReportError(RTSP_ERROR_PROTOCOL);
        return;
    }
    MIRAVO_LOGD("RTSP_CTL: Encap request msg.");
    Send(buffer);
}

// Sorts a reply by mExpected, not by its number: a number that differs from mCounter is only
// logged. Apart from a successful SETUP, mExpected keeps its value after the reply. A status other
// than 200 OK is reported as a protocol error whatever the kind, and each exit after
// RecoverTraceId clears the trace id.
void SinkController::ProcessResponse()
{
    uint32_t kind = mExpected;
    if (kind == RSP_NONE) {
        MIRAVO_LOGE("RTSP_CTL: Error: Rcv unexpected rsp msg");
        return;
    }
    DftManager& dft = DftManager::GetInstance();
    dft.RecoverTraceId(1);
    if (std::strstr(mMsg->FirstLine(), "200 OK") == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error: state %d, rsp msg fail", static_cast<int>(kind));
        ReportError(RTSP_ERROR_PROTOCOL);
        dft.UploadSorvekConnFaultEvent(3, 21, static_cast<int>(kind));
        dft.ClearTraceId();
        return;
    }
    int cseq = RequestCSeq();
    if (cseq != static_cast<int>(mCounter.load())) {
        MIRAVO_LOGE("RTSP_CTL: Error: Sendseq =%d, rcv rsp seq =%d", static_cast<int>(mCounter.load()), cseq);
    }
    switch (kind) {
        case RSP_OPTIONS:
            MIRAVO_LOGD("RTSP_CTL: Sink M2 rcv rsp msg");
            break;
        case RSP_SETUP:
            ProcessSetupResponse();
            break;
        case RSP_PLAY:
            MIRAVO_LOGD("RTSP_CTL: Sink M7 process reponse.");
            if (mListener != nullptr) {
                mListener->OnPlay();
            }
            break;
        case RSP_TEARDOWN:
            MIRAVO_LOGE("RTSP_CTL: Sink M8 process reponse.");
            ReportError(RTSP_ERROR_TEARDOWN);
            break;
        case RSP_PAUSE:
            MIRAVO_LOGD("RTSP_CTL: Sink M9 process reponse.");
            if (mListener != nullptr) {
                mListener->OnPause();
            }
            break;
        default:
            break;
    }
    dft.ClearTraceId();
}

// Needs three things before the listener hears of the setup: a transport header, two valid ports
// and an agreed cipher. Lacking one, it reports a protocol error instead and mExpected stays
// RSP_SETUP.
void SinkController::ProcessSetupResponse()
{
    const char* transport = GetMsgInfo("transport");
    if (transport == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error: Sink M6 setup Rsp not include transport info.");
        DftManager::GetInstance().UploadSorvekConnFaultEvent(3, 22, 0);
        ReportError(RTSP_ERROR_PROTOCOL);
        return;
    }
    // Both ports must be named and valid: the sink connects to them next.
    const char* p = std::strstr(transport, "server_port=");
    int streamPort = 0;
    int remotePort = 0;
    bool ok = false;
    if (p != nullptr) {
        p += std::strlen("server_port=");
        const char* key = ";remotectl_port=";
        // The second key must follow the first number directly:
        // "server_port=7000;remotectl_port=7001" gives 7000 and 7001, while other text between
        // them fails. ReadNumber leaves p at the ";", which is why key begins with one.
        ok = ReadNumber(p, &streamPort) && std::strncmp(p, key, std::strlen(key)) == 0;
        if (ok) {
            p += std::strlen(key);
            ok = ReadNumber(p, &remotePort);
        }
    }
    if (!ok || !IsPort(streamPort) || !IsPort(remotePort)) {
        MIRAVO_LOGE("RTSP_CTL: Error: Sink M6 setup Rsp has no valid ports: %s", transport);
        ReportError(RTSP_ERROR_PROTOCOL);
        return;
    }
    if (mSinkRecord == nullptr || mSinkRecord->algId != 1) {
        MIRAVO_LOGE("RTSP_CTL: Error: setup before the cipher was agreed.");
        ReportError(RTSP_ERROR_PROTOCOL);
        return;
    }
    mStreamPort = static_cast<uint32_t>(streamPort);
    mRemoteCtlPort = static_cast<uint32_t>(remotePort);
    mNegotiated.algId = mSinkRecord->algId;
    // One SETUP per session: a repeated reply finds nothing awaiting it.
    mExpected = RSP_NONE;
    if (mListener != nullptr) {
        // Passes the address of a member that StartCtl resets and later SET_PARAMETER messages
        // change, so the listener must copy what it wants to keep during the call, as RtspListener
        // does.
        mListener->OnSetup(streamPort, remotePort, &mNegotiated);
    }
}

// Splits "name value" pairs at ';' and trims them: "fps 30; width 1280;" gives fps=30 and
// width=1280. Items without a blank inside are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> SinkController::ParseParameter(const std::string& text)
{
    std::map<std::string, std::string> params;
    std::string rest = Trim(text);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(';', start);
        std::string item = Trim(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!item.empty()) {
            size_t blank = item.find(' ');
            if (blank == std::string::npos) {
                MIRAVO_LOGD("RTSP_CTL: parameter is wrong format %s.", item.c_str());
            } else {
                params[item.substr(0, blank)] = Trim(item.substr(blank + 1));
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return params;
}

// Writes all fields each time, so a name missing from text or without a valid number becomes 0
// rather than keeping an earlier value.
void SinkController::ReadVideoFormats(const char* text)
{
    std::map<std::string, std::string> params = ParseParameter(text);
    auto get = [&params](const char* key) {
        auto it = params.find(key);
        int value = 0;
        if (it == params.end()) {
            MIRAVO_LOGD("RTSP_CTL: This string is not included in the parsing parameters: %s;", key);
            return 0;
        }
        if (!ParseInt(it->second, &value)) {
            MIRAVO_LOGD("RTSP_CTL: get the video sparameter failed, %s.", key);
            return 0;
        }
        return value;
    };
    VelDeviceCapability& cap = mNegotiated.capability;
    cap.codecs = get("codecs");
    cap.fps = get("fps");
    cap.gop = get("gop");
    cap.bitrate = get("bitrate");
    cap.vbrMin = get("vbr-min");
    cap.vbrMax = get("vbr-max");
    cap.dpi = get("dpi");
    cap.screenWidth = get("scr-w");
    cap.screenHeight = get("scr-h");
    cap.width = get("width");
    cap.height = get("height");
    MIRAVO_LOGW("RTSP_CTL: video_formats: codecs %d; fps %d; gop %d; bitrate %d; vbr-min %d; vbr-max %d; dpi %d; "
                "scr-w %d; scr-h %d; width %d; height %d",
                cap.codecs, cap.fps, cap.gop, cap.bitrate, cap.vbrMin, cap.vbrMax, cap.dpi, cap.screenWidth,
                cap.screenHeight, cap.width, cap.height);
}

namespace {
// Replaces list with the items of value split at ',' and ' '.
void DeterminUibc(const std::string& value, std::vector<std::string>& list, unsigned which)
{
    list.clear();
    MIRAVO_LOGD("RTSP_CTL: givenStr is %s", value.c_str());
    std::string item;
    for (size_t i = 0; i <= value.size(); ++i) {
        // Past the last character a ',' is assumed, so the last item needs no extra code. For "A,
        // B" the ',' stores A, the blank finds an empty item and adds nothing, and the assumed ','
        // stores B.
        char c = i < value.size() ? value[i] : ',';
        if (c == ',' || c == ' ') {
            if (!item.empty()) {
                MIRAVO_LOGD("RTSP_CTL: Read is [%s], list=0x%x, addlist.", item.c_str(), which);
                list.push_back(item);
                item.clear();
            }
        } else {
            item.push_back(c);
        }
    }
    if (list.empty()) {
        MIRAVO_LOGE("RTSP_CTL: Error, Pkt have set flg %u, but not have list.", which);
    }
}

// The value after key up to the first ';', or false when key or the end is missing.
bool ListValue(const std::string& text, const char* key, std::string* value, bool* hasKey)
{
    size_t at = text.find(key);
    *hasKey = at != std::string::npos;
    if (!*hasKey) {
        return false;
    }
    at += std::strlen(key);
    size_t end = text.find(';', at);
    // The key has been found by now and *hasKey is true, so the caller can tell a list without an
    // end from a missing one; value stays untouched.
    if (end == std::string::npos || end - at > 2048) {
        return false;
    }
    *value = text.substr(at, end - at);
    return true;
}
} // namespace

// The word right after input_category_list= selects the generic or the hidc list, which is read
// only if the sink's record supports that kind. A missing or unfinished list is logged and leaves
// the earlier one in place.
void SinkController::ReadUibcInfo(const char* text)
{
    if (mSinkRecord == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Error,inputParam or negParam is nullptr.");
        return;
    }
    if (!mSinkRecord->isSupportUibc) {
        MIRAVO_LOGE("RTSP_CTL: Sink not support uibc.");
        return;
    }
    std::string all = text;
    size_t at = all.find("input_category_list=");
    if (at == std::string::npos) {
        MIRAVO_LOGE("RTSP_CTL: Error, not have input_category_list.");
        return;
    }
    std::string category = all.substr(at + std::strlen("input_category_list="));
    std::string value;
    bool hasKey = false;
    if (category.compare(0, 7, "generic") == 0 && mSinkRecord->isSupportGeneric) {
        bool ok = ListValue(all, "generic_cap_list=", &value, &hasKey);
        if (!hasKey) {
            MIRAVO_LOGE("RTSP_CTL: Error, Pkt have set Generic flg, but not have list header.");
        } else if (!ok) {
            MIRAVO_LOGE("RTSP_CTL: Error, generic_cap_list not end.");
        } else {
            MIRAVO_LOGD("RTSP_CTL: Before generic_cap_list is %s", value.c_str());
            MIRAVO_LOGD("RTSP_CTL: bufGeneric is %s.", value.c_str());
            DeterminUibc(value, mNegotiated.genericList, 1);
        }
    } else if (category.compare(0, 4, "hidc") == 0 && mSinkRecord->isSupportHidc) {
        bool ok = ListValue(all, "hidc_cap_list=", &value, &hasKey);
        if (!hasKey) {
            MIRAVO_LOGE("RTSP_CTL: Error, Pkt have set HIDC flg, but not have list header.");
        } else if (!ok) {
            MIRAVO_LOGE("RTSP_CTL: Error, hidc_cap_list not end.");
        } else {
            MIRAVO_LOGD("RTSP_CTL: Before hidc_cap_list is %s", value.c_str());
            MIRAVO_LOGD("RTSP_CTL: bufHidc is %s.", value.c_str());
            DeterminUibc(value, mNegotiated.hidcList, 2);
        }
    }
    // The vendor list is looked up whatever the category was and without a support flag of its
    // own.
    bool ok = ListValue(all, "vendor_cap_list=", &value, &hasKey);
    if (!hasKey) {
        MIRAVO_LOGD("RTSP_CTL: Pkt have set verdor list.");
    } else if (!ok) {
        MIRAVO_LOGE("RTSP_CTL: Error, vendor_cap_list not end.");
    } else {
        MIRAVO_LOGD("RTSP_CTL: Before vendor_cap_list is %s", value.c_str());
        MIRAVO_LOGD("RTSP_CTL: bufVendor is %s.", value.c_str());
        DeterminUibc(value, mNegotiated.vendorList, 3);
    }
}

void SinkController::Play()
{
    char buffer[Encap::BUFFER_SIZE];
    std::string host = Host();
    // Set before the request is sent: with Play called on another thread, the receive thread could
    // otherwise see the reply while mExpected still names an older request.
    mExpected = RSP_PLAY;
    if (Encap::GetInstance().EncapPlayM7(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, Play EncapPlayM7 failed.");
        return;
    }
    Send(buffer);
}

void SinkController::Pause()
{
    char buffer[Encap::BUFFER_SIZE];
    std::string host = Host();
    mExpected = RSP_PAUSE;
    if (Encap::GetInstance().EncapPauseM9(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, Pause EncapPauseM9 failed.");
        return;
    }
    Send(buffer);
}

// Closes the session whether or not the request could be built or sent. It does not wait for the
// phone's reply, and the receive loop ends without an error report, as CloseSession marks the
// close as wanted.
void SinkController::Teardown()
{
    char buffer[Encap::BUFFER_SIZE];
    std::string host = Host();
    mExpected = RSP_TEARDOWN;
    if (Encap::GetInstance().EncapTearDownM8(buffer, NextCSeq(), host.c_str(), "") == nullptr) {
        MIRAVO_LOGD("RTSP_CTL: Encap Error, Teardown EncapTearDownM8 failed.");
    } else {
        Send(buffer);
    }
    CloseSession();
}

void SinkController::SendSinkTrigger(SinkTrigger trigger)
{
    char buffer[Encap::BUFFER_SIZE];
    std::string host = Host();
    if (Encap::GetInstance().EncapSetParamM11(buffer, NextCSeq(), host.c_str(), trigger) == nullptr) {
        MIRAVO_LOGE("RTSP_CTL: Encap Error, send sink trigger EncapSetParamM11 failed.");
        return;
    }
    MIRAVO_LOGD("RTSP_CTL: SendSinkTrigger %s.", buffer);
    Send(buffer);
}

// Waits for the receive thread to end, except when called from one of its callbacks.
void SinkController::CloseSession()
{
    if (mSession != nullptr) {
        mSession->CloseSession();
    }
}

// A controller whose Init has not run counts as terminated.
bool SinkController::IsTerminted() const
{
    return mSession == nullptr || mSession->IsTerminated();
}
