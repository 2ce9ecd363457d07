// How long the library takes from NevraServer::Start to the QR record, a phone from its first
// probe to an open session, and from its first probe to the cast start (handshake, PIN
// exchange, consult), each split into its steps. Every figure is one
// "name: value unit" line. Medians of a few runs.
//
//   build/bench/discovery/discovery_bench
//
// It re-runs itself inside a fresh network namespace with a private system bus, where the
// hotspot's addresses exist; nothing leaves that namespace.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "authent/authentservice.h"
#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "server/nevraserver.h"

using namespace disctest;
using namespace Nevra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 7;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A phone event's monotonic stamp (seconds) on the steady clock.
Clock::time_point At(const Json::Value& event)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(event["t"].asDouble())));
}

Clock::time_point EntryAt(const std::string& what)
{
    for (const auto& e : Log().Entries()) {
        if (e.what == what) {
            return e.at;
        }
    }
    return Clock::time_point();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Figures {
    std::map<std::string, std::vector<double>> values;
    void Add(const std::string& name, double ms) { values[name].push_back(ms); }
    double Get(const std::string& name) const { return Median(values.at(name)); }
};

void PrintSteps(const Figures& f, const std::string& total, const std::vector<std::string>& steps)
{
    double whole = f.Get(total);
    std::printf("%s: %.2f ms\n", total.c_str(), whole);
    for (const auto& s : steps) {
        std::printf("%s_share: %.1f %%\n", s.c_str(), whole > 0 ? 100.0 * f.Get(s) / whole : 0.0);
    }
}

int Run()
{
    Rig& rig = TheRig();
    rig.SetUp();
    NevraServer& server = SingletonNew<NevraServer>::GetInstance();
    Figures f;
    for (int run = 0; run < RUNS; ++run) {
        rig.Reset();
        ResetLink();
        Clock::time_point start = Clock::now();
        if (server.Start() != 0) {
            std::fprintf(stderr, "library start failed\n");
            return 1;
        }
        Clock::time_point qr = rig.Reports().front().at;
        Clock::time_point hotspot = EntryAt("hotspot start");
        Clock::time_point bluetooth = EntryAt("bluetooth start");
        Clock::time_point pairing = EntryAt("pairing start");
        f.Add("start_to_qr", Ms(qr - start));
        f.Add("start_sink_adapter", Ms(hotspot - start));
        f.Add("start_hotspot", Ms(bluetooth - hotspot));
        f.Add("start_bluetooth_and_tcp_servers", Ms(pairing - bluetooth));
        f.Add("start_pairing_and_discovery", Ms(qr - pairing));

        DeviceInfo device = SingletonNew<DiscoveryService>::GetInstance().GetDeviceInfo();
        std::string phoneIp = device.localIp.substr(0, device.localIp.size() - 1) + "2";
        SimPhone phone;
        if (!phone.Start(phoneIp, device.broadCastIp)) {
            std::fprintf(stderr, "phone did not start\n");
            return 1;
        }
        Json::Value probe = phone.Next("probe");
        Json::Value announce = phone.Next("announce");
        Json::Value connected = phone.Next("connected");
        Json::Value session = phone.Next("session");
        if (session.isNull() || !WaitFor([&] { return rig.pairing.Info().remoteId == "phone-abc"; })) {
            std::fprintf(stderr, "no session: %s\n", phone.Dump().c_str());
            return 1;
        }
        Clock::time_point open = rig.pairing.PhoneAt();
        f.Add("probe_to_session", Ms(open - At(probe)));
        f.Add("probe_discovery_answer", Ms(At(announce) - At(probe)));
        f.Add("probe_tcp_connect", Ms(At(connected) - At(announce)));
        f.Add("probe_naming_frame", Ms(At(session) - At(connected)));
        f.Add("probe_session_delivery", Ms(open - At(session)));
        server.Stop();
    }
    // The pairing as far as the cast start: the real pairing service, the user answering "this
    // time", the phone pairing by the PIN it is given.
    AuthentService& pairing = *Singleton<AuthentService>::GetInstance();
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    std::mutex pinMutex;
    std::string pin;
    pairing.mPinCodeCb = [&](std::string p) {
        std::lock_guard<std::mutex> lock(pinMutex);
        pin = p;
    };
    discovery.RegPairingService(&pairing);
    discovery.RegOnDeviceAuthentCb([](DeviceInfo& info) {
        info.trustType = 1;
        return 1;
    });
    for (int run = 0; run < RUNS; ++run) {
        rig.Reset();
        discovery.RegOnDeviceAuthentCb([](DeviceInfo& info) {
            info.trustType = 1;
            return 1;
        });
        ResetLink();
        if (server.Start() != 0) {
            std::fprintf(stderr, "library start failed\n");
            return 1;
        }
        DeviceInfo device = discovery.GetDeviceInfo();
        std::string phoneIp = device.localIp.substr(0, device.localIp.size() - 1) + "2";
        SimPhone phone;
        if (!phone.Start(phoneIp, device.broadCastIp, {"--pair", "--cast-port", "8090"})) {
            std::fprintf(stderr, "phone did not start\n");
            return 1;
        }
        Json::Value probe = phone.Next("probe");
        Json::Value session = phone.Next("session");
        Json::Value handshake = phone.Next("handshake");
        {
            std::lock_guard<std::mutex> lock(pinMutex);
            phone.Command("pin " + pin);
        }
        Json::Value paired = phone.Next("paired");
        Json::Value consult = phone.Next("consult");
        if (consult.isNull() || !WaitFor([&] { return rig.ReportsWith(AP_CAST_CONNECTED) == 1; })) {
            std::fprintf(stderr, "no cast start: %s\n", phone.Dump().c_str());
            return 1;
        }
        Clock::time_point castStart = rig.Reports().back().at;
        f.Add("probe_to_cast_start", Ms(castStart - At(probe)));
        f.Add("pair_discovery", Ms(At(session) - At(probe)));
        f.Add("pair_handshake", Ms(At(handshake) - At(session)));
        f.Add("pair_exchange", Ms(At(paired) - At(handshake)));
        // The PC starts the cast as it answers the consult: both count as one step.
        f.Add("pair_consult_and_cast_start", Ms(castStart - At(paired)));
        server.Stop();
    }
    pairing.mPinCodeCb = nullptr;

    PrintSteps(f, "start_to_qr",
               {"start_sink_adapter", "start_hotspot", "start_bluetooth_and_tcp_servers", "start_pairing_and_discovery"});
    PrintSteps(f, "probe_to_session",
               {"probe_discovery_answer", "probe_tcp_connect", "probe_naming_frame", "probe_session_delivery"});
    PrintSteps(f, "probe_to_cast_start",
               {"pair_discovery", "pair_handshake", "pair_exchange", "pair_consult_and_cast_start"});
    // Reference in the same run: a plain TCP connect across the same link, which any session needs.
    std::printf("reference_link_tcp_connect: %.2f ms\n", f.Get("probe_tcp_connect"));
    rig.TearDown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    (void)argc;
    if (getenv("NEVRA_DISCOVERY_BENCH_INSIDE") == nullptr) {
        setenv("NEVRA_DISCOVERY_BENCH_INSIDE", "1", 1);
        std::string wrapper = std::string(NEVRA_SOURCE_DIR) + "/tests/support/with-system-bus.sh";
        execl(wrapper.c_str(), wrapper.c_str(), "unshare", "-rn", argv[0], static_cast<char*>(nullptr));
        std::perror("exec");
        return 1;
    }
    return Run();
}
