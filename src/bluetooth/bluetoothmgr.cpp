/*
 * Brings the Bluetooth adapter up through shell pipelines and judges each step by the text they
 * print, while changes to the adapter go out as verbs of the network script. Start first undoes an
 * earlier run, then finds the adapter, unblocks and powers it, reads its address and name, and
 * ends by launching two worker threads. The identifiers found at the beginning stay in
 * mWirelessDevInfo, and the later commands are built from them, so that step has to come first.
 * The workers share the stop flag and the agent's process id with Stop under mChildMutex, and
 * mWake cuts the keep-alive's pause short.
 */
#include "bluetooth/bluetoothmgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>

#include "diroperator.h"
#include "discovery/codetext.h"
#include "errorcode.h"
#include "singleton.h"
#include "utils.h"

#define LOG_TAG "PIVORA_BTCONNECT"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::BTErrorCode;

namespace {
constexpr auto KEEP_ALIVE_PERIOD = std::chrono::seconds(1);
// How long the agent gets to end after SIGTERM before it is killed.
constexpr int AGENT_STOP_POLLS = 100;
// With 100 polls of 20 ms the agent has about two seconds before SIGKILL.
constexpr auto AGENT_STOP_POLL = std::chrono::milliseconds(20);

// With two adapters a pipeline may print "0\n1\n", of which "0" is kept. Without a newline find
// gives npos and substr returns the whole text, so empty input stays empty.
std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

std::string ScriptDir()
{
    const std::string& script = SingletonNew<DirOperator>::GetInstance().mNetworkScript;
    // "/opt/app/net.sh" gives "/opt/app/". Without a slash, npos + 1 wraps to 0 and the result is
    // empty.
    return script.substr(0, script.rfind('/') + 1);
}
}  // namespace

BlueToothManager::~BlueToothManager()
{
    // Only the workers and the agent: the adapter is left as the last stop made it.
    {
        // The flag changes under the mutex that the keep-alive holds while it tests its wait
        // condition; otherwise the notification could fall between that test and the wait and be
        // lost.
        std::lock_guard<std::mutex> lock(mChildMutex);
        mStopKeepAlive = true;
    }
    mWake.notify_all();
    if (mKeepAliveThread.joinable()) {
        mKeepAliveThread.join();
    }
    if (mAgentThread.joinable()) {
        mAgentThread.join();
    }
    // Comes after the join of mAgentThread, because that thread stores the agent's id. Looking
    // earlier could find -1 and leave a freshly started agent running.
    StopAgent();
}

std::string BlueToothManager::ExecutePopen(const std::string& command) const
{
    return Utils::ExecutePopenAndReturn(command);
}

int BlueToothManager::ExecutePopenByDbus(const std::string& command, std::string& reply) const
{
    std::string errorMessage;
    int ret = Utils::ExecutePopenAndReturnByDbus(command, reply, errorMessage);
    // A timeout is recognised by this exact message text. It is reported to the callback in
    // addition to the return value, which the caller gets unchanged.
    if (errorMessage == "Connection timed out") {
        LOG_ERROR("Connection timed out!!!");
        OnInfo(BTMGR_NOT_RESPONSE);
    }
    return ret;
}

std::string BlueToothManager::AgentProgram() const
{
    return ScriptDir() + "tavlio_btmngr.py";
}

std::string BlueToothManager::PulseAudioProgram() const
{
    return "/usr/bin/pulseaudio";
}

std::string BlueToothManager::PulseAudioPidFile() const
{
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    // An unset or relative XDG_RUNTIME_DIR gives an empty path, which RunningPulseAudio takes as
    // no server found.
    return runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/pulse/pid" : std::string();
}

