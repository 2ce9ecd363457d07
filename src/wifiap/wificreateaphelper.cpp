#include "wifiap/wificreateaphelper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diroperator.h"
#include "discovery/codetext.h"
#include "errorcode.h"
#include "iniparser.h"
#include "randomcode.h"
#include "singleton.h"
#include "utils.h"
#include "wifiap/wifiapmanager.h"

#define LOG_TAG "PIVORA_WIFIAP"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::WifiManagerStatus;

namespace {
// The daemon's whitelist admits only these channel numbers; 49xx MHz (184 and up) and the
// first 6 GHz channels (1 to 9) would pass the frequency pattern but fail the start.
constexpr int CHANNEL_MIN = 36;
constexpr int CHANNEL_MAX = 177;
// A station dump gives about a kilobyte a station, each block beginning with its station line:
// the first block decides, and a tool that goes on and on is not read to its end.
constexpr size_t STATION_DUMP_LIMIT = 64 * 1024;
const char* const STATION_KEYWORD = "Station";

const char* const LIST_INTERFACES = "iw dev | grep Interface | awk '{print $2}'";
const char* const PGREP_HOSTAPD = "pgrep hostapd";
// The hostapd that the network script started is the one its pid file names, and only while
// that process is hostapd.
const char* const PGREP_RECORDED_HOSTAPD = "pgrep -F /run/tavlio/hostapd.pid -x hostapd 2>/dev/null";
const char* const INI_SECTION = "Pivora";
const char* const INI_KEY_HOSTAPD = "Hostapd";

void LogEmptyTag(int level, int line, const char* format, const std::string& arg = std::string())
{
    Logger* logger = Singleton<Logger>::GetInstance();
    if (logger != nullptr) {
        logger->WriteLog(level, NEVRA_LOG_SOURCE, line, "", format, arg.c_str());
    }
}

// Overwrites a text that carried a secret before it is released.
void WipeText(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

std::string IniPath()
{
    std::string dir = SingletonNew<DirOperator>::GetInstance().GetTavlioDir();
    return dir.empty() ? std::string() : dir + "/tavlio.conf";
}

std::vector<std::string> Lines(const std::string& text)
{
    return Utils::Split(text, "\n");
}

// Runs a tool found on PATH with these words, without a shell, and returns what it wrote to its
// standard output, at most limit bytes; "" when it cannot be started. Its error output goes
// where ours goes, and its exit status is not looked at. A tool that has more to say than the
// limit loses its reader and ends on the broken pipe; it is always reaped.
std::string ReadToolOutput(const std::vector<std::string>& words, size_t limit)
{
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Signals we block or ignore (a broken pipe, for one) are the tool's defaults again.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int ret = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    if (ret != 0) {
        ::close(pipeFds[0]);
        return "";
    }
    std::string output;
    char buffer[4096];
    while (output.size() < limit) {
        ssize_t n = ::read(pipeFds[0], buffer, std::min(sizeof(buffer), limit - output.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return output;
}
}  // namespace

WifiCreateAPHelper::WifiCreateAPHelper() : mDriverList{"rtl8821cu", "rtl88x2ce"} {}

WifiCreateAPHelper::~WifiCreateAPHelper()
{
    WipeSecrets();
}

std::string WifiCreateAPHelper::ExecutePopen(const std::string& command) const
{
    return Utils::ExecutePopenAndReturn(command);
}

int WifiCreateAPHelper::ExecutePopenByDbus(const std::string& command, std::string& reply) const
{
    std::string errorMessage;
    int ret = Utils::ExecutePopenAndReturnByDbus(command, reply, errorMessage);
    if (errorMessage == "Connection timed out") {
        LOG_ERROR("Connection timed out!!!");
        SingletonNew<WifiAPManager>::GetInstance().OnInfo(WIFI_NOT_RESPONSE);
    }
    return ret;
}

int WifiCreateAPHelper::EnvCheck() const
{
    if (ExecutePopen("which iw").empty()) {
        LogEmptyTag(LOG_LEVEL_ERROR, __LINE__, "no iw component, error code : %s",
                    CodeText(WIFI_ENV_CHECK_FAILED));
        return WIFI_ENV_CHECK_FAILED;
    }
    if (ExecutePopen("which hostapd").empty()) {
        LogEmptyTag(LOG_LEVEL_ERROR, __LINE__, "no hostapd component, error code : %s",
                    CodeText(WIFI_ENV_CHECK_FAILED));
        return WIFI_ENV_CHECK_FAILED;
    }
    LogEmptyTag(LOG_LEVEL_INFO, __LINE__, "iw hostapd is installed");
    return ACTION_SUCCESS;
}

bool WifiCreateAPHelper::IsWirelessLanEnabled() const
{
    std::string indexes = ExecutePopen("rfkill list | grep Wireless | awk '{print $1}' | tr -d ':'");
    if (indexes.empty()) {
        // With no rfkill entry nothing blocks the card; the interface search decides later.
        LOG_ERROR("no wifi device");
        return true;
    }
    for (const std::string& index : Lines(indexes)) {
        if (!Utils::IsNumberOnly(index)) {
            continue;
        }
        if (ExecutePopen("rfkill list " + index + " | grep 'Soft blocked' | grep no").empty()) {
            LOG_ERROR("wifi %s is blocked", index.c_str());
            return false;
        }
    }
    LOG_INFO("wifi is enabled");
    return true;
}

int WifiCreateAPHelper::WifiInfoInit()
{
    int ret = EnvCheck();
    if (ret != ACTION_SUCCESS) {
        LogEmptyTag(LOG_LEVEL_ERROR, __LINE__, "wifi environment error");
        return ret;
    }
    ret = GetIwInterface();
    if (ret != ACTION_SUCCESS) {
        LOG_ERROR("failed to get iw interface");
        return ret;
    }
    LOG_DEBUG("get iw interface ok, mIfname = %s.", mWifiInfo.mIfname.c_str());
    ret = GetIfmacByIfname();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    LOG_DEBUG("get iw mac ok, mIfmac = %s.", mWifiInfo.mIfmac.c_str());
    ret = Get5gChannelNum();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    LOG_DEBUG("get 5g channel ok, mChannel = %s.", mWifiInfo.mChannel.c_str());
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::GetIwInterface()
{
    std::string names = ExecutePopen(LIST_INTERFACES);
    if (names.empty()) {
        LOG_ERROR("failed to get wifi interface, error code : %s", CodeText(GET_IW_INTERFACE_NULL).c_str());
        return GET_IW_INTERFACE_NULL;
    }
    for (const std::string& name : Lines(names)) {
        // The hotspot's own virtual interface never serves as the card.
        if (name == mWifiInfo.mVirIfname) {
            continue;
        }
        mWifiInfo.mIfname = name;
        if (IsSupportAp() && IsSupport5G()) {
            return ACTION_SUCCESS;
        }
        mWifiInfo.mIfname.clear();
    }
    mWifiInfo.mIfname.clear();
    return GET_IW_INTERFACE_FAILED;
}

std::string WifiCreateAPHelper::GetPhyNumber() const
{
    std::string phy = ExecutePopen("iw " + mWifiInfo.mIfname + " info | grep wiphy | awk '{print $2}'");
    return Utils::IsNumberOnly(phy) ? phy : std::string();
}

bool WifiCreateAPHelper::IsSupportAp() const
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname)) {
        LOG_ERROR("it isn't support ap, ifname is invalid.");
        return false;
    }
    std::string phy = GetPhyNumber();
    if (phy.empty()) {
        LOG_ERROR("failed to get wifi phy number");
        return false;
    }
    if (ExecutePopen("iw phy" + phy + " info | grep '\\* AP$'").empty()) {
        LOG_ERROR("failed to get ap info");
        return false;
    }
    LOG_INFO("%s is support ap", mWifiInfo.mIfname.c_str());
    return true;
}

bool WifiCreateAPHelper::Lists5GFrequency(const std::string& probeOutput)
{
    for (const std::string& line : Lines(probeOutput)) {
        // Newer iw prints "5180.0", older "5180": only the whole MHz part decides.
        std::string whole = line.substr(0, line.find('.'));
        if (whole.size() != line.size() && !Utils::IsNumberOnly(line.substr(whole.size() + 1))) {
            continue;
        }
        if (whole.size() == 4 && Utils::IsNumberOnly(whole) &&
            (whole[0] == '5' || (whole[0] == '4' && whole[1] == '9'))) {
            return true;
        }
    }
    return false;
}

bool WifiCreateAPHelper::IsSupport5G() const
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname)) {
        LOG_ERROR("it isn't support 5g, ifname is invalid.");
        return false;
    }
    std::string phy = GetPhyNumber();
    if (phy.empty()) {
        LOG_ERROR("failed to get wifi phy number");
        return false;
    }
    std::string freqs = ExecutePopen("iw phy" + phy + " info | grep MHz | awk '{print $2}'");
    if (freqs.empty()) {
        LOG_ERROR("failed to get wifi freq");
        return false;
    }
    if (!Lists5GFrequency(freqs)) {
        return false;
    }
    LOG_INFO("%s is support 5G", mWifiInfo.mIfname.c_str());
    return true;
}

