/*
 * Builds the surroundings in which the discovery library is tested: doubles for the hotspot,
 * Bluetooth, pairing and keyboard, a rig that registers them, and a phone run as a child process.
 * The doubles log their starts and stops in one shared journal, which also owns the test bus, so
 * calls and daemon commands can be put in order. The rig is set up once, can be reset between
 * tests, and collects reports and errors through callbacks. The phone takes text commands and
 * answers with JSON event lines, read in sequence.
 */
#include "discoverytest.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "discovery/discoveryservice.h"
#include "phoneprocess.h"
#include "server/nevraserver.h"
#include "testutils.h"

namespace disctest {

void Journal::Add(const std::string& what)
{
    // Read before the lock is taken, so mMutex is not held during a call into the bus.
    size_t commands = bus.Commands().size();
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back({what, commands, std::chrono::steady_clock::now()});
}

std::vector<std::string> Journal::Names()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> names;
    for (const auto& e : mEntries) {
        names.push_back(e.what);
    }
    return names;
}

std::vector<Entry> Journal::Entries()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

size_t Journal::Count(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& e : mEntries) {
        n += e.what == what ? 1 : 0;
    }
    return n;
}

void Journal::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}

Journal& Log()
{
    static Journal journal;
    return journal;
}

// Deleting one end of a veth pair removes the other too. The delete may fail when there is no link
// yet, hence the semicolon after it. Addresses on the old link are lost, so they must be added
// after this call.
void ResetLink()
{
    // Only ever run inside the suite's own network namespace (the suites start under unshare).
    NevraTest::RunCommand(std::string("ip link del ") + kPcIface + " 2>/dev/null; ip link set lo up; ip link add " +
                          kPcIface + " type veth peer name " + kPhoneIface + " && ip link set " + kPcIface + " up");
}

void HotspotDouble::Fill(Nevra::WirelessDevInfo& info)
{
    int gen = ++generation;
    info.mSsid = "ssid" + std::to_string(gen);
    // The number stays within 1000 to 9999, so the text is always eight characters: generation 1
    // gives pass1001, 9000 gives pass1000.
    std::string pass = "pass" + std::to_string(1000 + gen % 9000);
    // copy() writes no terminating zero; the bytes after the text stay as the caller left them.
    pass.copy(info.mPassphrase, sizeof(info.mPassphrase) - 1);
}

int HotspotDouble::Start(const std::string& name, Nevra::WirelessDevInfo& info)
{
    (void)name;
    Log().Add("hotspot start");
    // A failed start is already in the journal, but leaves info and the link untouched.
    if (failCode != 0) {
        return failCode;
    }
    Fill(info);
    if (withAddress) {
        // Held across the command too, so Stop() cannot remove the address before it has been
        // added. The address is the caller's; Fill() does not set it.
        std::lock_guard<std::mutex> lock(mMutex);
        mAddress = info.mIp;
        NevraTest::RunCommand("ip addr add " + mAddress + "/24 dev " + kPcIface);
    }
    return 0;
}

int HotspotDouble::ResetAp(const std::string& name, Nevra::WirelessDevInfo& info)
{
    (void)name;
    Log().Add("hotspot reset");
    Fill(info);
    return 0;
}

int HotspotDouble::Stop()
{
    Log().Add("hotspot stop");
    std::lock_guard<std::mutex> lock(mMutex);
    // Empty when no address was added or it is already gone, so a repeated stop is only logged.
    if (!mAddress.empty()) {
        NevraTest::RunCommand("ip addr del " + mAddress + "/24 dev " + kPcIface + " 2>/dev/null");
        mAddress.clear();
    }
    return 0;
}

int BluetoothDouble::Start(Nevra::WirelessDevInfo& info)
{
    Log().Add("bluetooth start");
    info.mBtMac = "11:22:33:44:55:66";
    info.mBtName = "pc-bt";
    // The info is filled in even when a failure code is returned.
    return failCode;
}

