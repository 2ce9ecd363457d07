/*
 * Declares the state and entry points of the control dialogue with the phone. The object is itself
 * a DataListener, so connection, data and error events reach it through the three overrides, while
 * requests to the phone have their own public methods. Replies, requests and single message types
 * have private handlers that share the current message, the sequence counter and the expected
 * reply kind.
 */
#ifndef MIRAVO_SINKCONTROLLER_H
#define MIRAVO_SINKCONTROLLER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "irtsplistener.h"
#include "parsemsg.h"
#include "session.h"
#include "sinkrecords.h"
#include "sinkstruct.h"

// Reads a whole decimal integer (optional sign and blanks around it); false for
// anything else, including values that do not fit an int.
bool ParseInt(const std::string& text, int* value);

// The sink's half of the RTSP-style control dialogue with the phone.
class SinkController : public DataListener {
public:
    // The underlying type is uint32_t like that of mExpected, so these values can be stored there
    // without a cast.
    enum ReplyKind : uint32_t {
        RSP_NONE = 0,
        RSP_OPTIONS = 2,
        RSP_SETUP = 6,
        RSP_PLAY = 7,
        RSP_TEARDOWN = 8,
        RSP_PAUSE = 9,
        RSP_ANNOUNCE = 10,
    };
    static constexpr int CLIENT_RTP_PORT = 12222;

    SinkController();
    ~SinkController() override;
    // Copying is ruled out: two objects would share the same raw session and listener pointers.
    SinkController(const SinkController&) = delete;
    SinkController& operator=(const SinkController&) = delete;

    int Init();
    int SetParam(SinkStruct& sinkRecord);
    int StartCtl(std::string remoteIp, int port, IRtspListener* listener, const unsigned char* key);
    void Play();
    void Pause();
    void Teardown();
    void SendSinkTrigger(SinkTrigger trigger);
    void CloseSession();
    bool IsTerminted() const;

    void OnConnect() override;
    void Ondata(char* data, int len) override;
    void OnError() override;

    static std::map<std::string, std::string> ParseParameter(const std::string& text);

private:
    int NextCSeq();
    int RequestCSeq() const;
    const char* GetMsgInfo(const char* key) const;
    void Send(const char* text);
    void ProcessRequest();
    void ProcessResponse();
    void ProcessAnnounce(int cseq);
    void ProcessSetParamM45(int cseq);
    void ProcessTrigger(const char* method);
    void ProcessSetupResponse();
    void ReadUibcInfo(const char* text);
    void ReadVideoFormats(const char* text);
    std::string Host();
    void ReportError(int code);

    IRtspListener* mListener = nullptr;
    Session* mSession = nullptr;
    SinkStruct* mSinkRecord = nullptr;
    // Held by value, so filling it leaves the record behind mSinkRecord untouched.
    SinkStruct mNegotiated;
    std::atomic<uint32_t> mCounter{0};
    std::atomic<uint32_t> mExpected{RSP_NONE};
    std::mutex mHostLock;
    // Zero-filled, so it reads as an empty string until a host is stored.
    char mPresentationHost[512] = {};
    uint32_t mStreamPort = 0;
    uint32_t mRemoteCtlPort = 0;
    ParseMsg* mMsg = nullptr;
};

#endif
