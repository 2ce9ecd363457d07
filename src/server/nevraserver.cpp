/*
 * Brings the library up as one unit and takes it down again. The constructor loads the settings
 * and then joins the singleton services through their registration calls, so the wiring is in
 * place before Start runs the sink, discovery and the decoder in turn. Font, download address and
 * first-run queries answer from mSetting as it was loaded, while the trust counter and the save
 * folder go to the INI parser at each call, under mIniMutex.
 */
#include "nevraserver.h"

#include <chrono>
#include <thread>

#include "authent/authentservice.h"
#include "bluetooth/bluetoothmgr.h"
#include "btkeyboard/btkeyboardserver.h"
#include "castsink/castsinkservice.h"
#include "castsink/nevmiravoplayer.h"
#include "connectmngr/heartbeatservice.h"
#include "connectmngr/pivoracontrolservice.h"
#include "discovery/codetext.h"
#include "discovery/discoveryservice.h"
#include "diroperator.h"
#include "errorcode.h"
#include "fileshare/filesharemanager.h"
#include "iniparser.h"
#include "tcpmngr/tcpserver.h"
#include "utils.h"
#include "videodecoder/videodecoder.h"
#include "wifiap/wifiapmanager.h"

#define LOG_TAG "PIVORA_SERVER"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;

namespace {
constexpr const char* SECTION = "Pivora";
constexpr const char* TRUST_SECTION = "TavlioServer";
constexpr const char* DEFAULT_NAME = "Pivora";
constexpr const char* DEFAULT_FONT = "Noto Sans CJK SC";

// Without a directory the result is empty, because appending the file name alone would point at
// the root of the file system.
std::string ConfPath()
{
    std::string dir = SingletonNew<DirOperator>::GetInstance().GetTavlioDir();
    return dir.empty() ? std::string() : dir + "/tavlio.conf";
}

// The reread loop and the final choice in LoadIdentity share this test, so a malformed identity is
// treated just like a missing one.
bool IsUsableId(const std::string& udid)
{
    return !udid.empty() && Utils::IsValidUDID(udid);
}
}  // namespace

NevraServer::NevraServer() : mSetting(std::make_shared<PivoraSetting>())
{
    LoadSetting();
    WireNeighbours();
}

// The facade goes first at exit: a library still running is stopped while the services its
// threads use still exist.
NevraServer::~NevraServer()
{
    (void)SingletonNew<DiscoveryService>::GetInstance().Stop();
}

// The services of the other subsystems reach each other through narrow interfaces; the real
// implementations are joined here, once, when the library comes up.
void NevraServer::WireNeighbours()
{
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
    HeartbeatService& heartbeat = SingletonNew<HeartbeatService>::GetInstance();
    SingletonNew<NevMiravoPlayer>::GetInstance().RegisterCastLinkControl(&discovery);
    heartbeat.RegCastStatus(&sink);
    heartbeat.RegDecoderControl(&SingletonNew<VideoDecoder>::GetInstance());
    heartbeat.RegDiscoveryControl(&discovery);
    SingletonNew<PivoraControlService>::GetInstance().RegErrorReporter(&discovery);
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&discovery);
    // Unlike the services above, this one comes as a pointer that may be null, in which case the
    // pairing registration is skipped.
    AuthentService* pairing = Singleton<AuthentService>::GetInstance();
    if (pairing != nullptr) {
        discovery.RegPairingService(pairing);
    }
    // Both pairings (discovery session and control channel) keep their trust in the same files.
    AuthentServiceImpl::VkeyStorageRegisterFileCallbacks();
    BlueToothManager& bluetooth = SingletonNew<BlueToothManager>::GetInstance();
    RegLinkManagers(&SingletonNew<WifiAPManager>::GetInstance(), &bluetooth);
    BTKeyboardServer& keyboard = SingletonNew<BTKeyboardServer>::GetInstance();
    keyboard.RegBluetoothAddress(&bluetooth);
    discovery.RegKeyboardService(&keyboard);
    // Hands over a plain pointer to this facade, so the transfer manager must not ask for a folder
    // once the facade is gone.
    SingletonNew<FileShareManager>::GetInstance().RegSaveFolder(this);
}

// The hotspot goes to three users, discovery, the heartbeat and pairing, while Bluetooth goes to
// discovery alone; the keyboard gets its Bluetooth manager in WireNeighbours.
void NevraServer::RegLinkManagers(IHotspotManager* hotspot, IBluetoothManager* bluetooth)
{
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    discovery.RegHotspotManager(hotspot);
    discovery.RegBluetoothManager(bluetooth);
    SingletonNew<HeartbeatService>::GetInstance().RegHotspotStatus(hotspot);
    AuthentService* pairing = Singleton<AuthentService>::GetInstance();
    if (pairing != nullptr) {
        pairing->RegHotspotStatus(hotspot);
    }
}