int BluetoothDouble::ReStart(Nevra::WirelessDevInfo& info)
{
    Log().Add("bluetooth restart");
    info.mBtMac = "11:22:33:44:55:66";
    return 0;
}

int BluetoothDouble::Stop()
{
    Log().Add("bluetooth stop");
    return 0;
}

void PairingDouble::SetDeviceInfo(const Nevra::DeviceInfo& info)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mInfo = info;
    // A record without a remote id is stored but does not move the time PhoneAt() gives.
    if (!info.remoteId.empty()) {
        mPhoneAt = std::chrono::steady_clock::now();
    }
}

std::chrono::steady_clock::time_point PairingDouble::PhoneAt()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPhoneAt;
}

int PairingDouble::Start()
{
    Log().Add("pairing start");
    return failCode;
}

int PairingDouble::Stop()
{
    Log().Add("pairing stop");
    return 0;
}

int PairingDouble::AuthentProcess(int session, const unsigned char* data, int length)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Copied by length, so zero bytes inside the message are kept. The length must not be
    // negative.
    mMessages.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    lastSession = session;
    return 0;
}

Nevra::DeviceInfo PairingDouble::Info()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mInfo;
}

std::vector<std::string> PairingDouble::Messages()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

int KeyboardDouble::Start()
{
    Log().Add("keyboard start");
    return failCode;
}

int KeyboardDouble::Stop()
{
    Log().Add("keyboard stop");
    return 0;
}

void Rig::SetUp()
{
    mHome = std::make_unique<NevraTest::TempDir>();
    // The home folder, settings, bus and link are prepared before the library's singletons are
    // fetched below.
    setenv("HOME", mHome->Path().c_str(), 1);
    NevraTest::RunCommand("mkdir -p " + *mHome / "Tavlio");
    NevraTest::WriteFile(*mHome / "Tavlio/tavlio.conf", "[Pivora]\ndevicename=TestPC\n");
    Log().bus.Start();
    ResetLink();
    Nevra::DiscoveryService& discovery = SingletonNew<Nevra::DiscoveryService>::GetInstance();
    SingletonNew<Nevra::NevraServer>::GetInstance().RegLinkManagers(&hotspot, &bluetooth);
    discovery.RegPairingService(&pairing);
    discovery.RegKeyboardService(&keyboard);
    // The callback captures this, so the rig must live as long as the service may report.
    discovery.RegOnUpdateWifiInfoCb([this](Nevra::WifiApStatus status, Nevra::WirelessDevInfo& info) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.push_back({status, info, std::chrono::steady_clock::now()});
    });
    discovery.RegNotifyErrorCb([this](int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        mErrors.push_back(code);
    });
    Nevra::DiscoveryService::sWatchStepMs = 5;
}

void Rig::TearDown()
{
    // Stopped before the bus, so command lines issued during the stop still find the daemon.
    SingletonNew<Nevra::NevraServer>::GetInstance().Stop();
    Log().bus.Stop();
}

// The hotspot's generation runs on, so network names stay distinct across tests. The bus's
// recorded commands and the pairing double's messages are kept as well.
void Rig::Reset()
{
    hotspot.failCode = 0;
    hotspot.withAddress = true;
    hotspot.stations = false;
    bluetooth.failCode = 0;
    pairing.failCode = 0;
    keyboard.failCode = 0;
    Nevra::DiscoveryService::sRefreshLimit = 1000000;
    SingletonNew<Nevra::DiscoveryService>::GetInstance().RegOnDeviceAuthentCb(nullptr);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.clear();
        mErrors.clear();
    }
    Log().Clear();
}

std::vector<Report> Rig::Reports()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports;
}

size_t Rig::ReportsWith(int status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& r : mReports) {
        n += r.status == status ? 1 : 0;
    }
    return n;
}

std::vector<int> Rig::Errors()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
}

Nevra::DiscoveryService& Discovery()
{
    return SingletonNew<Nevra::DiscoveryService>::GetInstance();
}

