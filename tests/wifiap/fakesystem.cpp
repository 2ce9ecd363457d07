/*
 * Swaps the process's environment for a temporary machine made of files, and plays the privileged
 * daemon against those files. FakeSystem points PATH, HOME and NEVRA_FAKE_STATE at temporary
 * folders for its lifetime, so a test builds it before the code it probes. StandInDaemon gets
 * command lines over the test bus in Handle(), which checks them, records them and rewrites the
 * state files that later probes read. One mutex guards its records and process list, shared
 * between the handler and the test's own calls.
 */
#include "fakesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "diroperator.h"
#include "singleton.h"
#include "testutils.h"
#include "utils.h"

namespace {
const std::string kFixtures = std::string(NEVRA_SOURCE_DIR) + "/tests/wifiap/fixtures/";
const std::string kFakeBin = std::string(NEVRA_SOURCE_DIR) + "/tests/wifiap/fakebin";

// An unset variable reads as "", because a std::string must not be built from a null pointer.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}
}  // namespace

// The old values are captured in the initialiser list, before the body overwrites them for the
// destructor to restore. The iw folder has to exist before state files such as "iw/dev" can be
// written.
FakeSystem::FakeSystem() : mOldPath(Env("PATH")), mOldHome(Env("HOME"))
{
    ::mkdir((mState / "iw").c_str(), 0700);
    ::setenv("PATH", (kFakeBin + ":" + mOldPath).c_str(), 1);
    ::setenv("NEVRA_FAKE_STATE", mState.Path().c_str(), 1);
    ::setenv("HOME", mHome.Path().c_str(), 1);
    std::string dir = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    NevraTest::WriteFile(dir + "/tavlio.conf", "[Pivora]\nfirstFlag=true\n", 0600);
}

FakeSystem::~FakeSystem()
{
    ::setenv("PATH", mOldPath.c_str(), 1);
    ::setenv("HOME", mOldHome.c_str(), 1);
    ::unsetenv("NEVRA_FAKE_STATE");
}

void FakeSystem::Install(const std::string& fixture, const std::string& stateFile)
{
    Write(stateFile, NevraTest::ReadFile(kFixtures + fixture));
}

void FakeSystem::Write(const std::string& stateFile, const std::string& content)
{
    NevraTest::WriteFile(mState / stateFile, content);
}

std::string FakeSystem::Read(const std::string& stateFile) const
{
    return NevraTest::ReadFile(mState / stateFile);
}

void FakeSystem::Remove(const std::string& stateFile)
{
    ::unlink((mState / stateFile).c_str());
}

std::string FakeSystem::IniPath() const
{
    return SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir() + "/tavlio.conf";
}

// Gives a complete working card; a test that wants a defect overwrites single state files
// afterwards.
void FakeSystem::InstallCard(const std::string& phyFixture)
{
    Install("rfkill-open", "rfkill");
    Install("dev-wlan0", "iw/dev");
    Install("info-wlan0", "iw/info-wlan0");
    Install(phyFixture, "iw/phy0");
    Write("ethtool-wlan0", "driver: rtl8821cu\nversion: 5.15.0\nfirmware-version: N/A\nbus-info: 1-1:1.0\n");
}

StandInDaemon::StandInDaemon(FakeSystem& system) : mSystem(system) {}

StandInDaemon::~StandInDaemon()
{
    // The mutex, maps and hook that Handle() uses are declared after mBus and so destroyed before
    // it; the bus is stopped while they still exist.
    mBus.Stop();
}

bool StandInDaemon::Start()
{
    // Set before the bus starts, so that the first line already finds its handler.
    mBus.SetHandler([this](const std::string& command) { return Handle(command); });
    return mBus.Start();
}

std::vector<std::string> StandInDaemon::Commands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
}

std::vector<std::string> StandInDaemon::Refused()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefused;
}

// Refusals stay, so a check at the end of a test still sees those from before the clearing.
void StandInDaemon::ClearCommands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCommands.clear();
}

void StandInDaemon::SetReply(const std::string& verb, const std::string& reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReplies[verb] = reply;
}

// The pid goes into pids-hostapd but not into hostapd.pid, so a later --hostapd or --teardown does
// not end this process.
std::string StandInDaemon::StartForeignHostapd()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHostapds.push_back(std::make_unique<NevraTest::NamedProcess>("hostapd"));
    WritePids();
    return mHostapds.back()->Pid();
}

std::vector<std::string> StandInDaemon::RunningHostapds()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> pids;
    for (const auto& process : mHostapds) {
        pids.push_back(process->Pid());
    }
    return pids;
}

// The caller holds mMutex, which is not recursive. Needed after a change to mHostapds, or the
// listed pids go stale.
void StandInDaemon::WritePids()
{
    std::string pids;
    for (const auto& process : mHostapds) {
        pids += process->Pid() + "\n";
    }
    mSystem.Write("pids-hostapd", pids);
}

std::string StandInDaemon::RecordedHostapd()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystem.Read("hostapd.pid");
}

