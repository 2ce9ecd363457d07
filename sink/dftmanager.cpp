/*
 * Records session state through the Update methods and sends it as events through function
 * pointers looked up at run time in two shared libraries. An upload builds a device record and an
 * event, nests the first in the second, reports it and destroys both. The same object passes trace
 * ids to the tracing library and keeps one per scene for later recovery. One mutex guards the
 * recorded state and the pointers. InitQuenvEnv must come before calls that are to have an effect
 * in the libraries, and DeInit turns them back into no-ops.
 */
#include "dftmanager.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>

#include "projectiondevice.h"
#include "sinklog.h"
#include "sinkstruct.h"

extern "C" {
// Version of the reporting format, sent with every event.
extern const double VERSION_1_0;
// A const at this scope has internal linkage in C++ unless it was declared extern first, so the
// declaration above is what exports the symbol.
const double VERSION_1_0 = 1.0;
}

namespace {
constexpr int EVENT_DEVICE_INFO = 906002006;
constexpr int EVENT_CONN_FAULT = 906002000;
constexpr int EVENT_AB_DISCONNECT = 906002001;
constexpr int EVENT_REMOTE_FAULT = 906002002;
// In bytes; as text an id takes twice as many hex digits.
constexpr int QUARN_ID_LEN = 16;
const char* const kApk = "MIRAVO-LINUX";

// This is wall-clock time, which can jump backwards when the clock is set; IsNeedReport allows for
// that.
uint64_t NowMs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec / 1000);
}

// A null handle or an unknown symbol yields null, which callers test before use. T must match the
// real signature of the symbol, since nothing checks the cast.
template <typename T>
T Lookup(void* handle, const char* name, const char* shortName)
{
    T fn = handle != nullptr ? reinterpret_cast<T>(dlsym(handle, name)) : nullptr;
    if (fn == nullptr) {
        MIRAVO_LOGD("DftManager %sFunc nullptr", shortName);
    }
    return fn;
}

// An id of two zero words marks a scene for which none was stored.
bool TraceIdValid(const uint64_t id[2])
{
    return id[0] != 0 || id[1] != 0;
}
} // namespace

DftManager& DftManager::GetInstance()
{
    // A local static is built on first use, and C++ guarantees that concurrent first calls build
    // it once.
    static DftManager instance;
    return instance;
}

// Takes the lock once for both helpers, which do not lock themselves; std::mutex cannot be taken
// twice by one thread.
void DftManager::InitQuenvEnv()
{
    std::lock_guard<std::mutex> lock(mLock);
    InitQueskEnv();
    InitQuarnEnv();
}

void DftManager::InitQueskEnv()
{
    // An open handle makes a repeated call harmless. After a failed dlopen the handle stays null,
    // so a later call tries again.
    if (mHandleQuesk != nullptr) {
        MIRAVO_LOGD("DftManager mhandleQuesk had init");
        return;
    }
    mHandleQuesk = dlopen("/app/lib/libquesk.so", RTLD_LAZY);
    if (mHandleQuesk == nullptr) {
        return;
    }
    mCreate = Lookup<QueskCreate>(mHandleQuesk, "QueskCreate", "QueskCreate");
    mPutInteger = Lookup<QueskPutInteger>(mHandleQuesk, "QueskPutInteger", "QueskPutInteger");
    mPutString = Lookup<QueskPutString>(mHandleQuesk, "QueskPutString", "QueskPutString");
    mPutQuesk = Lookup<QueskPutQuesk>(mHandleQuesk, "QueskPutQuesk", "QueskPutQuesk");
    mReport = Lookup<QueskReport>(mHandleQuesk, "QueskReport", "QueskReport");
    mDestroy = Lookup<QueskDestroy>(mHandleQuesk, "QueskDestroy", "QueskDestroy");
    mBeginApi = Lookup<QuenvBeginApi>(mHandleQuesk, "QuenvBeginApi", "QuenvBeginApi");
    mEndApi = Lookup<QuenvEndApi>(mHandleQuesk, "QuenvEndApi", "QuenvEndApi");
    mGetId = Lookup<QuenvGetId>(mHandleQuesk, "QuenvGetId", "QuenvGetId");
}

