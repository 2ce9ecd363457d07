#ifndef NEVRA_TESTS_WIFIAP_FAKESYSTEM_H
#define NEVRA_TESTS_WIFIAP_FAKESYSTEM_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "namedprocess.h"
#include "tempdir.h"
#include "testbus.h"
#include "verifycmds.h"

// A machine without a Wi-Fi card or Bluetooth adapter of its own: the fake tools of fakebin/ come
// first on PATH and answer from recorded outputs kept in a state folder; HOME is a fresh folder
// holding the per-user INI file.
class FakeSystem {
public:
    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    // Copies a recorded output from fixtures/ to the state file that a fake tool prints.
    void Install(const std::string& fixture, const std::string& stateFile);
    void Write(const std::string& stateFile, const std::string& content);
    std::string Read(const std::string& stateFile) const;
    void Remove(const std::string& stateFile);
    std::string StatePath(const std::string& stateFile) const { return mState / stateFile; }
    std::string IniPath() const;
    // A card wlan0 (MAC a4:5e:60:01:02:03, driver rtl8821cu) whose phy prints the fixture.
    void InstallCard(const std::string& phyFixture);

private:
    NevraTest::TempDir mState;
    NevraTest::TempDir mHome;
    std::string mOldPath;
    std::string mOldHome;
};

// Stands in for the daemon on the private system bus: passes every command line through the
// real whitelist (refusing as the daemon does), records what it admitted without the script
// path, and plays the network script on the fake system (virtual interface, address, hostapd
// processes and their pid file, the Bluetooth adapter's state). Like the daemon, it answers one
// line at a time, in order.
class StandInDaemon {
public:
    explicit StandInDaemon(FakeSystem& system);
    ~StandInDaemon();
    bool Start();

    // Verb and arguments of each admitted line, in order.
    std::vector<std::string> Commands();
    std::vector<std::string> Refused();
    void ClearCommands();
    // Replaces the script's answer for one verb.
    void SetReply(const std::string& verb, const std::string& reply);
    // A hostapd that is not ours, running before the test's start; its pid.
    std::string StartForeignHostapd();
    // Pids of the stand-in hostapd processes still alive.
    std::vector<std::string> RunningHostapds();
    // Answers this verb only after the given time (past the bus client's 5 s, it never answers
    // in time).
    void SetDelay(const std::string& verb, int milliseconds);
    // Leaves the adapter down whatever --btup says.
    void KeepAdapterDown() { mAdapterStuck = true; }
    // Each --hostapd also brings up a second process named hostapd, one the pid file does not
    // name (as another program's hostapd that starts at the same moment).
    void SecondHostapdWithEach() { mSecondHostapd = true; }
    // The pid that the script's pid file names, "" without one.
    std::string RecordedHostapd();
    // Called with each admitted line (verb and arguments) before the stand-in plays it, so a
    // test can do on its own link what the script would do on the machine's.
    void OnCommand(std::function<void(const std::vector<std::string>& words)> hook) { mHook = std::move(hook); }

private:
    std::string Handle(const std::string& command);
    void WritePids();
    // As the script does: ends the hostapd with this pid, and forgets the pid file naming it.
    void EndHostapd(const std::string& pid);
    void RemoveVirtualInterface(const std::string& name);

    FakeSystem& mSystem;
    TestBusService mBus;
    Nevra::VerifyCmds mWhitelist;
    std::mutex mMutex;
    std::vector<std::string> mCommands;
    std::vector<std::string> mRefused;
    std::map<std::string, std::string> mReplies;
    std::map<std::string, int> mDelays;
    std::vector<std::unique_ptr<NevraTest::NamedProcess>> mHostapds;
    bool mAdapterStuck = false;
    bool mSecondHostapd = false;
    std::function<void(const std::vector<std::string>& words)> mHook;
};

#endif
