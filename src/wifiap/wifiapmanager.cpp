/*
 * Brings a Wi-Fi hotspot up and down and tells pollers whether a station is on it. A build fills
 * mWifiInfo with the caller's addresses and a fresh SSID, passphrase and PSK, then copies it to
 * mHelper, which runs the system steps on its own copy. The caller gets the record back only once
 * the firewall rule is in. The up flag and the cached station answer, both under mStationMutex,
 * tie building and teardown to the polling.
 */
#include "wifiap/wifiapmanager.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "discovery/codetext.h"
#include "errorcode.h"
#include "randomcode.h"
#include "utils.h"

#define LOG_TAG "PIVORA_WIFIAP"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::WifiManagerStatus;

namespace {
constexpr int SSID_LENGTH = 16;
constexpr int PASSPHRASE_LENGTH = 8;
constexpr int PSK_ITERATIONS = 4096;
constexpr int PSK_LENGTH = 32;
// One station query a second serves every poller: each of them asks once a second at most.
constexpr std::chrono::milliseconds STATION_ANSWER_AGE(1000);
}  // namespace

// Wipes only this record: taking the hotspot down is left to Stop, and mHelper wipes its own copy
// when it is destroyed.
WifiAPManager::~WifiAPManager()
{
    ClearWifiInfo();
}

int WifiAPManager::Start(const std::string& name, WirelessDevInfo& info)
{
    // A rebuild replaces the hotspot: the stations of the old one are no answer for the new.
    SetHotspotUp(false);
    int ret = Init(name, info);
    if (ret != ACTION_SUCCESS) {
        ClearWifiInfo();
        return ret;
    }
    if (!mHelper.IsWirelessLanEnabled()) {
        return IS_WIFI_CLOSED;
    }
    ret = mHelper.WifiInfoInit();
    if (ret != ACTION_SUCCESS) {
        ClearWifiInfo();
        return ret;
    }
    ret = mHelper.CheckWifiCompatibility();
    if (ret != ACTION_SUCCESS) {
        // Other drivers may work too: only tell the user.
        OnInfo(ret);
    }
    ret = mHelper.CreateAp();
    if (ret != ACTION_SUCCESS) {
        // CreateAp can fail with the virtual interface already made, so the full teardown runs,
        // not just the wipe.
        Stop();
        return CREATE_AP_FAILED;
    }
    SetHotspotUp(true);
    ret = mHelper.IptablesAdd();
    if (ret != ACTION_SUCCESS) {
        // A hotspot that the start reports as failed is not left on the air with its key.
        Stop();
        return ret;
    }
    info = mWifiInfo;
    LOG_INFO("Wifi ap init successfully");
    return ACTION_SUCCESS;
}

// No Stop comes first: CreateAp keeps an existing virtual interface and reloads the recorded
// hostapd if it is the only one running.
int WifiAPManager::ResetAp(const std::string& name, WirelessDevInfo& info)
{
    return Start(name, info);
}

int WifiAPManager::Init(const std::string& name, const WirelessDevInfo& info)
{
    mWifiInfo.mIp = info.mIp;
    mWifiInfo.mPort = info.mPort;
    mWifiInfo.mControlPort = info.mControlPort;
    mWifiInfo.mPinCode = info.mPinCode;
    mWifiInfo.mDeviceName = name;
    mWifiInfo.mSsid = RandomCode::GetSsidRandNum(SSID_LENGTH);
    // A failed draw leaves only the wiping pattern in the buffer: never a passphrase to use.
    bool drawn = RandomCode::GetPasswdRandNum(reinterpret_cast<unsigned char*>(mWifiInfo.mPassphrase),
                                              PASSPHRASE_LENGTH) == 0;
    mWifiInfo.mPassphrase[PASSPHRASE_LENGTH] = '\0';
    if (!drawn || mWifiInfo.mIp.empty() || mWifiInfo.mDeviceName.empty() || mWifiInfo.mSsid.empty()) {
        LOG_ERROR("wifi info is empty, error code : %s", CodeText(WIFIINFO_INIT_FAILED).c_str());
        return WIFIINFO_INIT_FAILED;
    }
    // Needs the SSID and passphrase drawn above, and must precede SetWifiInfo, because hostapd is
    // given the PSK from the helper's copy.
    int ret = ChangePassphraseToPsk();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    mHelper.SetWifiInfo(mWifiInfo);
    return ACTION_SUCCESS;
}