// Works apart from InitQueskEnv, so event reporting can run without tracing and the other way
// round.
void DftManager::InitQuarnEnv()
{
    if (mHandleQuarn != nullptr) {
        MIRAVO_LOGD("DftManager mhandleQuarn had init");
        return;
    }
    mHandleQuarn = dlopen("/app/lib/libquarn.so", RTLD_LAZY);
    if (mHandleQuarn == nullptr) {
        MIRAVO_LOGD("DftManager mhandleQuarn dlopen null");
        return;
    }
    mSetTraceId = Lookup<QuarnSetId>(mHandleQuarn, "QuenvQuarnSetId", "QuarnSetId");
    mGetTraceId = Lookup<QuarnGetId>(mHandleQuarn, "QuenvQuarnGetId", "QuarnGetId");
    mClearTraceId = Lookup<QuarnClearId>(mHandleQuarn, "QuenvQuarnClearId", "QuarnClearId");
    mEndTrace = Lookup<QuarnEnd>(mHandleQuarn, "QuenvQuarnEnd", "QuarnEnd");
}

void DftManager::DeInit()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mHandleQuesk != nullptr) {
        dlclose(mHandleQuesk);
        mHandleQuesk = nullptr;
    }
    if (mHandleQuarn != nullptr) {
        dlclose(mHandleQuarn);
        mHandleQuarn = nullptr;
    }
    // The pointers lead into the closed libraries, so they are nulled under the same lock, before
    // another thread can test them and make a call.
    mCreate = nullptr;
    mPutInteger = nullptr;
    mPutString = nullptr;
    mPutQuesk = nullptr;
    mReport = nullptr;
    mDestroy = nullptr;
    mBeginApi = nullptr;
    mEndApi = nullptr;
    mGetId = nullptr;
    mSetTraceId = nullptr;
    mGetTraceId = nullptr;
    mClearTraceId = nullptr;
    mEndTrace = nullptr;
    ResetRecorded();
    for (auto& id : mTraceIds) {
        id[0] = 0;
        id[1] = 0;
    }
}

// Returns the device and disconnect values to -1, meaning not recorded. This also releases the
// reason held by UpdateSorvekDiscReason. Callers hold mLock.
void DftManager::ResetRecorded()
{
    mDevType = -1;
    mSubType = -1;
    mConnectType = -1;
    mCapability = -1;
    mAbDisconnErrcode = -1;
    mAbDisconnSubErrcode = -1;
    mIsAbDisconnNeedUpload = false;
}

// Returns -1 when the library or its symbol is absent.
int DftManager::DftQuenvGetId()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mGetId != nullptr ? mGetId(0, 1, 0) : -1;
}

void DftManager::DftQuenvBeginApi(int id, const char* api)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mBeginApi != nullptr) {
        char version[32];
        // "%f" turns 1.0 into "1.000000", which fits easily.
        std::snprintf(version, sizeof(version), "%f", VERSION_1_0);
        mBeginApi(id, kApk, "Torvane", version, api);
    }
}

void DftManager::DftQuenvEndApi(int id, int result)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mEndApi != nullptr) {
        mEndApi(id, result);
    }
}

void DftManager::UpdateDeviceInfo(ProjectionDevice* device)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (device != nullptr) {
        mDevType = device->GetDeviceType();
    }
}

// These values are only kept here; UploadLocked adds them to remote control fault events.
void DftManager::UpdateRemoteCtrlParam(const SinkStruct& param)
{
    std::lock_guard<std::mutex> lock(mLock);
    mScreenHeight = param.capability.screenHeight;
    mScreenWidth = param.capability.screenWidth;
    mRemoteHeight = param.capability.height;
    mRemoteWidth = param.capability.width;
    mIsSupportGeneric = param.isSupportGeneric;
    mIsSupportUibc = param.isSupportUibc;
    mIsSupportVendor = param.isSupportVendor;
    MIRAVO_LOGD("DftManager UpdateRemoteCtrlParam mScreenHeight:%d, mScreenWidth:%d, mRemoteHeight:%d,        "
                "mRemoteWidth:%d, mIsSupportGeneric:%d, mIsSupportUbic:%d, mIsSupportVendor:%d",
                mScreenHeight, mScreenWidth, mRemoteHeight, mRemoteWidth, mIsSupportGeneric, mIsSupportUibc,
                mIsSupportVendor);
}

void DftManager::UpdateRemoteCtrlInputCategory(int category)
{
    std::lock_guard<std::mutex> lock(mLock);
    mInputCategory = category;
}

void DftManager::UpdateRemoteCtrlInputType(int type)
{
    std::lock_guard<std::mutex> lock(mLock);
    mInputType = type;
}

void DftManager::UpdateSorvekState(int state)
{
    std::lock_guard<std::mutex> lock(mLock);
    mState = state;
}