int WifiCreateAPHelper::GetIfmacByIfname()
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname)) {
        LOG_ERROR("ifname is invalid, error code : %s", CodeText(GET_IF_MAC_FAILED).c_str());
        return GET_IF_MAC_FAILED;
    }
    std::string mac = ExecutePopen("iw dev " + mWifiInfo.mIfname + " info | grep addr | awk '{print $2}'");
    if (mac.empty()) {
        LOG_ERROR("failed to get wifi mac addr, error code : %s", CodeText(GET_IF_MAC_FAILED).c_str());
        return GET_IF_MAC_FAILED;
    }
    mWifiInfo.mIfmac = mac;
    return ACTION_SUCCESS;
}

std::vector<std::string> WifiCreateAPHelper::UsableChannels(const std::string& probeOutput)
{
    std::vector<std::string> channels;
    for (const std::string& word : Lines(probeOutput)) {
        if (!Utils::IsNumberOnly(word) || word.size() > 3) {
            continue;
        }
        int channel = std::stoi(word);
        if (channel >= CHANNEL_MIN && channel <= CHANNEL_MAX) {
            channels.push_back(std::to_string(channel));
        }
    }
    return channels;
}

int WifiCreateAPHelper::Get5gChannelNum()
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname)) {
        LOG_ERROR("ifname is invalid, error code : %s", CodeText(GET_5G_CHANNEL_FAILED).c_str());
        return GET_5G_CHANNEL_FAILED;
    }
    std::string phy = GetPhyNumber();
    if (phy.empty()) {
        LOG_ERROR("failed to get wifi phy number, error code : %s", CodeText(GET_5G_CHANNEL_FAILED).c_str());
        return GET_5G_CHANNEL_FAILED;
    }
    // Keeps 49xx and 5xxx MHz lines in both iw forms ("5180 MHz", "5180.0 MHz") that carry a
    // transmit power (a disabled channel has none) and no "no IR" mark, and prints the channel.
    std::string output = ExecutePopen(
        "iw phy" + phy +
        " info | grep \"\\(49[0-9][0-9]\\|5[0-9]\\{3\\}\\)\\(\\.[0-9]*\\)\\? MHz\" | grep dBm | grep -v IR"
        " | awk '{print $4}' | tr -d '\\[\\]'");
    std::vector<std::string> channels = UsableChannels(output);
    if (channels.empty()) {
        LOG_ERROR("failed to get wifi channel, error code : %s", CodeText(GET_5G_CHANNEL_FAILED).c_str());
        return GET_5G_CHANNEL_FAILED;
    }
    mWifiInfo.mChannel = PickChannel(channels, RandomCode::GetDevRandNum());
    return ACTION_SUCCESS;
}

