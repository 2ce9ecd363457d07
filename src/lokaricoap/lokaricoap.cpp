/*
 * Joins a discovery library that works through C callbacks to one C++ listener. Initialize stores
 * the device name, publishes the listener in a process-wide atomic pointer, registers the
 * callbacks and then starts the service and discovery; StartAdv separately reports the channel as
 * up. Events travel the other way: the library calls the static Tessan functions, which load that
 * pointer, turn the session record into plain values and call the listener, or drop the event when
 * there is none. The driver table gives the library a second way in, through which it asks for the
 * device name.
 */
#include "lokaricoap.h"

#include <atomic>
#include <cstring>

#include "errorcode.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_LOKARICOAP"
#include "logger.h"

namespace Nevra {
namespace {

using namespace ErrorCode::CommonStatus;

// The library calls back on its own thread; the adapter that was initialised last answers.
std::atomic<ILokariCoapListener*> g_listener{nullptr};
// The driver table hands the library this buffer's address, so it lives for the process.
char g_deviceName[LokariCoap::DEVICE_NAME_BUF] = {};

const LokariLogGroup g_logGroup = {CLogDebug, CLogInfo, CLogWarn, CLogError};
// These tables have static storage, so the pointers handed over in Initialize stay valid whatever
// becomes of the adapter.
const LokariChannelCallbacks g_channelCallbacks = {nullptr, LokariCoap::TessanNotifyConnectionStatus,
                                                   LokariCoap::TessanReceiveData, nullptr};
const LokariChannel g_channel = {LOKARI_CHANNEL_TYPE, &g_channelCallbacks};

int DriverInit(void* unused, const char* name)
{
    (void)unused;
    if (name != nullptr) {
        LOG_INFO("Initialize coap driver %s", name);
    }
    return 0;
}

int DriverDeinit()
{
    LOG_INFO("Deinitiailize coap driver");
    return 0;
}

// Hands out the address of g_deviceName, not a copy, so a name written by a later Initialize shows
// through a pointer given out earlier. Another request type or a null out still returns 0 and
// writes nothing.
int DriverGet(int type, char** out)
{
    if (type == LOKARI_DRIVER_GET_DEVICE_NAME && out != nullptr) {
        LOG_INFO("Coap driver get device name");
        *out = g_deviceName;
    }
    return 0;
}

int DriverRegisterCallback(void* unused)
{
    (void)unused;
    LOG_INFO("Coap driver register callback");
    return 0;
}

}  // namespace
}  // namespace Nevra

extern "C" {
// Position alone gives a slot its meaning, and the casts to void* leave the compiler nothing to
// check: 0 and 1 are texts, 2 and 3 init and deinit, 5 the query, 18 the callback registration.
// One nullptr too few would move DriverRegisterCallback to slot 17.
__attribute__((visibility("default"))) void* g_lxAdaptCoapOps[LOKARI_DRIVER_SLOTS] = {
    const_cast<char*>("coap"),
    const_cast<char*>("coap driver"),
    reinterpret_cast<void*>(&Nevra::DriverInit),
    reinterpret_cast<void*>(&Nevra::DriverDeinit),
    nullptr,
    reinterpret_cast<void*>(&Nevra::DriverGet),
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    reinterpret_cast<void*>(&Nevra::DriverRegisterCallback),
};
}