// Some stored reasons hold against later ones: err 4, sub 6 or sub 3 stay until ResetRecorded.
// Starting from -1, (5, 6) is stored and marked for upload, and a following (3, 3) changes
// nothing. In the other order (3, 3) is kept and nothing is uploaded. Other reasons are replaced
// by the next call.
void DftManager::UpdateSorvekDiscReason(int err, int sub)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mAbDisconnErrcode == 4) {
        mIsAbDisconnNeedUpload = false;
    } else if (mAbDisconnSubErrcode == 6) {
        mIsAbDisconnNeedUpload = true;
    } else if (mAbDisconnSubErrcode == 3) {
        mIsAbDisconnNeedUpload = false;
    } else {
        mAbDisconnErrcode = err;
        mAbDisconnSubErrcode = sub;
        mIsAbDisconnNeedUpload = !(err == 4 || sub == 3);
    }
    MIRAVO_LOGD("DftManager updateSorvekDiscReason errCode:%d, subErrcode:%d,mIsAbDisconnNeedUpload:%d,        "
                "mAbDisconnErrcode:%d, mAbDisconnSubErrcode:%d",
                err, sub, mIsAbDisconnNeedUpload, mAbDisconnErrcode, mAbDisconnSubErrcode);
}

void DftManager::UpdateRtspTearDown()
{
    int state;
    {
        // The lock covers only the copy. Both methods called below take mLock themselves and would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> lock(mLock);
        state = mState;
    }
    MIRAVO_LOGD("DftManager updateRtspTearDownEvent state:%d", state);
    // In states 2 to 4 the teardown is recorded as (3, 3), which by itself asks for no upload; in
    // other states it is sent at once as a connection fault.
    if (state >= 2 && state <= 4) {
        UpdateSorvekDiscReason(3, 3);
    } else {
        UploadSorvekConnFaultEvent(3, 16, 0);
    }
}

// Drops an event equal to the last accepted one within 1000 ms. A dropped repeat does not move
// mLastTime: after a report at 0, repeats at 400 and 1000 are dropped and one at 1001 passes. Only
// one event is remembered, so A, B, A all pass. Callers hold mLock.
bool DftManager::IsNeedReport(int eventId, int err, int sub)
{
    uint64_t now = NowMs();
    // Testing mLastTime <= now first keeps the unsigned subtraction from wrapping after the clock
    // was set back.
    if (eventId == mLastEventId && err == mLastErr && sub == mLastSub && mLastTime <= now &&
        now - mLastTime <= 1000) {
        return false;
    }
    mLastEventId = eventId;
    mLastErr = err;
    mLastSub = sub;
    mLastTime = now;
    return true;
}

// Callers hold mLock. The six functions are checked before anything is created, so a partly
// resolved library leaves no object behind. True means that the event was passed to mReport.
bool DftManager::UploadLocked(const Upload& upload)
{
    if (mCreate == nullptr || mPutInteger == nullptr || mReport == nullptr || mPutQuesk == nullptr ||
        mPutString == nullptr || mDestroy == nullptr) {
        return false;
    }
    void* devInfo = mCreate(EVENT_DEVICE_INFO);
    if (devInfo == nullptr) {
        return false;
    }
    mPutInteger(devInfo, "DEVTYPE", mDevType);
    mPutInteger(devInfo, "DEVSUBTYPE", mSubType);
    mPutInteger(devInfo, "CONNECTTYPE", mConnectType);
    mPutInteger(devInfo, "CAPABILITY", mCapability);
    void* event = mCreate(upload.eventId);
    if (event == nullptr) {
        // devInfo is not yet part of an event here, so it must be destroyed separately.
        mDestroy(devInfo);
        return false;
    }
    if (upload.eventId == EVENT_CONN_FAULT) {
        mPutInteger(event, "ERRCODE", upload.err);
        mPutInteger(event, "SUBERRCODE", upload.sub);
        mPutInteger(event, "EXTERRINFO", upload.ext);
        mPutInteger(event, "AUTHMODE", -1);
    } else if (upload.eventId == EVENT_REMOTE_FAULT) {
        mPutInteger(event, "ERRCODE", upload.err);
        mPutInteger(event, "SUBERRCODE", upload.sub);
        mPutInteger(event, "INPUTCATEGORY", mInputCategory);
        mPutInteger(event, "INPUTTYPE", mInputType);
        mPutInteger(event, "SCREENHEIGHT", mScreenHeight);
        mPutInteger(event, "SCREENWIDTH", mScreenWidth);
        mPutInteger(event, "REMOTEHEIGHT", mRemoteHeight);
        mPutInteger(event, "REMOTEWIDTH", mRemoteWidth);
        mPutInteger(event, "ISSUPPORTUBIC", mIsSupportUibc);
        mPutInteger(event, "ISSUPPORTGENERIC", mIsSupportGeneric);
        mPutInteger(event, "ISSUPPORTVENDOR", mIsSupportVendor);
    } else {
        mPutInteger(event, "ERRCODE", upload.err);
        mPutInteger(event, "SUBERRCODE", upload.sub);
        mPutInteger(event, "EXTERRINFO", 0);
    }
    char version[32];
    std::snprintf(version, sizeof(version), "%f", VERSION_1_0);
    mPutString(event, "VERSION", version);
    mPutString(event, "APK", kApk);
    // devInfo is nested before the report and destroyed only after it, once the event itself is
    // gone.
    mPutQuesk(event, "DEVINFO", devInfo);
    mReport(event);
    mDestroy(event);
    mDestroy(devInfo);
    return true;
}