int WifiAPManager::ChangePassphraseToPsk()
{
    unsigned char key[PSK_LENGTH + 1] = {0};
    size_t passLength = ::strnlen(mWifiInfo.mPassphrase, sizeof(mWifiInfo.mPassphrase));
    // The IEEE 802.11 passphrase-to-PSK mapping: PBKDF2-HMAC-SHA1 over the SSID, 4096 rounds.
    if (passLength != PASSPHRASE_LENGTH ||
        PKCS5_PBKDF2_HMAC_SHA1(mWifiInfo.mPassphrase, static_cast<int>(passLength),
                               reinterpret_cast<const unsigned char*>(mWifiInfo.mSsid.data()),
                               static_cast<int>(mWifiInfo.mSsid.size()), PSK_ITERATIONS, PSK_LENGTH,
                               key) != 1) {
        RandomCode::ClearSenData(key, sizeof(key));
        LOG_ERROR("failed to change passphrase to psk");
        return CREATE_PSK_FAILED;
    }
    for (int i = 0; i < PSK_LENGTH; ++i) {
        // Each byte becomes two digits plus a terminator that the next round overwrites: 0x0a at i
        // = 3 puts "0a" at offsets 6 and 7. The last round ends at offset 64, so mPsk needs 65
        // bytes.
        if (std::snprintf(mWifiInfo.mPsk + 2 * i, 3, "%02x", key[i]) != 2) {
            RandomCode::ClearSenData(key, sizeof(key));
            LOG_ERROR("change char to hex16 error, error code : %s", CodeText(CREATE_PSK_FAILED).c_str());
            return CREATE_PSK_FAILED;
        }
    }
    mWifiInfo.mPsk[2 * PSK_LENGTH] = '\0';
    RandomCode::ClearSenData(key, sizeof(key));
    LOG_INFO("change passphrase to psk ok");
    return ACTION_SUCCESS;
}

int WifiAPManager::Stop()
{
    // Comes first so that waiting pollers return false; taking the lock also lets a running
    // station query finish before the interface goes.
    SetHotspotUp(false);
    (void)mHelper.IptablesDelete();
    (void)mHelper.StopAp();
    (void)mHelper.DeleteVirtInterface();
    // The working copy's secrets go with the hotspot.
    mHelper.WipeSecrets();
    ClearWifiInfo();
    return ACTION_SUCCESS;
}

// Leaves mVirIfname alone, since Init does not set it again and the next build needs it.
void WifiAPManager::ClearWifiInfo()
{
    LOG_DEBUG("WifiAPManager server end");
    mWifiInfo.mIfname.clear();
    mWifiInfo.mSsid.clear();
    mWifiInfo.mIp.clear();
    mWifiInfo.mIfmac.clear();
    mWifiInfo.mDeviceName.clear();
    mWifiInfo.mChannel.clear();
    mWifiInfo.mPort = 0;
    RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(mWifiInfo.mPassphrase),
                             static_cast<int>(sizeof(mWifiInfo.mPassphrase)));
    RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(mWifiInfo.mPsk),
                             static_cast<int>(sizeof(mWifiInfo.mPsk)));
}

// The order matters: the interface search skips the virtual name just copied in, the MAC lookup
// needs the interface found, and Unmanaged derives the virtual MAC by adding 2 to the first octet,
// such as 3c to 3e.
int WifiAPManager::UdevInit()
{
    mHelper.SetWifiInfo(mWifiInfo);
    int ret = mHelper.GetIwInterface();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("failed to get iw interface");
        return ret;
    }
    ret = mHelper.GetIfmacByIfname();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    return mHelper.Unmanaged();
}

bool WifiAPManager::IsWifiConnected() const
{
    // Taken before the lock, so a query another poller starts while this call waits counts as
    // fresh enough.
    const auto called = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mStationMutex);
    auto now = std::chrono::steady_clock::now();
    while (mHotspotUp && mStationKnown && now - mStationAsked < STATION_ANSWER_AGE) {
        // A watch that acts on "none" (it drops the phone's sessions) must not get an answer
        // from before the phone joined.
        if (mStationAnswer || mStationAsked >= called) {
            return mStationAnswer;
        }
        // Releases the lock while waiting. With "none" asked at 0.0 s and a call at 0.3 s, it
        // sleeps until 1.0 s; the first poller to wake asks again and the others take that answer.
        mStationCond.wait_until(lock, mStationAsked + STATION_ANSWER_AGE);
        now = std::chrono::steady_clock::now();
    }
    if (!mHotspotUp) {
        return false;
    }
    mStationAnswer = mHelper.ListClients() == ACTION_SUCCESS;
    // Dated from before the query, so an answer never passes for newer than its question. A failed
    // query also counts as "none".
    mStationAsked = now;
    mStationKnown = true;
    return mStationAnswer;
}

void WifiAPManager::SetHotspotUp(bool up)
{
    {
        std::lock_guard<std::mutex> lock(mStationMutex);
        mHotspotUp = up;
        // Forces a new query after any change of state, even within the second.
        mStationKnown = false;
    }
    mStationCond.notify_all();
}

void WifiAPManager::RegNotifyInfoCb(const std::function<void(int)>& callback)
{
    mInfoCb = callback;
}

void WifiAPManager::OnInfo(int code) const
{
    // Calling an empty std::function would throw. The helper also reports D-Bus timeouts through
    // here.
    if (mInfoCb) {
        mInfoCb(code);
    }
}

}  // namespace Nevra
