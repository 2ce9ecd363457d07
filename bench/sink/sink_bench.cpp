// Media path of the sink over loopback. Prints one "name: value unit" line per figure;
// not run by ctest.
//
//   sink_bench [--rates 5,20,80] [--seconds 2] [--rounds 3] [--packet 1400]
//
// First the media receiver against a reference reader that takes every packet with two
// receive calls (its length word, then its body) and opens it with the same depacketizer:
// both are fed the same stream by a sender in this process, paced at each rate in turn
// (--seconds of stream per round, --rounds rounds each) and then as a flood.
// Then the whole sink, driven by the simulated phone: a paced stream and a flood, the
// flood's throughput next to raw AES-128-CTR measured here.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "loopback.h"
#include "mediamanagertcp.h"
#include "miravosink.h"
#include "phoneprocess.h"
#include "rtpdepacketizer.h"
#include "sinklog.h"
#include "sinksocket.h"
#include "tempdir.h"
#include "testutils.h"

// Every receive call of the process passes here, so both readers are counted the same way.
namespace {
// Counts for the whole process and is not reset; Measure takes the difference around each run, so
// two runs must not overlap.
std::atomic<uint64_t> g_recvCalls{0};
}

// Defined in the executable, this symbol is found by the dynamic linker before the C library's, so
// calls to recv land here. Data taken with read or recvmsg would not be counted.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    using RecvFn = ssize_t (*)(int, void*, size_t, int);
    // RTLD_NEXT skips this definition and finds the C library's; a plain call to recv here would
    // recurse. The static makes the lookup happen once.
    static const RecvFn real = reinterpret_cast<RecvFn>(dlsym(RTLD_NEXT, "recv"));
    // Relaxed order is enough because the counter is only a number and no other data is published
    // through it.
    g_recvCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buf, n, flags);
}