pid_t BlueToothManager::RunningPulseAudio() const
{
    const std::string pidFile = PulseAudioPidFile();
    if (pidFile.empty()) {
        return -1;
    }
    std::ifstream in(pidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) {
        return -1;
    }
    // A recycled id names another program, and a server that has ended may linger unreaped:
    // only a live process called pulseaudio counts.
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // In "1234 (pulseaudio) S 1" open is 4 and close is 16, so the name is the 10 characters from
    // index 6 and the state letter is at 18. The closing mark is searched from the end because a
    // process name may itself contain parentheses and spaces.
    size_t open = stat.find(" (");
    size_t close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
        return -1;
    }
    // State Z is a process that has ended but is not yet reaped, and X is a dead one.
    bool running = stat.compare(open + 2, close - open - 2, "pulseaudio") == 0 && stat[close + 2] != 'Z' &&
                   stat[close + 2] != 'X';
    return running ? static_cast<pid_t>(pid) : -1;
}

bool BlueToothManager::SendVerb(const std::string& arguments) const
{
    std::string reply;
    int ret = ExecutePopenByDbus(SingletonNew<DirOperator>::GetInstance().mNetworkScript + " " + arguments, reply);
    // The script reports trouble by printing something, so a non-negative return with any reply
    // text still counts as a failure.
    return ret >= 0 && reply.empty();
}

int BlueToothManager::Start(WirelessDevInfo& info)
{
    // Joins the workers of an earlier run; assigning a new thread over a joinable std::thread in
    // SetConfig would terminate the process. It also clears the identifiers that BlueToothEnable
    // is about to fill.
    Stop();
    if (BlueToothEnable() != ACTION_SUCCESS) {
        OnInfo(BTMGR_NO_DEVICE);
        return BTK_START_FAILED;
    }
    const std::string& id = mWirelessDevInfo.mBtRfkillId;
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    // The verb is sent only when the adapter is found blocked. A failed verb is just logged, here
    // and for the power-up below, since the state is queried again before Start goes on.
    if (!IsBlueToothOpen() && !SendVerb("--unblock " + id)) {
        LOG_ERROR("failed to make bt enable, error code : %s", CodeText(BTK_START_FAILED).c_str());
    }
    if (!IsBlueToothPowerUp() && !SendVerb("--btup " + phy)) {
        LOG_ERROR("failed to make bt up, error code : %s", CodeText(BTK_START_FAILED).c_str());
    }
    LOG_INFO("bluetooth open ok");
    // This second query decides: an adapter that is still blocked or down ends the start before
    // any worker runs.
    if (!IsBlueToothOpen() || !IsBlueToothPowerUp()) {
        OnInfo(BTK_START_FAILED);
        LOG_ERROR("failed to open bluetooth");
        return BTK_START_FAILED;
    }
    int ret = ReStart(info);
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    ret = SetConfig();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    LOG_INFO("Bluetooth init successfully");
    return ACTION_SUCCESS;
}

// Reads the address and name again, into both the own record and the caller's, without touching
// the workers. It relies on mBtPhy from an earlier BlueToothEnable. If the name fails, info
// already carries the new address.
int BlueToothManager::ReStart(WirelessDevInfo& info)
{
    int ret = GetBtMac();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    info.mBtMac = mWirelessDevInfo.mBtMac;
    ret = GetBtName();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    info.mBtName = mWirelessDevInfo.mBtName;
    return ACTION_SUCCESS;
}

int BlueToothManager::BlueToothEnable()
{
    // A line such as "0: hci0: Bluetooth" gives "0" here and "hci0" from the second field below.
    std::string id = FirstLine(ExecutePopen("rfkill list | grep Bluetooth | awk '{print $1}' | tr -d ':'"));
    if (id.empty()) {
        LOG_ERROR("failed to get bt id, error code : %s", CodeText(BTK_START_FAILED).c_str());
        return BTK_START_FAILED;
    }
    std::string phy = FirstLine(ExecutePopen("rfkill list | grep Bluetooth | awk '{print $2}' | tr -d ':'"));
    if (phy.empty()) {
        LOG_ERROR("failed to get bt phy number, error code : %s", CodeText(BTK_START_FAILED).c_str());
        return BTK_START_FAILED;
    }
    // Both values are pasted into shell command lines later, so they are checked before they are
    // stored. On a failure the members keep what they held.
    if (!Utils::IsNumberOnly(id) || !Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtIdentifier or BtPhy is invalid, error code : %s", CodeText(BTK_START_FAILED).c_str());
        return BTK_START_FAILED;
    }
    mWirelessDevInfo.mBtRfkillId = id;
    mWirelessDevInfo.mBtPhy = phy;
    return ACTION_SUCCESS;
}