// The caller holds mMutex. An empty pid, as read when there is no pid file, does nothing. The pid
// file goes only if it names this very pid, so ending another hostapd leaves ours recorded.
void StandInDaemon::EndHostapd(const std::string& pid)
{
    if (pid.empty()) {
        return;
    }
    mHostapds.erase(std::remove_if(mHostapds.begin(), mHostapds.end(),
                                   [&](const auto& p) { return p->Pid() == pid; }),
                    mHostapds.end());
    WritePids();
    if (mSystem.Read("hostapd.pid") == pid) {
        mSystem.Remove("hostapd.pid");
    }
}

void StandInDaemon::RemoveVirtualInterface(const std::string& name)
{
    std::string dev = mSystem.Read("iw/dev");
    // The tab before and line feed after make the whole name match. The cut runs to the end of the
    // text, which fits because --virt appends its interface last.
    size_t at = dev.find("\tInterface " + name + "\n");
    if (at != std::string::npos) {
        mSystem.Write("iw/dev", dev.substr(0, at));
    }
    mSystem.Remove("iw/info-" + name);
    mSystem.Remove("ifconfig-" + name);
}

void StandInDaemon::SetDelay(const std::string& verb, int milliseconds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDelays[verb] = milliseconds;
}

std::string StandInDaemon::Handle(const std::string& command)
{
    std::vector<std::string> words = Nevra::Utils::Split(command, " ");
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = words.size() > 1 ? mDelays.find(words[1]) : mDelays.end();
        delay = found != mDelays.end() ? found->second : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked while the system is as the daemon would find it (a --kill needs its hostapd alive).
    if (!mWhitelist.Verify(command)) {
        mRefused.push_back(command);
        return "ExecutePopen failed!";
    }
    const std::string& script = SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript;
    // Drops the script path and the space behind it, leaving for example "--virt wlan0 pivora0".
    mCommands.push_back(command.substr(script.size() + 1));
    // The hook runs with mMutex held, so it must not call back into locking methods such as
    // Commands().
    if (mHook) {
        mHook(std::vector<std::string>(words.begin() + 1, words.end()));
    }
    const std::string& verb = words[1];
    auto reply = mReplies.find(verb);
    // A set reply replaces the effects too: with one for --hostapd, the line is recorded but no
    // process starts and no pid file appears.
    if (reply != mReplies.end()) {
        return reply->second;
    }
    if (verb == "-a") {
        return "iptables_add success";
    }
    if (verb == "-d") {
        return "iptables_delete success";
    }
    if (verb == "--virt") {
        // The new interface carries the card's MAC with the first octet raised by two, as the
        // script gives it.
        std::string mac = "a6:5e:60:01:02:03";
        mSystem.Write("iw/dev", mSystem.Read("iw/dev") + "\tInterface pivora0\n\t\taddr " + mac + "\n\t\ttype AP\n");
        mSystem.Write("iw/info-pivora0", "Interface pivora0\n\tifindex 7\n\taddr " + mac + "\n\ttype AP\n\twiphy 0\n");
    } else if (verb == "--setIP") {
        std::string ifconfig = NevraTest::ReadFile(kFixtures + "ifconfig-pivora0");
        ReplaceAll(ifconfig, "192.168.7.", words[3].substr(0, words[3].rfind('.') + 1));
        mSystem.Write("ifconfig-pivora0", ifconfig);
    } else if (verb == "--delVirt") {
        RemoveVirtualInterface(words[2]);
    } else if (verb == "--hostapd") {
        // The hostapd of an earlier build goes first, as the script ends it.
        EndHostapd(mSystem.Read("hostapd.pid"));
        mHostapds.push_back(std::make_unique<NevraTest::NamedProcess>("hostapd"));
        // Written without a line feed, since EndHostapd() compares the file's whole text with the
        // pid.
        mSystem.Write("hostapd.pid", mHostapds.back()->Pid());
        if (mSecondHostapd) {
            mHostapds.push_back(std::make_unique<NevraTest::NamedProcess>("hostapd"));
        }
        WritePids();
    } else if (verb == "--kill") {
        EndHostapd(words[2]);
    } else if (verb == "--teardown") {
        EndHostapd(mSystem.Read("hostapd.pid"));
        RemoveVirtualInterface("pivora0");
    } else if (verb == "--unblock") {
        std::string rfkill = mSystem.Read("rfkill");
        size_t entry = rfkill.find(words[2] + ": ");
        // Searching from the device's own entry leaves the lines of devices listed before it
        // alone. Without that entry nothing is written.
        size_t soft = rfkill.find("Soft blocked: yes", entry);
        if (entry != std::string::npos && soft != std::string::npos) {
            // 17 is the length of "Soft blocked: yes".
            rfkill.replace(soft, 17, "Soft blocked: no");
            mSystem.Write("rfkill", rfkill);
        }
    } else if (verb == "--btup" && !mAdapterStuck) {
        mSystem.Write("hci-state-" + words[2], "UP RUNNING PSCAN");
    }
    // Verbs without a branch, such as --unmanaged or --reload, end here: recorded, but with no
    // effect on the state files. So does --btup for a stuck adapter, whose state file keeps its
    // old line.
    return "";
}
