#ifndef MIRAVO_REMOTECONTROLLER_H
#define MIRAVO_REMOTECONTROLLER_H

#include <mutex>
#include <string>
#include <vector>

#include "remotectrlevent.h"
#include "sinkstruct.h"

// Builder results below zero.
constexpr int REMOTE_CTRL_REFUSED = -1;      // the event cannot be built
constexpr int REMOTE_CTRL_NOT_ACCEPTED = -2; // the phone did not accept this kind of event

// The reverse control channel: builds input packets and sends them sealed to
// the phone's reverse-control port. It only sends; nothing is read.
class RemoteController {
public:
    using EventProcessor = int (*)(int, int, char*);
    struct WhiteList {
        int deviceType;
        int subType;
        std::vector<std::string> events;
    };

    static const char* const GENERIC_EVENTS[14];
    static const char* const VENDOR_EVENTS[8];

    explicit RemoteController(IMiravoSinkListener* listener);
    ~RemoteController();
    RemoteController(const RemoteController&) = delete;
    RemoteController& operator=(const RemoteController&) = delete;

    void AddWhiteListMember(int deviceType, int subType, const std::string* names, int count);
    std::vector<std::string> GetEventsByDevice(int deviceType, int subType) const;
    void GetRemoteControllerCapability(SinkStruct& param);
    static bool IsGenericEvent(const std::string& name);
    static bool IsVendorEvent(const std::string& name);
    void ConnectToServer(std::string localIp, std::string remoteIp, unsigned port, const unsigned char* key,
                         SinkStruct param);
    void FillCategoryList(const SinkStruct& param);
    void FillEventList(const SinkStruct& param);
    static int ConvertStrToTypeGeneric(const std::string& name);
    static int ConvertStrToTypeVendor(const std::string& name);
    bool CheckEventType(unsigned char code);

    // The packet length, REMOTE_CTRL_REFUSED (reported as 4095) or
    // REMOTE_CTRL_NOT_ACCEPTED (not reported: the session goes on).
    int ConstructRemoteCtrlPacket(RemoteCtrlEvent* event, unsigned char* buffer, unsigned short size);
    int ConstructInputBody(RemoteCtrlEvent* event, unsigned char* out, int room);
    static void DoPaddingOperation(unsigned char* body, unsigned short room, int* length);

    int SendPacket(unsigned char* packet, int length);
    int EncryData(const unsigned char* in, int length, char* out);
    void Play();
    void Pause();
    void TearDown();
    bool IsTerminted() const { return mTerminated; }
    void SetRemoteCtrlEventProcessor(EventProcessor fn);

private:
    void InitRemoteControllerCapability();
    void ClearLists();
    int Permit(unsigned char code);
    int ConstructTouchEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructKeyEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructZoomEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructScrollEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructRotateEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructMouseEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructInputEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructWheelEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructVirtualKeyEvent(RemoteCtrlEvent* e, unsigned char* out, int room);
    int ConstructMessageEvent(RemoteCtrlEvent* e, unsigned char* out, int room);

    int mSocket = -1;
    bool mPlaying = false;
    bool mTerminated = true;
    EventProcessor mProcessor = nullptr;
    IMiravoSinkListener* mListener;
    unsigned char mSessionKey[16] = {};
    unsigned mAlgCode = 0;
    std::vector<int> mCategoryList;
    std::vector<int> mGenericCodes;
    std::vector<int> mVendorCodes;
    std::vector<WhiteList> mWhiteList;
    std::mutex mProcessorLock;
    // Guards the descriptor, the key and the code lists: sends come from any
    // thread, connection and teardown from the manager's thread.
    mutable std::mutex mLock;
};

#endif