// Holds mIniMutex for the whole load, including the pauses in LoadIdentity. The mutex is not
// recursive, so nothing called from here may lock it again, which rules out GetFileStorePath and
// AddTrustNum.
void NevraServer::LoadSetting()
{
    std::lock_guard<std::mutex> lock(mIniMutex);
    Config::IniParser& ini = Config::IniParser::GetInstance();
    const std::string conf = ConfPath();
    (void)ini.LoadIniFile(conf);

    mSetting->devicename = ini.GetKeyValueString(conf, SECTION, "devicename");
    // An empty value counts as missing: the default is used and also written back for the next
    // load.
    if (mSetting->devicename.empty()) {
        mSetting->devicename = DEFAULT_NAME;
        ini.SetKeyValue(conf, SECTION, "devicename", mSetting->devicename);
    }
    mSetting->udid = LoadIdentity(conf);
    mSetting->firstFlag = ini.GetKeyValueString(conf, SECTION, "firstFlag");
    // Only the file is changed. mSetting keeps the value as read, so IsFirstRuning stays true for
    // the rest of this process; a missing key reads as empty and therefore counts as a first run.
    if (mSetting->firstFlag != "false") {
        ini.SetKeyValue(conf, SECTION, "firstFlag", std::string("false"));
    }
    mSetting->showFont = ini.GetKeyValueString(conf, SECTION, "showFont");
    if (mSetting->showFont.empty()) {
        mSetting->showFont = DEFAULT_FONT;
        ini.SetKeyValue(conf, SECTION, "showFont", mSetting->showFont);
    }
    const std::string& installConf = SingletonNew<DirOperator>::GetInstance().mDefaultConfFile;
    (void)ini.LoadIniFile(installConf);
    // Taken from the install file, so a downloadUrl in the per-user file has no effect.
    mSetting->downloadUrl = ini.GetKeyValueString(installConf, SECTION, "downloadUrl");
    mSetting->fileStorePath = ini.GetKeyValueString(conf, SECTION, "fileStorePath");
}

// The identity names this PC in every phone's trust store: it is replaced only when the file
// really holds none, never because one read caught the file while another program rewrote it.
std::string NevraServer::LoadIdentity(const std::string& conf)
{
    Config::IniParser& ini = Config::IniParser::GetInstance();
    std::string udid = ini.GetKeyValueString(conf, SECTION, "udid");
    // One read is already done, so the defaults allow six in all, with five pauses of 40 ms, about
    // 200 ms at worst. A usable value ends the loop without another pause.
    for (int i = 0; i < sIdentityRereads.load() && !IsUsableId(udid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sIdentityRereadMs.load()));
        udid = ini.GetKeyValueString(conf, SECTION, "udid");
    }
    if (IsUsableId(udid)) {
        return udid;
    }
    // A UUID's text has 36 characters, 4 of them dashes; two without dashes give 2 x 32 = 64
    // digits.
    udid = Utils::DeleteSubStr(Utils::GenerateUUID() + Utils::GenerateUUID(), "-");
    ini.SetKeyValue(conf, SECTION, "udid", udid);
    return udid;
}

int NevraServer::Start()
{
    LOG_INFO("Welcome Pivora %s", IsFirstRuning() ? "Running At First Time" : "Again");
    int ret = SingletonNew<NevraSinkService>::GetInstance().Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start PivoraSink service, error code: %s", CodeText(ret).c_str());
        // Stop goes over every service, also those Start has not reached yet, so their Stop must
        // bear a call without a start before it. The caller still gets the code of the failed
        // start, not the result of Stop.
        Stop();
        return ret;
    }
    ret = SingletonNew<DiscoveryService>::GetInstance().Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start discovery service, error code: %s", CodeText(ret).c_str());
        Stop();
        return ret;
    }
    ret = SingletonNew<VideoDecoder>::GetInstance().Start();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("Failed to start vidiodecoder service, error code: %s", CodeText(ret).c_str());
        Stop();
        return ret;
    }
    return ACTION_SUCCESS;
}

int NevraServer::Stop()
{
    LOG_INFO("Stop Pivora server");
    // A transfer first: it holds a firewall port and threads that report to the windows, and a
    // file it was receiving must not stay.
    SingletonNew<FileShareManager>::GetInstance().Stop();
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    (void)discovery.Stop();
    (void)SingletonNew<NevraSinkService>::GetInstance().Stop();
    (void)SingletonNew<VideoDecoder>::GetInstance().Stop();
    // The keyboard service is fetched from discovery, where WireNeighbours registered it, and is
    // null if none is there.
    IService* keyboard = discovery.GetKeyboardService();
    if (keyboard != nullptr) {
        (void)keyboard->Stop();
    }
    // The results of the single stops are discarded, so this method reports success whatever they
    // return.
    return ACTION_SUCCESS;
}

bool NevraServer::IsFirstRuning()
{
    LOG_INFO("IsFirstRuning:%s\n", mSetting->firstFlag.c_str());
    return mSetting->firstFlag != "false";
}

void NevraServer::AddTrustNum()
{
    std::lock_guard<std::mutex> lock(mIniMutex);
    const std::string conf = ConfPath();
    // Reading, adding and writing under one lock keeps two callers from storing the same count. A
    // negative value restarts the count: -3 is taken as 0 and stored as 1, while 4 becomes 5.
    int n = Config::IniParser::GetInstance().GetKeyValueInt(conf, TRUST_SECTION, "trustNum");
    if (n < 0) {
        n = 0;
    }
    mSetting->trustNum = n + 1;
    Config::IniParser::GetInstance().SetKeyValue(conf, TRUST_SECTION, "trustNum", mSetting->trustNum);
    LOG_INFO("trust devices num increase, current trustNum:%d", mSetting->trustNum);
}

std::string NevraServer::GetFontName()
{
    return mSetting->showFont;
}

std::string NevraServer::GetDownloadUrl()
{
    return mSetting->downloadUrl;
}

// Asks the parser each time instead of using mSetting->fileStorePath, which stays as loaded. The
// fallback is returned but not written back, so an unset folder keeps following the desktop path.
std::string NevraServer::GetFileStorePath()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mIniMutex);
        path = Config::IniParser::GetInstance().GetKeyValueString(ConfPath(), SECTION, "fileStorePath");
    }
    if (path.empty()) {
        path = GetDefaultStorePath();
        LOG_DEBUG("save path is null, use default path: %s", path.c_str());
    }
    return path;
}

std::string NevraServer::GetDefaultStorePath()
{
    return SingletonNew<DirOperator>::GetInstance().GetDesktopPath();
}

}  // namespace Nevra