std::string WifiCreateAPHelper::PickChannel(const std::vector<std::string>& channels, unsigned int r)
{
    return channels.empty() ? std::string() : channels[r % channels.size()];
}

int WifiCreateAPHelper::CheckWifiCompatibility()
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname)) {
        LOG_ERROR("ifname is invalid, error code : %s", CodeText(CHECK_COMPATIBILITY_FAILED).c_str());
        return CHECK_COMPATIBILITY_FAILED;
    }
    std::string driver = ExecutePopen("ethtool -i " + mWifiInfo.mIfname + " | grep driver | awk '{print $2}'");
    if (std::find(mDriverList.begin(), mDriverList.end(), driver) != mDriverList.end()) {
        LOG_INFO("check wifi compatibility ok");
        return ACTION_SUCCESS;
    }
    LOG_ERROR("ifname driver is %s, error code : %s", driver.c_str(),
              CodeText(CHECK_COMPATIBILITY_FAILED).c_str());
    return CHECK_COMPATIBILITY_FAILED;
}

int WifiCreateAPHelper::ListClients() const
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mVirIfname)) {
        LOG_ERROR("virIfname is invalid, error code : %s", CodeText(GET_AP_CLIENTS_FAILED).c_str());
        return GET_AP_CLIENTS_FAILED;
    }
    // Asked once a second by the pollers: iw itself, without a shell and a filter around it. A
    // failing or missing iw prints no station.
    std::string dump = ReadToolOutput({"iw", "dev", mWifiInfo.mVirIfname, "station", "dump"}, STATION_DUMP_LIMIT);
    if (dump.size() >= STATION_DUMP_LIMIT) {
        // Cut off: the last line may be a part of one.
        size_t end = dump.rfind('\n');
        dump.erase(end == std::string::npos ? 0 : end + 1);
    }
    return ListsStation(dump) ? ACTION_SUCCESS : GET_AP_CLIENTS_FAILED;
}

