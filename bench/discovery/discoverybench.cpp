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
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../smoke.h"
#include "authent/authentservice.h"
#include "castsink/castsinkservice.h"
#include "mediatestsupport.h"
#include "tempdir.h"
#include "videodecoder/videodecoder.h"
#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "server/nevraserver.h"

using namespace disctest;
using namespace Nevra;
using Clock = std::chrono::steady_clock;

namespace {

const int RUNS = BenchSize(7, 1);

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

// The real pairing service with the user answering "this time"; the phone pairs by the PIN
// it is handed.
class Pairer {
public:
    struct Events {
        Json::Value probe, session, handshake, paired;
    };
    Pairer()
    {
        mPairing.mPinCodeCb = [this](std::string p) {
            std::lock_guard<std::mutex> lock(mPinMutex);
            mPin = p;
        };
        mDiscovery.RegPairingService(&mPairing);
    }
    ~Pairer()
    {
        mPairing.mPinCodeCb = nullptr;
        mDiscovery.RegPairingService(&TheRig().pairing);
    }
    // Starts the library and the phone, and runs them as far as the pairing.
    bool Run(SimPhone& phone, const std::vector<std::string>& phoneArgs, Events& e)
    {
        TheRig().Reset();
        mDiscovery.RegOnDeviceAuthentCb([](DeviceInfo& info) {
            info.trustType = 1;
            return 1;
        });
        ResetLink();
        if (SingletonNew<NevraServer>::GetInstance().Start() != 0) {
            return false;
        }
        DeviceInfo device = mDiscovery.GetDeviceInfo();
        std::string phoneIp = device.localIp.substr(0, device.localIp.size() - 1) + "2";
        std::vector<std::string> args = {"--pair"};
        args.insert(args.end(), phoneArgs.begin(), phoneArgs.end());
        if (!phone.Start(phoneIp, device.broadCastIp, args)) {
            return false;
        }
        e.probe = phone.Next("probe");
        e.session = phone.Next("session");
        e.handshake = phone.Next("handshake");
        {
            std::lock_guard<std::mutex> lock(mPinMutex);
            phone.Command("pin " + mPin);
        }
        e.paired = phone.Next("paired");
        return !e.paired.isNull();
    }

private:
    AuthentService& mPairing = *Singleton<AuthentService>::GetInstance();
    DiscoveryService& mDiscovery = SingletonNew<DiscoveryService>::GetInstance();
    std::mutex mPinMutex;
    std::string mPin;
};

// The whole first cast, once: a stopped decoder is not started again in the same process, so
// this runs before any other start. The RTSP dialogue ends when the first access unit reaches
// the player (the cast status turns 1), seen by polling every 0.2 ms.
bool FirstCast(Figures& f)
{
    Rig& rig = TheRig();
    NevraTest::TempDir dir;
    std::string clip = MediaTest::MakeClip(dir.Path(), "clip", 540, 1170, 20);
    std::atomic<int64_t> firstFrameNs{0};
    VideoDecoder& decoder = SingletonNew<VideoDecoder>::GetInstance();
    decoder.RegisterPlayCallback([&firstFrameNs](unsigned char*, int, int) {
        int64_t zero = 0;
        firstFrameNs.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    });
    decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
    Pairer pairer;
    SimPhone phone;
    Pairer::Events e;
    if (!pairer.Run(phone, {"--cast-clip", clip}, e)) {
        std::fprintf(stderr, "no pairing: %s\n", phone.Dump().c_str());
        return false;
    }
    NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
    Clock::time_point playing;
    for (int i = 0; i < 150000 && sink.GetCastStatus() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    playing = Clock::now();
    if (!WaitFor([&] { return firstFrameNs.load() != 0 && rig.ReportsWith(AP_CAST_CONNECTED) == 1; })) {
        std::fprintf(stderr, "no first frame: %s\n", phone.Dump().c_str());
        return false;
    }
    Clock::time_point first{Clock::duration(firstFrameNs.load())};
    Clock::time_point castStart = rig.Reports().back().at;
    f.Add("probe_to_first_frame", Ms(first - At(e.probe)));
    f.Add("frame_discovery", Ms(At(e.session) - At(e.probe)));
    f.Add("frame_handshake", Ms(At(e.handshake) - At(e.session)));
    f.Add("frame_exchange", Ms(At(e.paired) - At(e.handshake)));
    f.Add("frame_consult", Ms(castStart - At(e.paired)));
    f.Add("frame_rtsp_dialogue", Ms(playing - castStart));
    f.Add("frame_first_decoded", Ms(first - playing));
    SingletonNew<NevraServer>::GetInstance().Stop();
    decoder.RegisterPlayCallback(nullptr);
    return true;
}

int Run()
{
    Rig& rig = TheRig();
    rig.SetUp();
    NevraServer& server = SingletonNew<NevraServer>::GetInstance();
    Figures f;
    if (!FirstCast(f)) {
        std::fprintf(stderr, "first cast failed\n");
        return 1;
    }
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
    // The pairing as far as the cast start.
    Pairer pairer;
    for (int run = 0; run < RUNS; ++run) {
        SimPhone phone;
        Pairer::Events e;
        Json::Value consult;
        if (!pairer.Run(phone, {"--cast-port", "8090"}, e) || (consult = phone.Next("consult")).isNull() ||
            !WaitFor([&] { return rig.ReportsWith(AP_CAST_CONNECTED) == 1; })) {
            std::fprintf(stderr, "no cast start: %s\n", phone.Dump().c_str());
            return 1;
        }
        Clock::time_point castStart = rig.Reports().back().at;
        f.Add("probe_to_cast_start", Ms(castStart - At(e.probe)));
        f.Add("pair_discovery", Ms(At(e.session) - At(e.probe)));
        f.Add("pair_handshake", Ms(At(e.handshake) - At(e.session)));
        f.Add("pair_exchange", Ms(At(e.paired) - At(e.handshake)));
        // The PC starts the cast as it answers the consult: both count as one step.
        f.Add("pair_consult_and_cast_start", Ms(castStart - At(e.paired)));
        server.Stop();
    }

    PrintSteps(f, "start_to_qr",
               {"start_sink_adapter", "start_hotspot", "start_bluetooth_and_tcp_servers", "start_pairing_and_discovery"});
    PrintSteps(f, "probe_to_session",
               {"probe_discovery_answer", "probe_tcp_connect", "probe_naming_frame", "probe_session_delivery"});
    PrintSteps(f, "probe_to_first_frame",
               {"frame_discovery", "frame_handshake", "frame_exchange", "frame_consult", "frame_rtsp_dialogue",
                "frame_first_decoded"});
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
