#ifndef NEVRA_TESTS_CONNECTION_CONNTEST_H
#define NEVRA_TESTS_CONNECTION_CONNTEST_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "childprocess.h"
#include "connectmngr/icaststatus.h"
#include "connectmngr/idecodercontrol.h"
#include "connectmngr/idiscoverycontrol.h"
#include "connectmngr/ierrorreporter.h"
#include "connectmngr/ifiletransferhandler.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "testutils.h"

namespace conntest {

inline const std::string kPcId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The program the daemon is asked to run to open a service's port.
inline const std::string kPortScript = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network";
inline const std::string kHeartbeatReq = "{\"OperType\":\"HeartbeatReq\"}";

// The discovery side's record as the tests need it: servers bind to loopback.
class LoopbackDevice : public Nevra::IDeviceInfoProvider {
public:
    Nevra::DeviceInfo GetDeviceInfo() const override
    {
        Nevra::DeviceInfo info;
        info.localIp = "127.0.0.1";
        info.localId = kPcId;
        return info;
    }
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
int FdCount();

// Runs the simulated phone's TCP channel and collects its JSON event lines.
struct PhoneRun {
    int status = -1;
    std::vector<std::string> lines;
    // The first event line with "event": name, or "".
    std::string Event(const std::string& name) const;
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
