// The heartbeat server under floods of other stations: how many connections it takes a second,
// how many handshakes the kernel had to drop, the processor time the server spends, and how long
// a phone that speaks at once waits for its first heartbeat reply. Last, how long a phone that
// says nothing keeps its waiting place among silent stations that reconnect the moment they are
// closed (the limit of admission before a peer has said anything), coming after the flood began
// or before it. Every figure is one "name: value unit" line. The connect/close flood (its peers on
// eight threads, as other devices are not slowed by a busy PC) runs twice: on the host as it is
// (the reference) and beside stress-ng keeping every processor busy twice over, where the accept
// loop gets the processor seldom and must still empty the queue before the kernel drops
// handshakes, the phone's among them (a timed connect of the phone every 25 ms); there also by
// number of accept threads, each number in five rounds taken in turn (the host's load drifts),
// with its worst and total over the rounds, beside the threads each number costs at idle.
//
//   build/bench/connection/connection_accept_bench
//
// Run as root it moves into a network namespace of its own first, so that the kernel's counts of
// dropped handshakes are this run's alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <netinet/tcp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../smoke.h"
#include "childprocess.h"
#include "connectmngr/heartbeathandler.h"
#include "conntest.h"
#include "tcpmngr/tcpserver.h"

using namespace conntest;
using namespace Nevra;
using Clock = std::chrono::steady_clock;