bool BlueToothManager::IsBlueToothOpen() const
{
    // Looks for a "Soft blocked: yes" line and takes its absence as open; a hardware block is not
    // considered.
    return ExecutePopen("rfkill list " + mWirelessDevInfo.mBtRfkillId + " | grep 'Soft blocked' | grep yes").empty();
}

bool BlueToothManager::IsBlueToothPowerUp() const
{
    // hciconfig shows DOWN among the flags of an adapter without power, so no match means up.
    return ExecutePopen("hciconfig " + mWirelessDevInfo.mBtPhy + " | grep DOWN").empty();
}

int BlueToothManager::GetBtMac()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, get bt mac failed.");
        return BTMGR_GETMAC_FAILED;
    }
    // The address is the third word of the "BD Address:" line. Its colons become dashes, unlike
    // the peer addresses from ConnectedPeers, which keep theirs.
    std::string mac = ExecutePopen("hciconfig -a " + phy + " | grep Address | awk '{print $3}' | tr ':' '-'");
    if (mac.empty()) {
        LOG_ERROR("failed to get bt mac, error code : %s", CodeText(BTMGR_GETMAC_FAILED).c_str());
        return BTMGR_GETMAC_FAILED;
    }
    mWirelessDevInfo.mBtMac = mac;
    return ACTION_SUCCESS;
}

int BlueToothManager::GetBtName()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, error code : %s", CodeText(BTMGR_GETNAME_FAILED).c_str());
        return BTMGR_GETNAME_FAILED;
    }
    // The first word of the name, without its quotes.
    std::string name = ExecutePopen("hciconfig -a " + phy + " | grep Name | awk '{print $2}' | tr -d \\'\\'\\'");
    if (name.empty()) {
        LOG_ERROR("failed to get bt name, error code : %s", CodeText(BTMGR_GETNAME_FAILED).c_str());
        return BTMGR_GETNAME_FAILED;
    }
    mWirelessDevInfo.mBtName = name;
    return ACTION_SUCCESS;
}

int BlueToothManager::SetConfig()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, error code : %s", CodeText(BTMGR_SETCONF_FAILED).c_str());
        return BTMGR_SETCONF_FAILED;
    }
    if (!SendVerb("--nohidden " + phy)) {
        LOG_ERROR("failed to make bt nohidden, error code : %s", CodeText(BTMGR_SETCONF_FAILED).c_str());
        return BTMGR_SETCONF_FAILED;
    }
    // Taken before the workers start, so that GetClientMac can tell peers that were already
    // connected from the one that comes later.
    int ret = ScanConnectedList();
    if (ret != ACTION_SUCCESS) {
        return ret;
    }
    // Has to precede the thread creation: the keep-alive loop ends at once when it finds the flag
    // set.
    mStopKeepAlive = false;
    mAgentThread = std::thread(&BlueToothManager::RegAgent, this);
    mKeepAliveThread = std::thread(&BlueToothManager::ProtectPulseAudioProc, this);
    LOG_INFO("bluetooth set config ok");
    return ACTION_SUCCESS;
}

int BlueToothManager::ScanConnectedList()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, error code : %s", CodeText(BTMGR_SCANCONLIST_FAILED).c_str());
        return BTMGR_SCANCONLIST_FAILED;
    }
    std::string peers = ConnectedPeers("awk '{print $3}'");
    if (peers.empty()) {
        LOG_INFO("bluetooth device is not connected");
        return ACTION_SUCCESS;
    }
    mConnectedList = Utils::Split(peers, "\n");
    LOG_INFO("scan connected list ok");
    return ACTION_SUCCESS;
}