bool WifiCreateAPHelper::ListsStation(const std::string& stationDump)
{
    // Each station's block begins "Station <address> (on <interface>)": a line whose first field
    // ends in "Station" and that has a second field.
    for (const std::string& line : Lines(stationDump)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        size_t firstEnd = line.find_first_of(" \t", first);
        if (firstEnd == std::string::npos) {
            continue;
        }
        const size_t keywordLength = std::strlen(STATION_KEYWORD);
        if (firstEnd - first >= keywordLength &&
            line.compare(firstEnd - keywordLength, keywordLength, STATION_KEYWORD) == 0 &&
            line.find_first_not_of(" \t", firstEnd) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool WifiCreateAPHelper::SendVerb(const std::string& arguments) const
{
    std::string command = SingletonNew<DirOperator>::GetInstance().mNetworkScript + " " + arguments;
    std::string reply;
    int ret = ExecutePopenByDbus(command, reply);
    WipeText(command);
    return ret >= 0 && reply.empty();
}

int WifiCreateAPHelper::Unmanaged()
{
    const std::string& ifmac = mWifiInfo.mIfmac;
    if (ifmac.empty()) {
        LOG_ERROR("ifmac is null, error code : %s", CodeText(WRITE_UDEV_RULES_FAILED).c_str());
        return WRITE_UDEV_RULES_FAILED;
    }
    unsigned long first = std::strtoul(ifmac.substr(0, 2).c_str(), nullptr, 16);
    char prefix[8] = {0};
    std::snprintf(prefix, sizeof(prefix), "%02lx", first + 2);
    mWifiInfo.mVirIfmac = std::string(prefix) + (ifmac.size() > 2 ? ifmac.substr(2) : std::string());
    // A first octet of fe or ff gives three digits and fails here.
    if (!Utils::IsMacValid(mWifiInfo.mVirIfmac)) {
        LOG_ERROR("ifmac is invalid, error code : %s", CodeText(WRITE_UDEV_RULES_FAILED).c_str());
        return WRITE_UDEV_RULES_FAILED;
    }
    if (!SendVerb("--unmanaged " + mWifiInfo.mVirIfmac)) {
        LOG_ERROR("failed to write udev rules, error code : %s", CodeText(WRITE_UDEV_RULES_FAILED).c_str());
        return WRITE_UDEV_RULES_FAILED;
    }
    LOG_DEBUG("set ap unmanaged ok, virt mac is %s%s", "", mWifiInfo.mVirIfmac.c_str());
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::CreateVirtInterface() const
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mIfname) || !Utils::IsStringAndNumberOnly(mWifiInfo.mVirIfname)) {
        LOG_ERROR("ifname or VirIfname is invalid, error code : %s", CodeText(CREATE_VIRT_INTERFACE_FAILED).c_str());
        return CREATE_VIRT_INTERFACE_FAILED;
    }
    if (!ExecutePopen("iw dev | grep  " + mWifiInfo.mVirIfname).empty()) {
        LOG_INFO("ap virtual interface has been created already");
        return ACTION_SUCCESS;
    }
    if (!SendVerb("--virt " + mWifiInfo.mIfname + " " + mWifiInfo.mVirIfname)) {
        LOG_ERROR("failed to create virtual interface, error code : %s", CodeText(CREATE_VIRT_INTERFACE_FAILED).c_str());
        return CREATE_VIRT_INTERFACE_FAILED;
    }
    LOG_INFO("create virt interface ok");
    return ACTION_SUCCESS;
}

bool WifiCreateAPHelper::IsIpInRange(const std::string& address) const
{
    std::vector<std::string> parts = Utils::Split(address, ".");
    if (parts.size() != 4 || parts[0] != "192" || parts[1] != "168" || parts[3] != "1") {
        return false;
    }
    return Utils::IsNumberOnly(parts[2]) && parts[2].size() <= 3 && std::stoi(parts[2]) < 256;
}

bool WifiCreateAPHelper::HasAddress(const std::string& ifconfigOutput, const std::string& address)
{
    // Both ifconfig forms: "inet 192.168.1.1  netmask ..." and "inet addr:192.168.1.1  Bcast:...".
    // The whole address must match: 192.168.1.1 is not 192.168.1.10.
    std::vector<std::string> words;
    for (const std::string& word : Utils::Split(ifconfigOutput, " ")) {
        for (const std::string& piece : Utils::Split(word, "\n")) {
            if (!piece.empty()) {
                words.push_back(piece);
            }
        }
    }
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "inet") {
            continue;
        }
        std::string value = words[i + 1];
        if (value.rfind("addr:", 0) == 0) {
            value = value.substr(5);
        }
        if (value == address) {
            return true;
        }
    }
    return false;
}

