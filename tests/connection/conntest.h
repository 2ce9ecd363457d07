#ifndef NEVRA_TESTS_CONNECTION_CONNTEST_H
#define NEVRA_TESTS_CONNECTION_CONNTEST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "connectmngr/icaststatus.h"
#include "connectmngr/idecodercontrol.h"
#include "connectmngr/idiscoverycontrol.h"
#include "connectmngr/ierrorreporter.h"
#include "connectmngr/ifiletransferhandler.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "tcpmngr/tcpserver.h"
#include "testutils.h"

namespace conntest {

inline const std::string kPcId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The program the daemon is asked to run to open a service's port.
inline const std::string kPortScript = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network";
inline const std::string kHeartbeatReq = "{\"OperType\":\"HeartbeatReq\"}";

// The discovery side's record as the tests need it: servers bind to loopback; the phone's
// address is named once a test says the discovery pairing is done.
class LoopbackDevice : public Nevra::IDeviceInfoProvider {
public:
    Nevra::DeviceInfo GetDeviceInfo() const override
    {
        Nevra::DeviceInfo info;
        info.localIp = "127.0.0.1";
        info.localId = kPcId;
        std::lock_guard<std::mutex> lock(mMutex);
        info.remoteIp = mPhoneIp;
        return info;
    }
    // As the discovery service does, it tells the servers once the phone is named.
    void NamePhone(const std::string& ip)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPhoneIp = ip;
        }
        SingletonNew<Nevra::TcpServerManager>::GetInstance().OnPhoneNamed();
    }

private:
    mutable std::mutex mMutex;
    std::string mPhoneIp;
};

class FakeCast : public Nevra::ICastStatus {
public:
    int GetCastStatus() const override { return status.load(); }
    std::atomic<int> status{0};
};

class CountingStop : public Nevra::IDecoderControl, public Nevra::IDiscoveryControl {
public:
    int Stop() override
    {
        ++stops;
        return 0;
    }
    std::atomic<int> stops{0};
};

class RecordingReporter : public Nevra::IErrorReporter {
public:
    void OnError(int code) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
};

struct FileCall {
    std::string what;
    std::string name;
    unsigned long long size;
    unsigned int id;
};

class RecordingFiles : public Nevra::IFileTransferHandler {
public:
    void FileDragReq(const std::string& name, const unsigned long long& size, const std::string& checkCode,
                     const unsigned int& id) override
    {
        (void)checkCode;
        Add({"drag", name, size, id});
    }
    void RecvFiniMsgHandle(int errorCode, const std::string& savePath) override
    {
        Add({"fini", savePath, static_cast<unsigned long long>(errorCode), 0});
    }
    void StorageNotEnoughHandle() override { Add({"nospace", "", 0, 0}); }
    std::vector<FileCall> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    void Add(const FileCall& c)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
    }
    std::mutex mutex;
    std::vector<FileCall> calls;
};

// Raw framed client on loopback.
struct Frame {
    uint32_t magic = 0x0BEF;
    uint32_t version = 2;
    uint32_t id = 0;
    std::string payload;
};
std::string Encode(const Frame& f, int32_t lengthOverride = -1);
bool SendBytes(int fd, const std::string& bytes, bool byteByByte = false);
// Reads one frame; false on close, error or after waitMs without a whole frame.
bool ReadFrame(int fd, Frame& out, int waitMs = 10000);
// True when the peer closed (EOF or reset) within waitMs without sending any byte.
bool ClosedWithoutData(int fd, int waitMs = 10000);

using NevraTest::WaitFor;

// A hostile peer on a connected socket: sends bytes, one every stepMs (all at once when stepMs
// is 0), then stays silent, and collects whatever the PC sends. True when the PC closes the
// connection within waitMs; *heard gets the PC's bytes.
bool PlayUntilClosed(int fd, const std::string& bytes, int stepMs, int waitMs, std::string* heard = nullptr);

int ThreadCount();
// The process's descriptors and what each one is, for a failure message.
std::string Descriptors();
// Processor time of the whole process so far, in seconds.
double ProcessCpuSeconds();
int FdCount();
// Heap bytes in use (the sanitizer's count in a sanitizer build).
size_t HeapInUse();

// Moves this process into a network namespace of its own with its loopback link up, so that the
// kernel's counts of dropped handshakes are its own alone (and its floods touch no other run).
// Only root may; call it before any thread or socket exists. False where it could not.
bool OwnNetworkNamespace();
// Brings this network namespace's loopback link up or down.
bool SetLoopback(bool up);
// Handshakes the kernel has dropped at listen sockets in this network namespace so far (a full
// accept queue among them); -1 where the count cannot be read.
long ListenDrops();

// A client socket from the loopback address source (another station, e.g. "127.0.0.2") to the
// server at 127.0.0.1:port; -1 when refused.
int ConnectFrom(const std::string& source, int port);