namespace {

const double kFloodSeconds = BenchSize(6.0, 0.5);
const double kSilentLimitSeconds = BenchSize(60.0, 1.0);
const double kSilentWarmSeconds = BenchSize(20.0, 0.2);
const int kRounds = BenchSize(5, 1);

LoopbackDevice g_device;

double ThreadCpu()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Since(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A connection from source, given up after waitMs; -1 then.
int ConnectWithin(const std::string& source, int port, int waitMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    struct sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (poll(&p, 1, waitMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

struct Server {
    explicit Server(int accepters = TcpServer::ACCEPT_THREADS)
    {
        server = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
        server->SetAcceptThreads(accepters);
        server->mSessionStatusCb = [](int) {};
        server->mSessionConnectedCb = [this](std::shared_ptr<TcpSession>&) { ++sessions; };
        server->Start();
        port = server->GetListenPort();
    }
    ~Server() { server->Stop(); }
    std::shared_ptr<TcpServer> server;
    int port = 0;
    std::atomic<long> sessions{0};
};

// A phone that speaks at once, every quarter second while the flood lasts: milliseconds from its
// first try to its heartbeat reply.
struct Probes {
    std::vector<double> ms;
    int tries = 0;
    int resent = 0;  // connects whose handshake the kernel had to send again
};

// Segments the connection had to send again so far, its handshake included.
unsigned Retransmits(int fd)
{
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_total_retrans : 0;
}

// Every processor kept busy several times over while it lives (none when stress-ng is missing).
class LoadedHost {
public:
    LoadedHost()
    {
        if (BenchSmoke()) {
            return;  // a smoke run only shows the flood still runs; it loads nobody's host
        }
        const unsigned hogs = 2 * std::max(1u, std::thread::hardware_concurrency());
        NevraTest::Launch launch;
        launch.argv = {"stress-ng", "--cpu", std::to_string(hogs), "--quiet"};
        mStarted = mChild.Start(launch);
        // Until the hogs run: a bare start would measure an idle host for its first moments.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (mStarted && HostLoad() < 0.9 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~LoadedHost()
    {
        if (mStarted) {
            kill(mChild.Pid(), SIGTERM);
            mChild.Wait(10000);
        }
    }
    bool Started() const { return mStarted; }

private:
    // Share of the processors busy over the last tenth of a second.
    static double HostLoad()
    {
        auto busy = []() {
            std::ifstream stat("/proc/stat");
            std::string cpu;
            long long v[8] = {};
            stat >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
            const long long idle = v[3] + v[4];
            return std::make_pair(v[0] + v[1] + v[2] + v[5] + v[6] + v[7], idle);
        };
        const auto a = busy();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto b = busy();
        const double work = static_cast<double>(b.first - a.first);
        const double all = work + static_cast<double>(b.second - a.second);
        return all > 0 ? work / all : 0.0;
    }
    NevraTest::Child mChild;
    bool mStarted = false;
};

void ProbeOnce(int port, Probes& probes)
{
    ++probes.tries;
    const Clock::time_point start = Clock::now();
    int fd = ConnectWithin("127.0.0.1", port, 5000);
    if (fd < 0) {
        return;
    }
    probes.resent += Retransmits(fd) > 0 ? 1 : 0;
    Frame reply;
    if (SendBytes(fd, Encode(Frame{0x0BEF, 2, 1, kHeartbeatReq})) && ReadFrame(fd, reply, 5000)) {
        probes.ms.push_back(Since(start) * 1000.0);
    }
    close(fd);
}

// The stations of a flood, shared among several threads of their own: other stations are other
// devices, whose pace a busy PC does not slow down.
class Flooders {
public:
    Flooders(int port, const Others& others, int threads)
    {
        const int each = others.count / threads;
        for (int i = 0; i < threads; ++i) {
            mParts.push_back(std::make_unique<Squatters>(port, others.from, each, others.speech, others.reconnect,
                                                         others.allAtOnce));
        }
    }
    long Connects() const
    {
        long sum = 0;
        for (const auto& p : mParts) {
            sum += p->Connects();
        }
        return sum;
    }
    double CpuSeconds() const
    {
        double sum = 0.0;
        for (const auto& p : mParts) {
            sum += p->CpuSeconds();
        }
        return sum;
    }

private:
    std::vector<std::unique_ptr<Squatters>> mParts;
};

// What one flood showed of the phone and the kernel's queue.
struct FloodFigures {
    long dropped = 0;       // handshakes the kernel dropped (-1: not counted)
    double answered = 0.0;  // share of the phone's connects answered, %
    int resent = 0;         // the phone's connects whose handshake was sent again
    double slowest = 0.0;   // the phone's slowest reply, ms
};

FloodFigures Flood(const std::string& name, const Others& others, int probeEveryMs = 250, int threads = 1,
                   int accepters = TcpServer::ACCEPT_THREADS)
{
    Server s(accepters);
    const long drops = ListenDrops();
    Flooders flood(s.port, others, threads);
    const Clock::time_point start = Clock::now();
    const double cpu = ProcessCpuSeconds();
    const double floodCpu = flood.CpuSeconds();
    const double ownCpu = ThreadCpu();
    const long connects = flood.Connects();
    const long sessions = s.sessions.load();
    Probes probes;
    while (Since(start) < kFloodSeconds) {
        const Clock::time_point next = Clock::now() + std::chrono::milliseconds(probeEveryMs);
        ProbeOnce(s.port, probes);
        std::this_thread::sleep_until(next);
    }
    const double wall = Since(start);
    const double serverCpu =
        (ProcessCpuSeconds() - cpu) - (flood.CpuSeconds() - floodCpu) - (ThreadCpu() - ownCpu);
    std::printf("%s_connections_per_s: %.0f 1/s\n", name.c_str(), (flood.Connects() - connects) / wall);
    std::printf("%s_sessions_per_s: %.0f 1/s\n", name.c_str(), (s.sessions.load() - sessions) / wall);
    if (drops >= 0) {
        std::printf("%s_dropped_handshakes: %ld count\n", name.c_str(), ListenDrops() - drops);
    }
    std::printf("%s_server_cpu: %.2f s/s\n", name.c_str(), serverCpu / wall);
    std::sort(probes.ms.begin(), probes.ms.end());
    std::printf("%s_phone_answered: %.0f %%\n", name.c_str(),
                probes.tries > 0 ? 100.0 * static_cast<double>(probes.ms.size()) / probes.tries : 0.0);
    std::printf("%s_phone_connects: %d count\n", name.c_str(), probes.tries);
    std::printf("%s_phone_handshakes_resent: %d count\n", name.c_str(), probes.resent);
    if (!probes.ms.empty()) {
        std::printf("%s_phone_reply_median: %.1f ms\n", name.c_str(), probes.ms[probes.ms.size() / 2]);
        std::printf("%s_phone_reply_max: %.1f ms\n", name.c_str(), probes.ms.back());
    }
    std::fflush(stdout);
    FloodFigures figures;
    figures.dropped = drops >= 0 ? ListenDrops() - drops : -1;
    figures.answered = probes.tries > 0 ? 100.0 * static_cast<double>(probes.ms.size()) / probes.tries : 0.0;
    figures.resent = probes.resent;
    figures.slowest = probes.ms.empty() ? 0.0 : probes.ms.back();
    return figures;
}

// The worst of each figure over the rounds of one number of accept threads, and the drops of all.
void Summary(const std::string& name, const std::vector<FloodFigures>& rounds)
{
    FloodFigures worst;
    worst.answered = 100.0;
    long dropped = 0;
    int resent = 0;
    for (const FloodFigures& f : rounds) {
        worst.dropped = std::max(worst.dropped, f.dropped);
        worst.answered = std::min(worst.answered, f.answered);
        worst.resent = std::max(worst.resent, f.resent);
        worst.slowest = std::max(worst.slowest, f.slowest);
        dropped += std::max(0L, f.dropped);
        resent += f.resent;
    }
    std::printf("%s_rounds: %zu count\n", name.c_str(), rounds.size());
    std::printf("%s_dropped_handshakes_worst: %ld count\n", name.c_str(), worst.dropped);
    std::printf("%s_dropped_handshakes_total: %ld count\n", name.c_str(), dropped);
    std::printf("%s_phone_answered_worst: %.0f %%\n", name.c_str(), worst.answered);
    std::printf("%s_phone_handshakes_resent_total: %d count\n", name.c_str(), resent);
    std::printf("%s_phone_reply_max_worst: %.1f ms\n", name.c_str(), worst.slowest);
    std::fflush(stdout);
}

// How long a phone that says nothing keeps its waiting place among silent stations that
// reconnect the moment they are closed: the flood having run for a while before the phone comes,
// or the phone there first, before any of the stations.
void SilentPhone(int stations, bool phoneFirst)
{
    Server s;
    Clock::time_point start = Clock::now();
    int fd = phoneFirst ? ConnectWithin("127.0.0.1", s.port, 5000) : -1;
    Squatters flood(s.port, Stations(2, stations), stations, Speech::SILENT, true);
    if (!phoneFirst) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kSilentWarmSeconds));
        start = Clock::now();
        fd = ConnectWithin("127.0.0.1", s.port, 5000);
    }
    double kept = 0.0;
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        const int waitMs = static_cast<int>(kSilentLimitSeconds * 1000);
        int ready = poll(&p, 1, waitMs);
        kept = ready == 1 ? Since(start) : kSilentLimitSeconds;
        close(fd);
    }
    std::printf("silent_phone_%s_kept_%d_stations: %.1f s\n", phoneFirst ? "first" : "later", stations, kept);
    std::fflush(stdout);
}

// Threads of the process that hosts both phone channels, at idle, with so many accept threads
// each.
void ThreadsAtIdle(int accepters)
{
    const int before = ThreadCount();
    {
        Server heartbeat(accepters);
        Server control(accepters);
        std::printf("threads_at_idle_two_servers_%d_accept_threads: %d count\n", accepters, ThreadCount() - before);
    }
    std::fflush(stdout);
}

}  // namespace

int main()
{
    const bool own = OwnNetworkNamespace();
    std::printf("own_network_namespace: %d bool\n", own ? 1 : 0);
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
    Flood("idle", {{"127.0.0.2"}, 1, Speech::SILENT, false});
    const Others churn = {Stations(2, 16), 256, Speech::HANG_UP, true, true};
    // The churn's 256 peers on 8 threads, every 25 ms a timed connect of the phone.
    Flood("connect_close_256", churn, 25, 8);
    // By number of accept threads: what each more one buys on a loaded host, beside what it costs
    // at idle.
    const int accepterCounts[] = {1, 2, 4, 8};
    for (int accepters : accepterCounts) {
        ThreadsAtIdle(accepters);
    }
    {
        LoadedHost host;
        std::printf("loaded_host: %d bool\n", host.Started() ? 1 : 0);
        Flood("connect_close_256_loaded_host", churn, 25, 8);
        std::map<int, std::vector<FloodFigures>> rounds;
        for (int round = 1; round <= kRounds; ++round) {
            for (int accepters : accepterCounts) {
                rounds[accepters].push_back(Flood("connect_close_256_loaded_host_" + std::to_string(accepters) +
                                                      "_accept_threads_round_" + std::to_string(round),
                                                  churn, 25, 8, accepters));
            }
        }
        for (int accepters : accepterCounts) {
            Summary("connect_close_256_loaded_host_" + std::to_string(accepters) + "_accept_threads",
                    rounds[accepters]);
        }
    }
    Flood("slow_loris_120_reconnecting", {Stations(2, 12), 120, Speech::DRIBBLE, true, true});
    Flood("silent_16_stations", {Stations(2, 16), 16, Speech::SILENT, true});
    Flood("silent_32_stations", {Stations(2, 32), 32, Speech::SILENT, true});
    if (getenv("NEVRA_ACCEPT_BENCH_FLOODS_ONLY") == nullptr) {
        for (int stations : {16, 32, 64}) {
            SilentPhone(stations, false);
        }
        for (int stations : {15, 16, 32}) {
            SilentPhone(stations, true);
        }
    }
    return 0;
}