int WifiCreateAPHelper::SetIP2VirtInterface() const
{
    if (!Utils::IsStringAndNumberOnly(mWifiInfo.mVirIfname) || !Utils::IsIpValid(mWifiInfo.mIp) ||
        !IsIpInRange(mWifiInfo.mIp)) {
        LOG_ERROR("VirIfname or ip is error, error code : %s", CodeText(SET_IP_FAILED).c_str());
        return SET_IP_FAILED;
    }
    if (HasAddress(ExecutePopen("ifconfig " + mWifiInfo.mVirIfname), mWifiInfo.mIp)) {
        LOG_INFO("ip has been set already");
        return ACTION_SUCCESS;
    }
    if (!SendVerb("--setIP " + mWifiInfo.mVirIfname + " " + mWifiInfo.mIp)) {
        LOG_ERROR("failed to set ip addr, error code : %s", CodeText(SET_IP_FAILED).c_str());
        return SET_IP_FAILED;
    }
    LOG_INFO("Set IP ok");
    return ACTION_SUCCESS;
}

std::string WifiCreateAPHelper::StoredHostapdPid() const
{
    std::string path = IniPath();
    if (path.empty()) {
        return "";
    }
    return Config::IniParser::GetInstance().GetKeyValueString(path, INI_SECTION, INI_KEY_HOSTAPD);
}

void WifiCreateAPHelper::StoreHostapdPid() const
{
    std::string path = IniPath();
    if (!path.empty()) {
        Config::IniParser::GetInstance().SetKeyValue(path, INI_SECTION, INI_KEY_HOSTAPD, mHostapdPid);
    }
}

bool WifiCreateAPHelper::HostapdArgsValid() const
{
    return Utils::IsNumberOnly(mWifiInfo.mChannel) && Utils::IsStringAndNumberOnly(mWifiInfo.mSsid) &&
           Utils::IsStringAndNumberOnly(mWifiInfo.mPsk) && Utils::IsNumberOnly(mWifiInfo.mHostapdOption);
}

std::string WifiCreateAPHelper::HostapdArgs() const
{
    return mWifiInfo.mChannel + " " + mWifiInfo.mSsid + " " + mWifiInfo.mPsk + " " + mWifiInfo.mHostapdOption;
}

