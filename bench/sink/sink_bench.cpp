// Media path of the sink fed by the simulated phone over loopback.
// Prints one "name: value unit" line per figure; not run by ctest.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <fstream>

#include "miravosink.h"
#include "phoneprocess.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::PhoneProcess;
using NevraTest::TempDir;
using NevraTest::ToHex;

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

uint64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Quiet(const char*, const char*, const char*, ...) {}
LogFunctionGroup g_logs = {&Quiet, &Quiet, &Quiet, &Quiet};

struct Run {
    std::mutex lock;
    std::condition_variable cond;
    size_t units = 0;
    size_t expected = 0;
    uint64_t bytes = 0;
    uint64_t firstNs = 0;
    uint64_t lastNs = 0;
    double firstCpu = 0;
    double lastCpu = 0;
    std::vector<uint64_t> arrivalNs;
};
Run* g_run = nullptr;

int OnUnit(const unsigned char* data, unsigned len, long, long, FrameInfo*)
{
    uint64_t now = MonotonicNs();
    Run& r = *g_run;
    std::lock_guard<std::mutex> lock(r.lock);
    if (r.units == 0) {
        r.firstNs = now;
        r.firstCpu = CpuSeconds();
    }
    (void)data;
    r.arrivalNs.push_back(now);
    ++r.units;
    r.bytes += len;
    r.lastNs = now;
    if (r.units == r.expected) {
        r.lastCpu = CpuSeconds();
        r.cond.notify_all();
    }
    return 0;
}

int OnEvent(int, unsigned, char*)
{
    return 0;
}

bool Cast(Run& run, const std::vector<std::string>& phoneArgs, int timeoutS, const std::string& report)
{
    g_run = &run;
    run.arrivalNs.reserve(run.expected);
    PhoneProcess phone;
    std::vector<std::string> args = {"cast", "--key", ToHex(kKey, 16), "--timeout", "120", "--report", report};
    args.insert(args.end(), phoneArgs.begin(), phoneArgs.end());
    if (!phone.Start(args)) {
        std::fprintf(stderr, "the simulated phone did not start\n");
        return false;
    }
    IMiravoService* service = MiravoServiceFactory::CreateService(16, "Nevra", &g_logs);
    IMiravoListener listener;
    listener.onEventCallback = &OnEvent;
    listener.videoDataCallback = &OnUnit;
    service->RegisterListener(&listener);
    VelDeviceCapability cap = {1, 60, -1, 20000000, 3000000, 20000000, 0, 0, 0, 0, 0, 0, 0};
    service->SetDeviceCapability(&cap);
    service->Connect("127.0.0.1", "127.0.0.1", phone.Port(), kKey);
    bool done;
    {
        std::unique_lock<std::mutex> lock(run.lock);
        done = run.cond.wait_for(lock, std::chrono::seconds(timeoutS), [&run] { return run.units >= run.expected; });
    }
    service->DisconnectDevice();
    MiravoServiceFactory::DestroyService(service);
    phone.Wait(10000);
    g_run = nullptr;
    if (!done) {
        std::fprintf(stderr, "only %zu of %zu units arrived\n", run.units, run.expected);
    }
    return done;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

double RawCtrMBps(size_t unitSize, uint64_t totalBytes)
{
    std::vector<unsigned char> buf(unitSize, 0x5a);
    unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint64_t done = 0;
    uint64_t start = MonotonicNs();
    while (done < totalBytes) {
        int len = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv);
        EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
        EVP_DecryptFinal_ex(ctx, buf.data() + len, &len);
        done += buf.size();
        iv[15]++;
    }
    double seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(done) / 1e6 / seconds;
}
} // namespace

int main()
{
    // A 20 Mbit/s stream at 60 fps: units of 41,667 bytes, sent paced for 5 seconds
    // in 1,400-byte RTP payloads, each unit stamped with its send time.
    const int fps = 60;
    const int seconds = 5;
    const size_t unitSize = 20000000 / 8 / fps;
    TempDir dir;
    Run paced;
    paced.expected = static_cast<size_t>(fps * seconds);
    if (!Cast(paced, {"--synthetic-au", std::to_string(unitSize), "--count", std::to_string(paced.expected), "--fps",
                      std::to_string(fps), "--paced", "--stamp", "--max-payload", "1400"},
              seconds + 30, dir / "paced.json")) {
        return 1;
    }
    // Latency: from the moment the phone sent a unit's last packet to the unit's callback.
    Json::Value report;
    {
        std::ifstream in(dir / "paced.json");
        Json::CharReaderBuilder builder;
        std::string errors;
        Json::parseFromStream(builder, in, &report, &errors);
    }
    const Json::Value& sent = report["sessions"][0]["sent_ns"];
    std::vector<double> latencyUs;
    for (Json::ArrayIndex i = 0; i < sent.size() && i < paced.arrivalNs.size(); ++i) {
        latencyUs.push_back((static_cast<double>(paced.arrivalNs[i]) - sent[i].asDouble()) / 1000.0);
    }
    double streamSeconds = static_cast<double>(paced.lastNs - paced.firstNs) / 1e9;
    std::printf("stream_bitrate: %.2f Mbit/s\n", static_cast<double>(paced.bytes) * 8 / 1e6 / streamSeconds);
    std::printf("cpu_per_stream_second: %.2f ms\n", (paced.lastCpu - paced.firstCpu) * 1000 / streamSeconds);
    std::printf("latency_p50: %.1f us\n", Percentile(latencyUs, 0.5));
    std::printf("latency_p99: %.1f us\n", Percentile(latencyUs, 0.99));
    std::printf("latency_max: %.1f us\n", Percentile(latencyUs, 1.0));

    // Throughput: the phone sends prebuilt 1 MiB units as fast as loopback takes them.
    const size_t bigUnit = 1 << 20;
    Run flood;
    flood.expected = 1000;
    if (!Cast(flood, {"--synthetic-au", std::to_string(bigUnit), "--count", std::to_string(flood.expected), "--prebuilt",
                      "--max-payload", "65000"},
              120, dir / "flood.json")) {
        return 1;
    }
    double floodSeconds = static_cast<double>(flood.lastNs - flood.firstNs) / 1e9;
    double pathMBps = static_cast<double>(flood.bytes) / 1e6 / floodSeconds;
    double rawMBps = RawCtrMBps(bigUnit, flood.bytes);
    std::printf("path_decrypt_throughput: %.0f MB/s\n", pathMBps);
    std::printf("raw_aes128ctr_throughput: %.0f MB/s\n", rawMBps);
    std::printf("path_to_raw_ratio: %.2f ratio\n", pathMBps / rawMBps);
    std::printf("path_cpu_per_GB: %.0f ms\n", (flood.lastCpu - flood.firstCpu) * 1000 / (static_cast<double>(flood.bytes) / 1e9));
    return 0;
}