namespace {

using NevraTest::PhoneProcess;
using NevraTest::TempDir;
using NevraTest::ToHex;

// One key for both ends: StreamSender seals with it, both readers open with it, and the simulated
// phone gets it in hex.
const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr int kFps = 60;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;   // what the media receiver asks for too

// The same clock that Send sleeps on, so due times and stamps can be compared directly. It does
// not jump when the wall clock is set.
uint64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// User plus system time. With RUSAGE_THREAD it reads the calling thread, so it has to be called on
// the thread being measured, as OnUnit does.
double CpuSeconds(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Swallows log lines, so that writing them neither adds to the measured CPU time nor mixes with
// the figures.
void Quiet(const char*, const char*, const char*, ...) {}
LogFunctionGroup g_logs = {&Quiet, &Quiet, &Quiet, &Quiet};

// What one run saw of the units delivered to the video-data function.
struct Run {
    std::mutex lock;
    std::condition_variable cond;
    size_t units = 0;
    // Set before the stream starts; OnUnit takes the closing CPU reading when units reaches
    // exactly this number.
    size_t expected = 0;
    uint64_t bytes = 0;
    uint64_t firstNs = 0;
    uint64_t lastNs = 0;
    double firstCpu = 0;
    double lastCpu = 0;
    int cpuWho = RUSAGE_SELF;   // RUSAGE_THREAD: the thread that delivers the units
    // In order of arrival: entry i is matched with the i-th send time.
    std::vector<uint64_t> arrivalNs;

    // Returns false when the time runs out first. The count is tested under the lock, so a unit
    // that arrives before the wait begins is not missed.
    bool Wait(int timeoutS)
    {
        std::unique_lock<std::mutex> guard(lock);
        return cond.wait_for(guard, std::chrono::seconds(timeoutS), [this] { return units >= expected; });
    }
    // From the first arrival to the last, so n paced units span n - 1 periods: 300 units at 60 fps
    // give about 4.98 s. It needs at least two units, since other figures divide by it.
    double StreamSeconds() const { return static_cast<double>(lastNs - firstNs) / 1e9; }
    double CpuMsPerStreamSecond() const { return (lastCpu - firstCpu) * 1000 / StreamSeconds(); }
};
// The video-data callback carries no user pointer, so it finds its run here. It must be set before
// units can arrive and stay valid until the reader has stopped.
Run* g_run = nullptr;

int OnUnit(const unsigned char*, unsigned len, long, long, FrameInfo*)
{
    // Taken before the lock, so waiting for the lock does not count as latency.
    uint64_t now = MonotonicNs();
    Run& r = *g_run;
    std::lock_guard<std::mutex> lock(r.lock);
    // The CPU reading starts at the first delivery, which leaves connecting and receiving the
    // first unit out of the figures.
    if (r.units == 0) {
        r.firstNs = now;
        r.firstCpu = CpuSeconds(r.cpuWho);
    }
    r.arrivalNs.push_back(now);
    ++r.units;
    r.bytes += len;
    r.lastNs = now;
    // Equality makes this happen once per run, on the delivering thread, which RUSAGE_THREAD
    // needs. The waiter in Run::Wait is woken only when the count is complete.
    if (r.units == r.expected) {
        r.lastCpu = CpuSeconds(r.cpuWho);
        r.cond.notify_all();
    }
    return 0;
}

int OnEvent(int, unsigned, char*)
{
    return 0;
}

// Takes a copy because it sorts. The index is cut down to a whole number without interpolation:
// for 300 values and p = 0.99, 0.99 * 299 = 296.01 picks v[296]; p = 1.0 picks the largest.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// From the moment a unit's last packet was sent to the unit's callback.
std::vector<double> LatenciesUs(const std::vector<uint64_t>& sentNs, const std::vector<uint64_t>& arrivalNs)
{
    std::vector<double> us;
    // Pairs by position, which holds because units come over one connection in order. The shorter
    // list ends the loop, so a unit sent but not delivered is left out.
    for (size_t i = 0; i < sentNs.size() && i < arrivalNs.size(); ++i) {
        // Converted before subtracting: an arrival stamped before its send time gives a negative
        // number, where the unsigned difference would wrap to a huge one.
        us.push_back((static_cast<double>(arrivalNs[i]) - static_cast<double>(sentNs[i])) / 1000.0);
    }
    return us;
}

// Upper mark for the throughput figures: decrypts one buffer in place, over and over on one
// thread, with no socket or packet work.
double RawCtrMBps(size_t unitSize, uint64_t totalBytes)
{
    std::vector<unsigned char> buf(unitSize, 0x5a);
    unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint64_t done = 0;
    uint64_t start = MonotonicNs();
    while (done < totalBytes) {
        int len = 0;
        // Set up anew for each unit, since a sealed unit carries its own IV; the cost of that
        // belongs in the comparison.
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv);
        EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
        EVP_DecryptFinal_ex(ctx, buf.data() + len, &len);
        // Whole units only, so the total can pass totalBytes; the rate is computed from what was
        // really done.
        done += buf.size();
        iv[15]++;
    }
    double seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(done) / 1e6 / seconds;
}

// ---- The media receiver against the reference reader ----

void AppendBe32(std::string* out, uint32_t v)
{
    // Most significant byte first; each cast keeps the low eight bits. A packet of 1428 bytes
    // (0x594) gives 00 00 05 94.
    out->push_back(static_cast<char>(v >> 24));
    out->push_back(static_cast<char>(v >> 16));
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}

// Plays the phone's media port in this process: one unit, sealed and cut into
// length-prefixed RTP packets once, sent again and again with new sequence numbers,
// either at the frame rate or as fast as the connection takes it.
class StreamSender {
public:
    // Does all sealing and packet building up front, so that sending costs only the sequence
    // numbers and the writes.
    StreamSender(size_t unitSize, size_t payload, size_t units, bool paced)
        : mUnits(units), mPaced(paced)
    {
        std::string unit(unitSize, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(&unit[0]), static_cast<int>(unit.size()));
        // An Annex B start code and one NAL header byte over the random content. The literal holds
        // zero bytes, hence memcpy with a length; the unit must have at least 5 bytes.
        std::memcpy(&unit[0], "\x00\x00\x00\x01\x65", 5);
        // The 16-byte IV, then the ciphertext, which in CTR mode is as long as the plain unit.
        std::string sealed(16 + unit.size(), '\0');
        auto* s = reinterpret_cast<unsigned char*>(&sealed[0]);
        RAND_bytes(s, 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, s);
        EVP_EncryptUpdate(ctx, s + 16, &len, reinterpret_cast<const unsigned char*>(unit.data()),
                          static_cast<int>(unit.size()));
        EVP_CIPHER_CTX_free(ctx);
        // PES header with a zero time stamp and no vendor extension; length 0 when it does not fit.
        size_t body = 3 + 5 + sealed.size();
        // The field has 16 bits. A unit of 41,666 bytes gives 8 + 16 + 41,666 = 41,690 and fits;
        // one of 166,666 bytes gives 166,690 and is written as 0.
        size_t field = body <= 0xFFFF ? body : 0;
        std::string frame = std::string("\x00\x00\x01\xe0", 4);
        frame.push_back(static_cast<char>(field >> 8));
        frame.push_back(static_cast<char>(field & 0xFF));
        frame += std::string("\x84\x80\x00\x21\x00\x01\x00\x01", 8);
        frame += sealed;
        const std::string ext("\x00\x10\x01\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12);
        // At a payload of 1400, a 41,666-byte unit makes a frame of 41,696 bytes: 29 full packets
        // and a last one with 1096 bytes.
        for (size_t off = 0; off < frame.size(); off += payload) {
            size_t n = std::min(payload, frame.size() - off);
            bool last = off + n == frame.size();
            std::string packet;
            packet.push_back(static_cast<char>(0x90));
            // RTP version 2 with the extension bit set; the next byte holds payload type 96 and,
            // on the unit's last packet, the marker bit.
            packet.push_back(static_cast<char>((last ? 0x80 : 0) | 96));
            packet += std::string(2, '\0');   // sequence number, set per send
            packet += std::string("\x00\x00\x00\x00\x12\x34\x56\x78", 8);
            packet += std::string("\x00\x01\x00\x0c", 4) + ext;
            packet += frame.substr(off, n);
            if (last) {
                // Read before the packet is appended, so it points at the last packet's length
                // word, where Send splits the unit.
                mLastPacketAt = mWire.size();
            }
            // Skips the 4-byte length word and the first two RTP header bytes. Also taken before
            // appending, when the wire's size is still this packet's start.
            mSeqOffsets.push_back(mWire.size() + 4 + 2);
            AppendBe32(&mWire, static_cast<uint32_t>(packet.size()));
            mWire += packet;
        }
        // Listening from here on means a reader can connect even before the sending thread has
        // reached accept.
        mListener = NevraTest::ListenOnLoopback(&mPort);
        mSentNs.reserve(units);
    }
    ~StreamSender()
    {
        Finish();
        if (mListener >= 0) {
            close(mListener);
        }
    }
    int Port() const { return mPort; }
    size_t PacketsPerUnit() const { return mSeqOffsets.size(); }
    void Start()
    {
        mThread = std::thread([this] { Send(); });
    }
    // Closes the connection once the reader has what it wanted.
    void Finish()
    {
        mDone = true;
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    // Filled by the sending thread without a lock, so read it only after Finish has joined that
    // thread.
    const std::vector<uint64_t>& SentNs() const { return mSentNs; }

private:
    void Send()
    {
        int fd = accept(mListener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        int one = 1;
        // Without this, the short last packet could be held back until the earlier data is
        // acknowledged, and that delay would show up as latency.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        uint64_t start = MonotonicNs();
        const uint64_t periodNs = 1000000000ULL / kFps;
        // Runs on across units and wraps from 65,535 to 0, as 16-bit RTP sequence numbers do; 80
        // Mbit/s in 1400-byte payloads gets there in under 10 s.
        uint16_t seq = 1;
        for (size_t i = 0; i < mUnits && !mDone; ++i) {
            if (mPaced) {
                // Counted from the start and not from the previous unit, so one late unit does not
                // shift the rest. A due time already past returns from the sleep at once.
                uint64_t due = start + i * periodNs;
                struct timespec ts = {static_cast<time_t>(due / 1000000000ULL),
                                      static_cast<long>(due % 1000000000ULL)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            }
            // Only these two bytes per packet change between sends; the sealed content is reused
            // as it is.
            for (size_t offset : mSeqOffsets) {
                mWire[offset] = static_cast<char>(seq >> 8);
                mWire[offset + 1] = static_cast<char>(seq & 0xFF);
                ++seq;
            }
            // The unit goes out as the phone sends it: all but its last packet, then the
            // last one, whose time is the start of the unit's latency.
            if (!SinkSocket::WriteFull(fd, mWire.data(), mLastPacketAt)) {
                break;
            }
            mSentNs.push_back(MonotonicNs());
            if (!SinkSocket::WriteFull(fd, mWire.data() + mLastPacketAt, mWire.size() - mLastPacketAt)) {
                break;
            }
        }
        // Keeps the connection open after the last unit, so that the reader does not meet the end
        // of the stream while its run is still being counted.
        while (!mDone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
    }

    std::string mWire;
    std::vector<size_t> mSeqOffsets;
    size_t mLastPacketAt = 0;
    size_t mUnits;
    bool mPaced;
    int mListener = -1;
    int mPort = 0;
    std::atomic<bool> mDone{false};
    std::thread mThread;
    std::vector<uint64_t> mSentNs;
};

// Takes every packet with two receive calls, into a buffer of the packet's size, and
// hands it to the same depacketizer the receiver uses.
class ReferenceReader {
public:
    ReferenceReader()
    {
        // The same algorithm code, 1, that Measure passes to the receiver's Setup.
        mDepacketizer.SetAlgCode(1);
        mDepacketizer.SetSessionKey(kKey, 16);
        mDepacketizer.RegVideoDataCallbackFun(&OnUnit);
    }
    ~ReferenceReader() { Stop(); }
    bool Start(int port)
    {
        // Asks for the same buffer size as the media receiver, so that the two differ in how they
        // read and not in their socket.
        mFd = SinkSocket::ConnectTcp("127.0.0.1", static_cast<unsigned>(port), 5000, kReceiveBuffer);
        if (mFd < 0) {
            return false;
        }
        int tos = 184;
        int one = 1;
        setsockopt(mFd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        mThread = std::thread([this] { Read(); });
        return true;
    }
    // The order matters: shutdown wakes a thread blocked in a receive, join waits for it, and only
    // then is the descriptor closed, so its number cannot be reused under the reader. Does nothing
    // if the reader was not started.
    void Stop()
    {
        if (mFd >= 0) {
            shutdown(mFd, SHUT_RDWR);
        }
        if (mThread.joinable()) {
            mThread.join();
        }
        if (mFd >= 0) {
            close(mFd);
            mFd = -1;
        }
    }

private:
    void Read()
    {
        std::vector<unsigned char> packet;
        for (;;) {
            unsigned char head[4];
            if (SinkSocket::ReadFull(mFd, head, 4) != 4) {
                return;
            }
            // The casts keep the shifts unsigned; a first byte of 0x80 or more would otherwise
            // overflow a signed int.
            uint32_t length = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                              (static_cast<uint32_t>(head[2]) << 8) | head[3];
            // Checked before the buffer is sized from it. A length out of range means the framing
            // is lost, so reading ends.
            if (length == 0 || length > MediaManagerTcp::MAX_PACKET) {
                return;
            }
            // Grows to the largest packet and stays there, so after the first unit no more memory
            // is allocated.
            if (packet.size() < length) {
                packet.resize(length);
            }
            if (SinkSocket::ReadFull(mFd, packet.data(), length) != length) {
                return;
            }
            mDepacketizer.ProcessPacket(packet.data(), length);
        }
    }

    RTPDepacketizer mDepacketizer;
    int mFd = -1;
    std::thread mThread;
};

// Ignores what the receiver reports. A failed stream shows up as units missing when Run::Wait
// times out.
class NoFailures : public IMiravoSinkListener {
public:
    void Init(SendEventId) override {}
    void OnConnectedSucess() override {}
    void OnConnectedFaild() override {}
    void OnDisconnected() override {}
    void OnError(int) override {}
};

// What the runs of one reader add up to.
struct ReaderFigures {
    double cpuSeconds = 0;
    double streamSeconds = 0;
    uint64_t bytes = 0;
    uint64_t recvCalls = 0;
    uint64_t packets = 0;
    std::vector<double> latencyUs;

    double CpuMsPerStreamSecond() const { return cpuSeconds * 1000 / streamSeconds; }
    // Two receives per packet give 2.000; packets arriving in pieces raise it, and taking several
    // packets in one call brings it below 1.
    double RecvCallsPerPacket() const { return static_cast<double>(recvCalls) / static_cast<double>(packets); }
    double MegabytesPerSecond() const { return static_cast<double>(bytes) / 1e6 / streamSeconds; }
    double CpuMsPerGigabyte() const { return cpuSeconds * 1000 / (static_cast<double>(bytes) / 1e9); }
};

// One stream through one reader, added to its figures; the CPU is that of the thread
// that reads and opens the stream.
bool Measure(bool reference, size_t unitSize, size_t payload, size_t units, bool paced, ReaderFigures* figures)
{
    StreamSender sender(unitSize, payload, units, paced);
    Run run;
    run.expected = units;
    run.cpuWho = RUSAGE_THREAD;
    // Room made beforehand, so that the callback does not reallocate in the measured stretch.
    run.arrivalNs.reserve(units);
    g_run = &run;
    NoFailures failures;
    MediaManagerTcp receiver(&failures);
    ReferenceReader referenceReader;
    receiver.RegVideoDataCallbackFun(&OnUnit);
    // The pacing clock starts only once a reader has connected, so starting the sender first costs
    // no time in the stream.
    sender.Start();
    uint64_t callsBefore = g_recvCalls.load();
    bool started;
    if (reference) {
        started = referenceReader.Start(sender.Port());
    } else {
        MediaManager::MediaFormats formats = {1080, 2340, kFps};
        started = receiver.Setup("127.0.0.1", static_cast<unsigned>(sender.Port()), formats, kKey, 1) == 1 &&
                  receiver.Start() == 1;
    }
    // The stream's own length plus a minute: 120 units give 62 s, the flood's 1000 units give 76
    // s.
    int timeoutS = static_cast<int>(units / kFps) + 60;
    bool ok = started && run.Wait(timeoutS);
    // Read before anything is stopped, so receives made while closing down do not count.
    uint64_t calls = g_recvCalls.load() - callsBefore;
    sender.Finish();
    receiver.Stop();
    referenceReader.Stop();
    // Cleared only after both readers have stopped; a unit delivered during the stop still finds
    // its run.
    g_run = nullptr;
    if (!ok) {
        std::fprintf(stderr, "only %zu of %zu units arrived\n", run.units, run.expected);
        return false;
    }
    std::vector<double> latency = LatenciesUs(sender.SentNs(), run.arrivalNs);
    figures->cpuSeconds += run.lastCpu - run.firstCpu;
    figures->streamSeconds += run.StreamSeconds();
    figures->bytes += run.bytes;
    figures->recvCalls += calls;
    figures->packets += units * sender.PacketsPerUnit();
    figures->latencyUs.insert(figures->latencyUs.end(), latency.begin(), latency.end());
    return true;
}

// Both readers in alternating rounds (sink first, then reference first, ...), so that
// a change of the machine's load in the middle falls on both alike.
bool MeasureBoth(size_t unitSize, size_t payload, size_t units, bool paced, int rounds, ReaderFigures* sink,
                 ReaderFigures* reference)
{
    for (int round = 0; round < rounds; ++round) {
        bool referenceFirst = round % 2 == 1;
        for (bool isReference : {referenceFirst, !referenceFirst}) {
            if (!Measure(isReference, unitSize, payload, units, paced, isReference ? reference : sink)) {
                return false;
            }
        }
    }
    return true;
}

bool CompareAtRate(int mbps, int seconds, int rounds, size_t payload)
{
    // Megabits a second to bytes per unit, in whole numbers: 20 gives 2,500,000 bytes a second and
    // 41,666 bytes a unit.
    const size_t unitSize = static_cast<size_t>(mbps) * 1000000 / 8 / kFps;
    const size_t units = static_cast<size_t>(seconds * kFps);
    ReaderFigures sink;
    ReaderFigures reference;
    if (!MeasureBoth(unitSize, payload, units, true, rounds, &sink, &reference)) {
        return false;
    }
    std::string at = std::to_string(mbps) + "mbit";
    std::printf("%s_sink_cpu_per_stream_second: %.2f ms\n", at.c_str(), sink.CpuMsPerStreamSecond());
    std::printf("%s_reference_cpu_per_stream_second: %.2f ms\n", at.c_str(), reference.CpuMsPerStreamSecond());
    std::printf("%s_sink_to_reference_cpu: %.2f ratio\n", at.c_str(),
                sink.CpuMsPerStreamSecond() / reference.CpuMsPerStreamSecond());
    std::printf("%s_sink_recv_calls_per_packet: %.3f calls\n", at.c_str(), sink.RecvCallsPerPacket());
    std::printf("%s_reference_recv_calls_per_packet: %.3f calls\n", at.c_str(), reference.RecvCallsPerPacket());
    // The percentiles are over the latencies of all rounds together: three rounds of 2 s give 360
    // values.
    std::printf("%s_sink_latency_p50: %.1f us\n", at.c_str(), Percentile(sink.latencyUs, 0.5));
    std::printf("%s_reference_latency_p50: %.1f us\n", at.c_str(), Percentile(reference.latencyUs, 0.5));
    std::printf("%s_sink_latency_p99: %.1f us\n", at.c_str(), Percentile(sink.latencyUs, 0.99));
    std::printf("%s_reference_latency_p99: %.1f us\n", at.c_str(), Percentile(reference.latencyUs, 0.99));
    std::fflush(stdout);
    return true;
}

// Prints no latencies: without pacing, a unit's time would mostly be its wait in the socket
// buffers.
bool CompareFlood(int rounds)
{
    const size_t bigUnit = 1 << 20;
    const size_t units = 1000;
    ReaderFigures sink;
    ReaderFigures reference;
    // A payload of 65,000 cuts each 1 MiB unit into 17 packets, so the cost per packet weighs
    // little beside the cost per byte.
    if (!MeasureBoth(bigUnit, 65000, units, false, rounds, &sink, &reference)) {
        return false;
    }
    double rawMBps = RawCtrMBps(bigUnit, static_cast<uint64_t>(units) * bigUnit);
    std::printf("flood_sink_throughput: %.0f MB/s\n", sink.MegabytesPerSecond());
    std::printf("flood_reference_throughput: %.0f MB/s\n", reference.MegabytesPerSecond());
    std::printf("flood_raw_aes128ctr_throughput: %.0f MB/s\n", rawMBps);
    // Near 1 the cipher is what limits the reader; the further below, the more goes to reading and
    // reassembling.
    std::printf("flood_sink_to_raw_ratio: %.2f ratio\n", sink.MegabytesPerSecond() / rawMBps);
    std::printf("flood_reference_to_raw_ratio: %.2f ratio\n", reference.MegabytesPerSecond() / rawMBps);
    std::printf("flood_sink_cpu_per_GB: %.0f ms\n", sink.CpuMsPerGigabyte());
    std::printf("flood_reference_cpu_per_GB: %.0f ms\n", reference.CpuMsPerGigabyte());
    std::fflush(stdout);
    return true;
}

// ---- The whole sink and the simulated phone ----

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
    // The listener is a local variable, so the service has to be destroyed before this function
    // returns.
    listener.onEventCallback = &OnEvent;
    listener.videoDataCallback = &OnUnit;
    service->RegisterListener(&listener);
    VelDeviceCapability cap = {1, 60, -1, 20000000, 3000000, 20000000, 0, 0, 0, 0, 0, 0, 0};
    service->SetDeviceCapability(&cap);
    // A connection that fails is not looked at here; it ends as a timeout in the wait below.
    service->Connect("127.0.0.1", "127.0.0.1", phone.Port(), kKey);
    bool done = run.Wait(timeoutS);
    service->DisconnectDevice();
    MiravoServiceFactory::DestroyService(service);
    // The phone writes the report that WholeSink parses after this call, so it gets time to end
    // first.
    phone.Wait(10000);
    g_run = nullptr;
    if (!done) {
        std::fprintf(stderr, "only %zu of %zu units arrived\n", run.units, run.expected);
    }
    return done;
}

bool WholeSink()
{
    // A 20 Mbit/s stream at 60 fps: units of 41,667 bytes, sent paced for 5 seconds
    // in 1,400-byte RTP payloads, each unit stamped with its send time.
    const int seconds = 5;
    const size_t unitSize = 20000000 / 8 / kFps;
    TempDir dir;
    Run paced;
    paced.expected = static_cast<size_t>(kFps * seconds);
    if (!Cast(paced, {"--synthetic-au", std::to_string(unitSize), "--count", std::to_string(paced.expected), "--fps",
                      std::to_string(kFps), "--paced", "--stamp", "--max-payload", "1400"},
              seconds + 30, dir / "paced.json")) {
        return false;
    }
    Json::Value report;
    {
        std::ifstream in(dir / "paced.json");
        Json::CharReaderBuilder builder;
        std::string errors;
        Json::parseFromStream(builder, in, &report, &errors);
    }
    std::vector<uint64_t> sentNs;
    for (const auto& v : report["sessions"][0]["sent_ns"]) {
        sentNs.push_back(v.asUInt64());
    }
    // Both lists must come from the same monotonic clock, the phone's stamps included, or the
    // differences mean nothing.
    std::vector<double> latencyUs = LatenciesUs(sentNs, paced.arrivalNs);
    std::printf("stream_bitrate: %.2f Mbit/s\n", static_cast<double>(paced.bytes) * 8 / 1e6 / paced.StreamSeconds());
    // These runs keep the default RUSAGE_SELF, so this is the CPU of all the sink's threads,
    // unlike the single reading thread in the comparison above.
    std::printf("cpu_per_stream_second: %.2f ms\n", paced.CpuMsPerStreamSecond());
    std::printf("latency_p50: %.1f us\n", Percentile(latencyUs, 0.5));
    std::printf("latency_p99: %.1f us\n", Percentile(latencyUs, 0.99));
    std::printf("latency_max: %.1f us\n", Percentile(latencyUs, 1.0));

    // Throughput: the phone sends prebuilt 1 MiB units as fast as loopback takes them.
    const size_t bigUnit = 1 << 20;
    // A fresh Run, because OnUnit only adds to its counters and takes the start time at unit zero.
    Run flood;
    flood.expected = 1000;
    if (!Cast(flood, {"--synthetic-au", std::to_string(bigUnit), "--count", std::to_string(flood.expected), "--prebuilt",
                      "--max-payload", "65000"},
              120, dir / "flood.json")) {
        return false;
    }
    double pathMBps = static_cast<double>(flood.bytes) / 1e6 / flood.StreamSeconds();
    double rawMBps = RawCtrMBps(bigUnit, flood.bytes);
    std::printf("path_decrypt_throughput: %.0f MB/s\n", pathMBps);
    std::printf("raw_aes128ctr_throughput: %.0f MB/s\n", rawMBps);
    std::printf("path_to_raw_ratio: %.2f ratio\n", pathMBps / rawMBps);
    std::printf("path_cpu_per_GB: %.0f ms\n",
                (flood.lastCpu - flood.firstCpu) * 1000 / (static_cast<double>(flood.bytes) / 1e9));
    return true;
}

// Reads "5,20,80" as {5, 20, 80}. One bad word makes the whole result empty, which main answers
// with the usage text.
std::vector<int> ParseRates(const char* text)
{
    std::vector<int> rates;
    std::string s(text);
    size_t start = 0;
    // With <=, a trailing comma leads to one more, empty word and is rejected; so is an empty
    // text.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string word = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        long v = std::strtol(word.c_str(), &end, 10);
        // Trailing letters leave end short of the terminator, and a number too large for long
        // comes back as its limit, which the range check refuses.
        if (word.empty() || *end != '\0' || v < 1 || v > 1000) {
            return {};
        }
        rates.push_back(static_cast<int>(v));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return rates;
}

// Exit code 2 is for wrong arguments; a failed measurement gives 1.
int Usage()
{
    std::fprintf(stderr, "usage: sink_bench [--rates MBIT,...] [--seconds N] [--rounds N] [--packet BYTES]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<int> rates = {5, 20, 80};
    int seconds = 2;
    int rounds = 3;
    long packet = 1400;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Options come in pairs, so a last argument without a value is a usage error, whatever it
        // is.
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* value = argv[++i];
        if (arg == "--rates") {
            rates = ParseRates(value);
            if (rates.empty()) {
                return Usage();
            }
        } else if (arg == "--seconds") {
            seconds = std::atoi(value);
            // Text that is not a number becomes 0 in atoi and is refused here.
            if (seconds < 1 || seconds > 600) {
                return Usage();
            }
        } else if (arg == "--rounds") {
            rounds = std::atoi(value);
            if (rounds < 1 || rounds > 100) {
                return Usage();
            }
        } else if (arg == "--packet") {
            packet = std::strtol(value, nullptr, 10);
            // Payload bytes per packet, used only for the runs at a rate; the flood and the whole
            // sink have sizes of their own. With 28 bytes of headers a packet stays at 65,028
            // bytes or less.
            if (packet < 64 || packet > 65000) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    SetLogFunction(&g_logs);
    for (int mbps : rates) {
        if (!CompareAtRate(mbps, seconds, rounds, static_cast<size_t>(packet))) {
            return 1;
        }
    }
    // Runs the whole sink only if the flood comparison succeeded; figures printed up to a failure
    // stay valid.
    if (!CompareFlood(rounds) || !WholeSink()) {
        return 1;
    }
    return 0;
}