std::string BlueToothManager::ConnectedPeers(const std::string& select) const
{
    // The word "handle" is on the connection lines but not on the heading. In "> ACL
    // 11:22:33:44:55:66 handle 12" the third field is the peer's address.
    return ExecutePopen("hcitool -i " + mWirelessDevInfo.mBtPhy + " con | grep handle | " + select);
}

std::string BlueToothManager::GetConnectBtMac() const
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, get client mac failed.");
        return "";
    }
    // NR==1 keeps the first connection when several are listed.
    std::string mac = ConnectedPeers("awk 'NR==1' |awk '{print $3}'");
    if (mac.empty()) {
        LOG_ERROR("bluetooth device is not connected");
    }
    return mac;
}

int BlueToothManager::GetClientMac()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, error code : %s", CodeText(BTMGR_GETCLIENTMAC_FAILED).c_str());
        return BTMGR_GETCLIENTMAC_FAILED;
    }
    std::string peers = ConnectedPeers("awk '{print $3}'");
    if (peers.empty()) {
        LOG_ERROR("failed to get client mac, error code : %s", CodeText(BTMGR_GETCLIENTMAC_FAILED).c_str());
        return BTMGR_GETCLIENTMAC_FAILED;
    }
    // If the snapshot holds A and the list is now A and B, B is recorded. With two newcomers the
    // later one in the list wins, and with none the recorded address stays and the call still
    // succeeds.
    for (const std::string& peer : Utils::Split(peers, "\n")) {
        bool known = false;
        for (const std::string& seen : mConnectedList) {
            known = known || seen == peer;
        }
        if (!known) {
            mWirelessDevInfo.mBtClientMac = peer;
        }
    }
    LOG_INFO("get client mac ok");
    return ACTION_SUCCESS;
}

int BlueToothManager::DisconnectBtDev()
{
    const std::string& phy = mWirelessDevInfo.mBtPhy;
    if (!Utils::IsStringAndNumberOnly(phy)) {
        LOG_ERROR("BtPhy is invalid, error code : %s", CodeText(BTMGR_DISCONBTDEV_FAILED).c_str());
        return BTMGR_DISCONBTDEV_FAILED;
    }
    // With no valid client address on record there is no link to drop, and this counts as success
    // so that stopping an unused adapter is no error.
    if (!Utils::IsMacValid(mWirelessDevInfo.mBtClientMac)) {
        LOG_INFO("no bluetooth client recorded, nothing to disconnect");
        return ACTION_SUCCESS;
    }
    if (!SendVerb("--disconbt " + phy + " " + mWirelessDevInfo.mBtClientMac)) {
        LOG_ERROR("failed to disconnect bt, error code : %s", CodeText(BTMGR_DISCONBTDEV_FAILED).c_str());
        return BTMGR_DISCONBTDEV_FAILED;
    }
    LOG_INFO("disconnect bluetooth device ok");
    return ACTION_SUCCESS;
}

// Can be called when nothing was started: the threads are not joinable then and the agent id is
// -1. The outcome of the disconnect is ignored, so the result is ACTION_SUCCESS either way.
int BlueToothManager::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mChildMutex);
        mStopKeepAlive = true;
    }
    mWake.notify_all();
    if (mKeepAliveThread.joinable()) {
        mKeepAliveThread.join();
    }
    if (mAgentThread.joinable()) {
        mAgentThread.join();
    }
    StopAgent();
    (void)DisconnectBtDev();
    LOG_INFO("bluetooth stop ok");
    // Comes last because the disconnect above still needs mBtPhy and mBtClientMac.
    ClearBtInfo();
    return ACTION_SUCCESS;
}