Nevra::NevraServer& Server()
{
    return SingletonNew<Nevra::NevraServer>::GetInstance();
}

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

namespace {
// Returns the link text that identifies a process's network namespace, pid 0 meaning this process.
// Empty if it cannot be read, for instance because the process has gone.
std::string NetNs(pid_t pid)
{
    char buf[64] = {};
    std::string path = pid == 0 ? "/proc/self/ns/net" : "/proc/" + std::to_string(pid) + "/ns/net";
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
}  // namespace

bool SimPhone::Start(const std::string& address, const std::string& broadcast, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"discovery", "--iface", kPhoneIface, "--addr", address + "/24",
                                     "--broadcast", broadcast, "--device-id", "phone-abc",
                                     "--device-name", "Pixel"};
    args.insert(args.end(), extra.begin(), extra.end());
    NevraTest::Launch launch = NevraTest::PhoneProcess::Command(args);
    // unshare replaces itself with the phone program instead of forking, so the child's pid is the
    // phone's and names its namespace.
    launch.argv.insert(launch.argv.begin(), {"unshare", "-n"});
    launch.file = "unshare";
    if (!mChild.Start(launch)) {
        return false;
    }
    // The link end can move only once the phone has its own namespace.
    std::string ours = NetNs(0);
    // Until unshare has taken effect the child still shows our namespace, and moving the link then
    // would leave it here.
    if (!WaitFor([&] {
            std::string ns = NetNs(mChild.Pid());
            return !ns.empty() && ns != ours;
        })) {
        return false;
    }
    // Stays a failure unless the command reports its own status.
    int status = -1;
    NevraTest::RunCommand(std::string("ip link set ") + kPhoneIface + " netns " + std::to_string(mChild.Pid()),
                          &status);
    return status == 0;
}

// Events of other kinds are consumed on the way: waiting for "consult" passes over a "handshake",
// which a later call cannot return. The wait applies to each line, not to the whole call.
Json::Value SimPhone::Next(const std::string& event, int waitMs)
{
    std::string line;
    while (mChild.ReadLine(line, waitMs)) {
        Json::Value v;
        Json::Reader().parse(line, v);
        mSeen.push_back(v);
        // Tested before the error check, so a caller can ask for "error" itself.
        if (v["event"].asString() == event) {
            return v;
        }
        if (v["event"].asString() == "error") {
            break;
        }
    }
    return Json::Value();
}

void SimPhone::Send(const std::string& text)
{
    Command("send " + text);
}

void SimPhone::Command(const std::string& line)
{
    mChild.WriteLine(line);
}

bool SimPhone::Leave()
{
    mChild.WriteLine("close");
    return !Next("left").isNull();
}

// Holds only what Next() has read; an event still waiting in the phone's output does not appear.
std::string SimPhone::Dump() const
{
    std::string text;
    for (const auto& v : mSeen) {
        text += Json::FastWriter().write(v);
    }
    return text;
}

namespace {
// Takes the number right after the verb, at most one per command, keeping order and duplicates.
// With " --randomPort ", a line ending in "--randomPort 8090 tcp" gives 8090, as stoi stops at the
// space; it throws if no number follows.
std::vector<int> PortsWith(const std::vector<std::string>& commands, const std::string& verb)
{
    std::vector<int> ports;
    for (const auto& c : commands) {
        size_t at = c.find(verb);
        if (at != std::string::npos) {
            ports.push_back(std::stoi(c.substr(at + verb.size())));
        }
    }
    return ports;
}
}  // namespace

std::vector<int> PortsOpened(const std::vector<std::string>& commands)
{
    // The trailing space keeps this from matching " --randomPortDel ", which would count closed
    // ports as opened.
    return PortsWith(commands, " --randomPort ");
}

std::vector<int> PortsClosed(const std::vector<std::string>& commands)
{
    return PortsWith(commands, " --randomPortDel ");
}

}  // namespace disctest