// Unlike the two uploads below, this one does not go through IsNeedReport, so quick repeats are
// all sent.
void DftManager::UploadSorvekConnFaultEvent(int err, int sub, int ext)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (UploadLocked({EVENT_CONN_FAULT, err, sub, ext})) {
        MIRAVO_LOGD("DftManager uploadSorvekConnFaultEvent error %d subError %d extInfo %d", err, sub, ext);
    }
}

void DftManager::UploadRemoteCtrlFaultEvent(int err, int sub)
{
    std::lock_guard<std::mutex> lock(mLock);
    // mCreate is tested first because IsNeedReport remembers what it accepts; without the library,
    // an event that was not sent would otherwise count as the last one.
    if (mCreate == nullptr || !IsNeedReport(EVENT_REMOTE_FAULT, err, sub)) {
        return;
    }
    if (UploadLocked({EVENT_REMOTE_FAULT, err, sub, 0})) {
        MIRAVO_LOGD("DftManager uploadRemoteCtrlFaultEvent error %d subError %d", err, sub);
    }
}

void DftManager::UploadSorvekAbDisconnectEvent()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mCreate == nullptr || !mIsAbDisconnNeedUpload ||
        !IsNeedReport(EVENT_AB_DISCONNECT, mAbDisconnErrcode, mAbDisconnSubErrcode)) {
        return;
    }
    MIRAVO_LOGD("DftManager UploadSorvekAbDisconnectEvent error %d subError %d", mAbDisconnErrcode,
                mAbDisconnSubErrcode);
    UploadLocked({EVENT_AB_DISCONNECT, mAbDisconnErrcode, mAbDisconnSubErrcode, 0});
    // Clears the upload flag along with the reason, so one disconnect is uploaded once and the
    // next starts afresh.
    ResetRecorded();
}

// Expects two leading characters, which are dropped unchecked, and then exactly 32 hex digits.
// Malformed text or a scene outside 0 to 2 changes nothing, since the id is set only after
// everything has parsed.
void DftManager::ReceiveAndSetTraceId(std::string text, int scene)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mSetTraceId == nullptr || text.size() <= 2 || scene < 0 || scene > 2) {
        return;
    }
    std::string hex = text.substr(2);
    MIRAVO_LOGD("DftManager traceInfo:%s,QUARN_ID_LEN:%d", hex.c_str(), QUARN_ID_LEN);
    if (hex.size() != 2 * QUARN_ID_LEN) {
        return;
    }
    unsigned char bytes[QUARN_ID_LEN];
    for (int i = 0; i < QUARN_ID_LEN; ++i) {
        int value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = hex[static_cast<size_t>(2 * i + j)];
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return;
            }
            // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
            value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    // Byte 7 ends up lowest in id[0], so this requires id[0] to be odd. An accepted id is
    // therefore not the all-zero one that TraceIdValid rejects.
    if ((bytes[7] & 1) == 0) {
        MIRAVO_LOGD("DftManager ReceiveAndSetTraceId traceId invalid");
        return;
    }
    uint64_t id[2] = {0, 0};
    // Packs with the first byte highest: bytes 0 to 7 form id[0] and 8 to 15 form id[1].
    for (int i = 0; i < 8; ++i) {
        id[0] = (id[0] << 8) | bytes[i];
        id[1] = (id[1] << 8) | bytes[8 + i];
    }
    mSetTraceId(id);
    mTraceIds[scene][0] = id[0];
    mTraceIds[scene][1] = id[1];
}

void DftManager::RecoverTraceId(int scene)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (scene < 0 || scene > 2 || !TraceIdValid(mTraceIds[scene])) {
        return;
    }
    // The current id is cleared before the stored one is set again.
    if (mClearTraceId != nullptr) {
        mClearTraceId();
    }
    if (mSetTraceId != nullptr) {
        mSetTraceId(mTraceIds[scene]);
    }
}

// Clears only the id held by the library; mTraceIds keeps its copies, so RecoverTraceId can still
// bring one back.
void DftManager::ClearTraceId()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mClearTraceId != nullptr) {
        mClearTraceId();
    }
}