int WifiCreateAPHelper::CheckAndStopLastHostapd()
{
    std::string running = ExecutePopen(PGREP_HOSTAPD);
    if (running.empty()) {
        LOG_INFO("hostapd was not running, ready to start.");
        return ACTION_SUCCESS;
    }
    std::string stored = StoredHostapdPid();
    // Only a single running hostapd that is the one recorded is ours to reconfigure; anything
    // else (a hostapd of the system, or several) is left alone and a new one is started.
    if (!Utils::IsNumberOnly(stored) || stored != running) {
        LOG_INFO("new pid, hostapd ready to start.");
        return ACTION_SUCCESS;
    }
    mWifiInfo.mHostapdOption = "0";
    if (!HostapdArgsValid()) {
        LOG_ERROR("input para error, error code : %s", CodeText(CREATE_AP_FAILED).c_str());
        return CREATE_AP_FAILED;
    }
    std::string args = "--reload " + HostapdArgs() + " " + stored;
    bool sent = SendVerb(args);
    WipeText(args);
    if (!sent) {
        LOG_ERROR("failed to reload hostapd, error code : %s", CodeText(CREATE_AP_FAILED).c_str());
        // The hostapd may have taken the new key or not: it goes either way.
        (void)Teardown();
        return CREATE_AP_FAILED;
    }
    mHostapdPid = stored;
    LOG_INFO("hostapd reload ok.");
    return HOSTAPD_RELOAD;
}