void BlueToothManager::ClearBtInfo()
{
    mWirelessDevInfo.mBtMac.clear();
    mWirelessDevInfo.mBtName.clear();
    mWirelessDevInfo.mBtRfkillId.clear();
    mWirelessDevInfo.mBtPhy.clear();
    mWirelessDevInfo.mBtClientMac.clear();
}

// Register before Start, which may already report a missing adapter; codes that arrive without a
// callback are dropped.
void BlueToothManager::RegNotifyInfoCb(const std::function<void(int)>& callback)
{
    mNotifyInfoCb = callback;
}

void BlueToothManager::OnInfo(int code) const
{
    if (mNotifyInfoCb) {
        mNotifyInfoCb(code);
    }
}

pid_t BlueToothManager::Spawn(const std::vector<std::string>& argv)
{
    // The pointers refer to the caller's strings and are collected before the fork, because
    // allocating memory in the child of a threaded process could hang on a lock that another
    // thread held.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    // The parent leaves here with the child's id, or with -1 when the fork failed.
    if (pid != 0) {
        return pid;
    }
    // Child: only async-signal-safe calls until exec.
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
    }
    // The cast program's raised capabilities stay with the cast program.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
}

int BlueToothManager::RunToEnd(const std::vector<std::string>& argv)
{
    pid_t pid = Spawn(argv);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait is repeated; other errors give
    // -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal also gives -1. Spawn's own failures appear as 126 for the
    // capabilities and 127 for the exec.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The thread ends as soon as the agent is launched; the agent itself lives on as a child process
// until StopAgent reaps it.
void BlueToothManager::RegAgent()
{
    pid_t pid = Spawn({AgentProgram()});
    std::lock_guard<std::mutex> lock(mChildMutex);
    mAgentPid = pid;
    if (pid < 0) {
        LOG_WARN("quit to reg agent");
    }
}

void BlueToothManager::StopAgent()
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(mChildMutex);
        pid = mAgentPid;
        // The id is taken out under the lock, so a second call finds -1 and cannot signal a
        // process that has since received the same id.
        mAgentPid = -1;
    }
    // Also keeps 0 and -1 away from kill, where they would address a whole process group or every
    // process within reach.
    if (pid <= 0) {
        return;
    }
    // Our own child, ended by its id: nothing else that happens to carry the name is touched.
    if (::kill(pid, SIGTERM) != 0) {
        LOG_ERROR("failed to kill btmngr");
    }
    for (int i = 0; i < AGENT_STOP_POLLS; ++i) {
        // Zero means still running. The id means reaped, and -1 means there is nothing left to
        // wait for, so both end the polling.
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            return;
        }
        std::this_thread::sleep_for(AGENT_STOP_POLL);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void BlueToothManager::ProtectPulseAudioProc()
{
    const std::string program = PulseAudioProgram();
    // While the server found last time still runs, no process is started to ask about it: the
    // keep-alive runs every second for as long as the cast window is up.
    pid_t server = -1;
    // Held for the flag test and the wait, but released while commands run, because Stop needs the
    // same mutex to set the flag.
    std::unique_lock<std::mutex> lock(mChildMutex);
    while (!mStopKeepAlive) {
        lock.unlock();
        // The first pass has no known server and so asks. "--start" runs only when "--check"
        // reports no running daemon.
        if (server < 0 || RunningPulseAudio() != server) {
            if (RunToEnd({program, "--check"}) != 0 && RunToEnd({program, "--start"}) != 0) {
                LOG_ERROR("failed to start pulseaudio");
            }
            // If the pid file names no live server this is -1, and the next pass asks again.
            server = RunningPulseAudio();
        }
        lock.lock();
        // Returns after the period, or at once when Stop sets the flag and notifies.
        mWake.wait_for(lock, KEEP_ALIVE_PERIOD, [this] { return mStopKeepAlive.load(); });
    }
    LOG_INFO("protect pulse audio process is stop");
}

}  // namespace Nevra