namespace Nevra {

LokariCoap::LokariCoap(ILokariCoapListener* listener, const DeviceInfo& info)
    : mListener(listener), mDeviceInfo(info)
{
    (void)RegisterLokariLogGroup(&g_logGroup);
}

LokariCoap::~LokariCoap()
{
    g_listener = nullptr;
    mListener = nullptr;
}

int LokariCoap::Initialize(const std::string& broadcastIp)
{
    // The limit leaves room for the terminator: a name of 255 bytes fits the 256-byte buffer, one
    // of 256 is refused before the buffer or the listener pointer is touched.
    if (mDeviceInfo.localName.size() >= DEVICE_NAME_BUF) {
        LOG_ERROR("lokari coap layer init faileld");
        return INVALID_INPUT_PARAMETER;
    }
    if (strcpy_s(g_deviceName, sizeof(g_deviceName), mDeviceInfo.localName.c_str()) != 0) {
        LOG_ERROR("strcpy_s faileld");
        return ACTION_FAILED;
    }
    // Set before the callbacks are registered and the service starts, since an event that arrives
    // while the pointer is null is dropped.
    g_listener = mListener;
    // Without its callbacks or its service the library can never bring a phone to us, so either
    // failure fails the start instead of leaving a PC nobody can find.
    if (RegisterLokariChannelCallback(LOKARI_MODULE_CHANNEL, &g_channel) != 0) {
        LOG_ERROR("RegisterLokariChannelCallback fail");
        return ACTION_FAILED;
    }
    // A failure here is only logged and the start goes on, unlike the steps around it.
    if (SetLokariBroadcastAddr(broadcastIp.c_str(), static_cast<int>(broadcastIp.size())) != 0) {
        LOG_INFO("SetLokariBroadcastAddr fail");
    }
    if (StartLokariService(1, 0, nullptr) != 0) {
        LOG_ERROR("StartLokariService fail");
        return ACTION_FAILED;
    }
    LokariDiscoveryRecord record;
    int ret = FillDiscoveryRecord(record);
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = NotifyLokari(0, LOKARI_NOTIFY_START_DISCOVERY, nullptr, 0, &record);
    if (ret != 0) {
        LOG_INFO("lokari coap layer notify start discovery failed, error code : %d", ret);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Starting and stopping discovery both build their record here, so the two requests carry the same
// medium, module, channel type and identity.
int LokariCoap::FillDiscoveryRecord(LokariDiscoveryRecord& record) const
{
    // Both callers pass an uninitialised record; clearing it keeps stack leftovers out of the
    // fields not set below.
    std::memset(&record, 0, sizeof(record));
    record.medium = LOKARI_DISCOVERY_MEDIUM;
    record.module = LOKARI_MODULE_CHANNEL;
    record.channelType = LOKARI_CHANNEL_TYPE;
    if (strcpy_s(record.deviceId, sizeof(record.deviceId), mDeviceInfo.localId.c_str()) != 0) {
        LOG_ERROR("strcpy_s faileld");
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

int LokariCoap::StartAdv()
{
    // The hotspot's address: the discovery service gives the link record the same one.
    char address[ADDRESS_BUF] = {};
    // Sixteen bytes hold the longest dotted IPv4 text: four groups of three digits and three dots
    // make 15, plus the terminator. Longer text fails the copy, and the channel is not reported.
    if (strcpy_s(address, sizeof(address), mDeviceInfo.localIp.c_str()) != 0) {
        LOG_ERROR("strcpy_s faileld");
        return ACTION_FAILED;
    }
    int ret = NotifyChannelStatusChange(LOKARI_MODULE_CHANNEL, LOKARI_CHANNEL_UP, address, sizeof(address));
    if (ret != 0) {
        LOG_ERROR("lokari coap layer notify channel status change failed, error code : %d", ret);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

int LokariCoap::StopAdv()
{
    LokariDiscoveryRecord record;
    int ret = FillDiscoveryRecord(record);
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = NotifyLokari(0, LOKARI_NOTIFY_STOP_DISCOVERY, nullptr, 0, &record);
    if (ret != 0) {
        LOG_ERROR("lokari coap layer notify stop discovery failed, error code : %d", ret);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// The library's result is returned as it is, not mapped to ACTION_SUCCESS or ACTION_FAILED as in
// the other calls.
int LokariCoap::EnableAcceptNewConnection(bool enable)
{
    return CoapNotifyEnableAcceptNewConnection(enable);
}

void LokariCoap::TessanReceiveData(const LokariSessionInfo* session, const unsigned char* data, int32_t length)
{
    ILokariCoapListener* listener = g_listener.load();
    if (listener == nullptr || session == nullptr || data == nullptr) {
        return;
    }
    listener->OnLokariRecevieData(session->sessionId, data, length);
}

int LokariCoap::TessanNotifyConnectionStatus(const LokariSessionInfo* session, LokariConnectionStatus status)
{
    LOG_INFO("Tessan driver notify connection status");
    ILokariCoapListener* listener = g_listener.load();
    if (listener == nullptr || session == nullptr) {
        return 0;
    }
    DeviceInfo info;
    if (status == LOKARI_SESSION_CONNECTED) {
        // The record's texts are terminated inside their fields; never read past them.
        info.remoteIp.assign(session->peerAddr, strnlen(session->peerAddr, sizeof(session->peerAddr)));
        info.remoteId.assign(session->peerDeviceId, strnlen(session->peerDeviceId, sizeof(session->peerDeviceId)));
        info.remoteName.assign(session->peerDeviceName,
                               strnlen(session->peerDeviceName, sizeof(session->peerDeviceName)));
        // The identity is the one field a connect event must have; an empty address or name alone
        // does not stop it.
        if (info.remoteId.empty()) {
            LOG_WARN("invalid Connect notify");
            return 0;
        }
        info.DumpInfo(LOG_LEVEL_DEBUG);
        listener->OnLokariConnectStatus(info, LOKARI_CONNECTED);
    } else if (status == LOKARI_SESSION_DISCONNECTED) {
        // info is still empty here, so the listener learns that a session closed but not, from
        // this argument, whose it was.
        listener->OnLokariConnectStatus(info, LOKARI_DISCONNECTED);
    }
    return 0;
}

}  // namespace Nevra