int WifiCreateAPHelper::RunHostapd()
{
    if (!HostapdArgsValid()) {
        LOG_ERROR("input para error, error code : %s", CodeText(RUN_HOSTAPD_FAILED).c_str());
        return RUN_HOSTAPD_FAILED;
    }
    std::string args = "--hostapd " + HostapdArgs();
    bool sent = SendVerb(args);
    WipeText(args);
    // From here the script has run, whatever came back: an error text, or no answer in time
    // while it still goes on to start hostapd. Such a hotspot must be reported, not announced,
    // and its hostapd and key file must not stay behind.
    if (!sent) {
        LOG_ERROR("failed to make ap enable");
        LOG_ERROR("run hostapd failed, error code : %s", CodeText(RUN_HOSTAPD_FAILED).c_str());
        (void)Teardown();
        return RUN_HOSTAPD_FAILED;
    }
    // Ours is the hostapd of the script's pid file, never some other process of that name, so
    // stop can never end another hostapd.
    std::string pid = ExecutePopen(PGREP_RECORDED_HOSTAPD);
    if (!Utils::IsNumberOnly(pid)) {
        LOG_ERROR("run hostapd failed, error code : %s", CodeText(RUN_HOSTAPD_FAILED).c_str());
        (void)Teardown();
        return RUN_HOSTAPD_FAILED;
    }
    mHostapdPid = pid;
    LOG_INFO("run hostapd ok");
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::Teardown()
{
    // The daemon runs one line at a time, in order: this runs after the failed step's script has
    // ended, however late that one answered.
    mHostapdPid.clear();
    if (!SendVerb("--teardown")) {
        LOG_ERROR("failed to take the hotspot down");
        return CREATE_AP_FAILED;
    }
    LOG_INFO("hotspot taken down");
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::CreateAp()
{
    int ret = Unmanaged();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = CreateVirtInterface();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = SetIP2VirtInterface();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = CheckAndStopLastHostapd();
    if (ret == HOSTAPD_RELOAD) {
        return ACTION_SUCCESS;
    }
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = RunHostapd();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    StoreHostapdPid();
    LOG_INFO("hostapd is running.");
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::IptablesAdd() const
{
    std::string command = SingletonNew<DirOperator>::GetInstance().mNetworkScript + " -a";
    std::string reply;
    int ret = ExecutePopenByDbus(command, reply);
    LOG_INFO("IptablesAdd result:%s", reply.c_str());
    return (ret >= 0 && reply == "iptables_add success") ? ACTION_SUCCESS : IPTABLES_ADD_FAILED;
}

int WifiCreateAPHelper::IptablesDelete() const
{
    std::string command = SingletonNew<DirOperator>::GetInstance().mNetworkScript + " -d";
    std::string reply;
    int ret = ExecutePopenByDbus(command, reply);
    LOG_INFO("IptablesDelete result:%s", reply.c_str());
    return (ret >= 0 && reply == "iptables_delete success") ? ACTION_SUCCESS : IPTABLES_DELETE_FAILED;
}

int WifiCreateAPHelper::StopAp()
{
    if (!Utils::IsNumberOnly(mHostapdPid)) {
        LOG_INFO("HostapdPID is not exist, skip stop ap.");
        return ACTION_SUCCESS;
    }
    if (!SendVerb("--kill " + mHostapdPid)) {
        LOG_ERROR("failed to kill hostapd");
    }
    mHostapdPid.clear();
    LOG_INFO("hostapd is killed, stop ap ok");
    return ACTION_SUCCESS;
}

int WifiCreateAPHelper::DeleteVirtInterface() const
{
    std::string names = ExecutePopen(LIST_INTERFACES);
    if (names.empty()) {
        LOG_ERROR("failed to get wifi interface, error code : %s", CodeText(DEL_VIRT_INTERFACE_FAILED).c_str());
        return DEL_VIRT_INTERFACE_FAILED;
    }
    for (const std::string& name : Lines(names)) {
        if (!Utils::IsMacValid(mWifiInfo.mVirIfmac) || !Utils::IsStringAndNumberOnly(name)) {
            LOG_ERROR("VirIfmac or VirIfname is invalid, error code : %s", CodeText(DEL_VIRT_INTERFACE_FAILED).c_str());
            return DEL_VIRT_INTERFACE_FAILED;
        }
        // The virtual interface is found by the MAC it was given, not by its name.
        if (ExecutePopen("iw dev " + name + " info | grep " + mWifiInfo.mVirIfmac).empty()) {
            continue;
        }
        if (!SendVerb("--delVirt " + name)) {
            LOG_ERROR("failed to delete virtual interface, error code : %s", CodeText(DEL_VIRT_INTERFACE_FAILED).c_str());
            return DEL_VIRT_INTERFACE_FAILED;
        }
    }
    LOG_INFO("delete virt interface ok");
    return ACTION_SUCCESS;
}

void WifiCreateAPHelper::SetWifiInfo(const WirelessDevInfo& info)
{
    // The link watches read the virtual interface's name without a lock while a rebuild copies
    // the record in: the name never changes, so it is only written when it differs.
    if (mWifiInfo.mVirIfname != info.mVirIfname) {
        mWifiInfo.mVirIfname = info.mVirIfname;
    }
    mWifiInfo.mSsid = info.mSsid;
    mWifiInfo.mChannel = info.mChannel;
    mWifiInfo.mHostapdOption = info.mHostapdOption;
    // The arrays are copied whole, so the old passphrase and key are overwritten in place.
    std::memcpy(mWifiInfo.mPassphrase, info.mPassphrase, sizeof(mWifiInfo.mPassphrase));
    std::memcpy(mWifiInfo.mPsk, info.mPsk, sizeof(mWifiInfo.mPsk));
    mWifiInfo.mIfname = info.mIfname;
    mWifiInfo.mIp = info.mIp;
    mWifiInfo.mDeviceName = info.mDeviceName;
    mWifiInfo.mIfmac = info.mIfmac;
    mWifiInfo.mVirIfmac = info.mVirIfmac;
    mWifiInfo.mPort = info.mPort;
    mWifiInfo.mBtMac = info.mBtMac;
    mWifiInfo.mBtName = info.mBtName;
    mWifiInfo.mBtRfkillId = info.mBtRfkillId;
    mWifiInfo.mBtPhy = info.mBtPhy;
    mWifiInfo.mBtClientMac = info.mBtClientMac;
    mWifiInfo.mControlPort = info.mControlPort;
    mWifiInfo.mPinCode = info.mPinCode;
}

void WifiCreateAPHelper::WipeSecrets()
{
    RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(mWifiInfo.mPassphrase),
                             static_cast<int>(sizeof(mWifiInfo.mPassphrase)));
    RandomCode::ClearSenData(reinterpret_cast<unsigned char*>(mWifiInfo.mPsk),
                             static_cast<int>(sizeof(mWifiInfo.mPsk)));
}

}  // namespace Nevra
