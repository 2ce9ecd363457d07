#ifndef NEVRA_TESTS_DISCOVERY_DISCOVERYTEST_H
#define NEVRA_TESTS_DISCOVERY_DISCOVERYTEST_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "childprocess.h"
#include "discovery/deviceinfo.h"
#include "discovery/ibluetoothmanager.h"
#include "discovery/ihotspotmanager.h"
#include "discovery/ipairingservice.h"
#include "tcpmngr/iservice.h"
#include "tempdir.h"
#include "testbus.h"
#include "testutils.h"
#include "wifiap/wirelessdevinfo.h"

namespace Nevra {
class DiscoveryService;
class NevraServer;
}  // namespace Nevra

namespace disctest {

Nevra::DiscoveryService& Discovery();
Nevra::NevraServer& Server();

// The PC's side of the test link inside the suite's own network namespace.
inline const char* const kPcIface = "vpc";
inline const char* const kPhoneIface = "vphone";

// What the doubles did, in order, each entry with the number of command lines the stand-in
// daemon had recorded by then, so the order of both can be checked together.
struct Entry {
    std::string what;
    size_t busCommands;
    std::chrono::steady_clock::time_point at;
};
class Journal {
public:
    void Add(const std::string& what);
    std::vector<std::string> Names();
    std::vector<Entry> Entries();
    size_t Count(const std::string& what);
    void Clear();
    TestBusService bus;

private:
    std::mutex mMutex;
    std::vector<Entry> mEntries;
};
Journal& Log();

// Creates the veth pair anew (a phone that ran in its own namespace took the other end with it).
void ResetLink();
// The hotspot: puts its address on the PC's end of the link, as the real hotspot would on its
// interface, and takes it away at stop.
class HotspotDouble : public Nevra::IHotspotManager {
public:
    int Start(const std::string& name, Nevra::WirelessDevInfo& info) override;
    int ResetAp(const std::string& name, Nevra::WirelessDevInfo& info) override;
    int Stop() override;
    bool IsWifiConnected() const override { return stations.load(); }
    std::atomic<int> failCode{0};
    std::atomic<bool> withAddress{true};
    std::atomic<bool> stations{false};
    std::atomic<int> generation{0};

private:
    void Fill(Nevra::WirelessDevInfo& info);
    std::mutex mMutex;
    std::string mAddress;
};

class BluetoothDouble : public Nevra::IBluetoothManager {
public:
    int Start(Nevra::WirelessDevInfo& info) override;
    int ReStart(Nevra::WirelessDevInfo& info) override;
    int Stop() override;
    std::atomic<int> failCode{0};
};

class PairingDouble : public Nevra::IPairingService {
public:
    void SetDeviceInfo(const Nevra::DeviceInfo& info) override;
    int Start() override;
    int Stop() override;
    int AuthentProcess(int session, const unsigned char* data, int length) override;
    Nevra::DeviceInfo Info();
    std::vector<std::string> Messages();
    int LastSession() const { return lastSession.load(); }
    // When a phone's record last arrived.
    std::chrono::steady_clock::time_point PhoneAt();
    std::atomic<int> failCode{0};
    std::atomic<int> lastSession{-1};

private:
    std::mutex mMutex;
    Nevra::DeviceInfo mInfo;
    std::chrono::steady_clock::time_point mPhoneAt;
    std::vector<std::string> mMessages;
};

class KeyboardDouble : public Nevra::IService {
public:
    int Start() override;
    int Stop() override;
    std::atomic<int> failCode{0};
};

struct Report {
    int status;
    Nevra::WirelessDevInfo info;
    std::chrono::steady_clock::time_point at;
};

// The library as the suites run it: a private home folder with a settings file, the daemon on
// the private bus, the link in the suite's namespace, the doubles registered and the
// discovery service's reports recorded. Made once per test program.
class Rig {
public:
    void SetUp();
    void TearDown();
    // Quiet doubles, no rebuild in sight, nothing recorded.
    void Reset();
    std::vector<Report> Reports();
    size_t ReportsWith(int status);
    std::vector<int> Errors();

    HotspotDouble hotspot;
    BluetoothDouble bluetooth;
    PairingDouble pairing;
    KeyboardDouble keyboard;

private:
    std::unique_ptr<NevraTest::TempDir> mHome;
    std::mutex mMutex;
    std::vector<Report> mReports;
    std::vector<int> mErrors;
};
Rig& TheRig();

// Sets the rig up once for a test program: ::testing::AddGlobalTestEnvironment(new RigEnvironment).
class RigEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TheRig().SetUp(); }
    void TearDown() override { TheRig().TearDown(); }
};

using NevraTest::WaitFor;

// The simulated phone in a network namespace of its own, handed the far end of the link, which
// it configures with its address before it probes for the PC.
class SimPhone {
public:
    bool Start(const std::string& address, const std::string& broadcast, const std::vector<std::string>& extra = {});
    // The next event line of the given kind; null after an error event, the end of output or
    // waitMs without a line.
    Json::Value Next(const std::string& event, int waitMs = 20000);
    // Sends a frame of this text on the session.
    void Send(const std::string& text);
    // One line of the phone's input as it is ("pin <digits>", "consult <hex>", ...).
    void Command(const std::string& line);
    // Ends the session; the phone stays on the link.
    bool Leave();
    // Every event line read so far, for failure messages.
    std::string Dump() const;
    // The phone's process, whose network namespace holds its end of the link.
    pid_t Pid() const { return mChild.Pid(); }

private:
    NevraTest::Child mChild;
    std::vector<Json::Value> mSeen;
};

// The command lines that opened and closed firewall ports, by port.
std::vector<int> PortsOpened(const std::vector<std::string>& commands);
std::vector<int> PortsClosed(const std::vector<std::string>& commands);

}  // namespace disctest

#endif
