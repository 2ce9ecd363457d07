/*
 * Declares a singleton that gathers device, remote control and disconnect details and turns them
 * into events on request. The Update methods only store values, except that UpdateRtspTearDown may
 * send an event at once. The public instance methods take mLock themselves, while the private
 * helpers expect it to be held.
 */
#ifndef MIRAVO_DFTMANAGER_H
#define MIRAVO_DFTMANAGER_H

#include <cstdint>
#include <mutex>
#include <string>

struct SinkStruct;
class ProjectionDevice;

// Reports faults, abnormal disconnects and operation timing to the optional
// event-reporting and tracing libraries; without them every call is a no-op.
class DftManager {
public:
    static DftManager& GetInstance();

    void InitQuenvEnv();
    void DeInit();
    int DftQuenvGetId();
    void DftQuenvBeginApi(int id, const char* api);
    void DftQuenvEndApi(int id, int result);
    void UpdateDeviceInfo(ProjectionDevice* device);
    void UpdateRemoteCtrlParam(const SinkStruct& param);
    void UpdateRemoteCtrlInputCategory(int category);
    void UpdateRemoteCtrlInputType(int type);
    void UpdateSorvekState(int state);
    void UpdateSorvekDiscReason(int err, int sub);
    void UpdateRtspTearDown();
    void UploadSorvekConnFaultEvent(int err, int sub, int ext);
    void UploadRemoteCtrlFaultEvent(int err, int sub);
    void UploadSorvekAbDisconnectEvent();
    void ReceiveAndSetTraceId(std::string text, int scene);
    void RecoverTraceId(int scene);
    void ClearTraceId();

private:
    DftManager() = default;
    using QueskCreate = void* (*)(int);
    using QueskPutInteger = int (*)(void*, const char*, int);
    using QueskPutString = int (*)(void*, const char*, const char*);
    using QueskPutQuesk = int (*)(void*, const char*, void*);
    using QueskReport = int (*)(void*);
    using QueskDestroy = void (*)(void*);
    using QuenvBeginApi = void (*)(int, const char*, const char*, const char*, const char*);
    using QuenvEndApi = void (*)(int, int);
    using QuenvGetId = int (*)(int, int, int);
    using QuarnSetId = void (*)(const uint64_t*);
    using QuarnGetId = void (*)(uint64_t*);
    using QuarnClearId = void (*)();
    using QuarnEnd = void (*)();

    // Filled by position in the upload methods, so the field order must not change.
    struct Upload {
        int eventId;
        int err;
        int sub;
        // Sent only with connection faults.
        int ext;
    };

    void InitQueskEnv();
    void InitQuarnEnv();
    // Not a plain query: a true result also records the event as the last one.
    bool IsNeedReport(int eventId, int err, int sub);
    bool UploadLocked(const Upload& upload);
    void ResetRecorded();

    // Not recursive, so a method holding it must not call a public one that locks.
    std::mutex mLock;
    // Null means not loaded, which is also what lets the Init helpers try again.
    void* mHandleQuesk = nullptr;
    void* mHandleQuarn = nullptr;
    // Valid only while the library is open, and null where a symbol was not found, so test before
    // calling.
    QueskCreate mCreate = nullptr;
    QueskPutInteger mPutInteger = nullptr;
    QueskPutString mPutString = nullptr;
    QueskPutQuesk mPutQuesk = nullptr;
    QueskReport mReport = nullptr;
    QueskDestroy mDestroy = nullptr;
    QuenvBeginApi mBeginApi = nullptr;
    QuenvEndApi mEndApi = nullptr;
    QuenvGetId mGetId = nullptr;
    QuarnSetId mSetTraceId = nullptr;
    QuarnGetId mGetTraceId = nullptr;
    QuarnClearId mClearTraceId = nullptr;
    QuarnEnd mEndTrace = nullptr;

    // From here on, -1 stands for a value not yet recorded and is sent as such.
    int mDevType = -1;
    int mSubType = -1;
    int mConnectType = -1;
    int mCapability = -1;
    int mScreenHeight = -1;
    int mScreenWidth = -1;
    int mRemoteHeight = -1;
    int mRemoteWidth = -1;
    int mIsSupportGeneric = -1;
    int mIsSupportUibc = -1;
    int mIsSupportVendor = -1;
    int mInputCategory = -1;
    int mInputType = -1;
    int mAbDisconnErrcode = -1;
    int mAbDisconnSubErrcode = -1;
    bool mIsAbDisconnNeedUpload = false;
    // The last event accepted by IsNeedReport, with its time in milliseconds.
    int mLastEventId = -1;
    int mLastErr = -1;
    int mLastSub = -1;
    uint64_t mLastTime = 0;
    int mState = 0;
    // Indexed by scene 0 to 2, high word first; two zeros mean that no id is stored.
    uint64_t mTraceIds[3][2] = {};
};

#endif