// Other stations on a phone channel, all driven by one thread: count peers from the given
// addresses in turn, each speaking as told; a peer the PC closes reconnects at once when asked.
// The peers connect one after another (each connection made before the next is tried), or all
// at once (each its own attempt under way, as separate stations would).
enum class Speech {
    SILENT,     // connects and says nothing
    DRIBBLE,    // a heartbeat request, one byte a second (slow loris)
    BEAT_EVERY_4S,  // a valid heartbeat request every 4 s
    BEAT_EVERY_2S,  // a valid heartbeat request every 2 s
    HANG_UP,    // closes the moment its connection is made (with reconnect: a connect/close flood)
    OLD_VERSION,  // a heartbeat request in a frame of protocol version 1 every 2 s
    HANDSHAKE,  // answers the PC's handshake request with a pairing handshake (no PIN), then nothing
};
// Loopback addresses playing n other stations, from 127.0.0.first on.
std::vector<std::string> Stations(int first, int n);
// n loopback addresses that no other helper uses (127.1.0.1 on): stations never seen before.
std::vector<std::string> NewStations(int n);
// Sessions the server keeps, waiting or holding the phone's slot.
size_t SessionCount(const std::shared_ptr<Nevra::TcpServer>& server);

// Who else is on a channel: count peers from these addresses, speaking so; reconnecting when closed.
struct Others {
    std::vector<std::string> from;
    int count;
    Speech speech;
    bool reconnect;
    bool allAtOnce = false;
    // Peers come at this rate, one after another in the order of from (0: all from the start).
    double perSecond = 0.0;
};

class Squatters {
public:
    Squatters(int port, std::vector<std::string> from, int count, Speech speech, bool reconnect,
              bool allAtOnce = false, double perSecond = 0.0);
    ~Squatters();
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;
    // True once every peer has connected (accepted by the kernel) at least once.
    bool AllConnected() const { return mEverConnected.load() >= mCount; }
    // Connections made (handshakes the kernel completed), all peers together.
    long Connects() const { return mConnects.load(); }
    // Connections that the PC closed.
    int Closed() const { return mClosed.load(); }
    // Peers still connected.
    int Open() const { return mOpen.load(); }
    // Reads that brought the peers something from the PC, all peers together.
    long Heard() const { return mHeard.load(); }
    // Processor time the peers' thread has used so far, in seconds.
    double CpuSeconds() const;

    // The others of a row, connected and waiting at the server (those that come at a rate: as
    // many as may wait); none when the row has none.
    static std::unique_ptr<Squatters> Join(const std::shared_ptr<Nevra::TcpServer>& server, const Others& others);

private:
    void Run();
    int mPort;
    std::vector<std::string> mFrom;
    int mCount;
    Speech mSpeech;
    bool mReconnect;
    bool mAllAtOnce;
    double mPerSecond;
    std::atomic<bool> mQuit{false};
    std::atomic<int> mEverConnected{0};
    std::atomic<long> mConnects{0};
    std::atomic<int> mClosed{0};
    std::atomic<int> mOpen{0};
    std::atomic<long> mHeard{0};
    std::thread mThread;
};

// Processor time that the PC's side spends from now on: the whole process's, less what the
// other stations' thread uses (the phone runs in a process of its own).
class ServerCpu {
public:
    explicit ServerCpu(std::vector<const Squatters*> others)
        : mOthers(std::move(others)), mStart(ProcessCpuSeconds()), mOthersStart(OthersSeconds())
    {
    }
    double Seconds() const { return (ProcessCpuSeconds() - mStart) - (OthersSeconds() - mOthersStart); }

private:
    double OthersSeconds() const
    {
        double sum = 0.0;
        for (const Squatters* s : mOthers) {
            sum += s != nullptr ? s->CpuSeconds() : 0.0;
        }
        return sum;
    }
    std::vector<const Squatters*> mOthers;
    double mStart;
    double mOthersStart;
};

// The process's threads, descriptors and heap, taken before a flood.
struct Baseline {
    Baseline();
    // "" once threads and descriptors are back to the baseline (waiting for those still ending)
    // and the heap within the margin of it (the log's own buffers); otherwise what is not.
    std::string Back(size_t heapMargin = 256 * 1024) const;
    int threads;
    int fds;
    size_t heap;
};

// Runs the simulated phone's TCP channel and collects its JSON event lines.
struct PhoneRun {
    int status = -1;
    std::vector<std::string> lines;
    // The first event line with "event": name, or "".
    std::string Event(const std::string& name) const;
    // Every event line with "event": name.
    std::vector<std::string> Events(const std::string& name) const;
    // The whole number after "key": in a line; -1 when absent.
    static long Number(const std::string& line, const std::string& key);
};
class Phone {
public:
    explicit Phone(const std::vector<std::string>& args);
    PhoneRun Wait();

private:
    NevraTest::Child mChild;
};

}  // namespace conntest

#endif
