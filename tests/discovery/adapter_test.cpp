// The discovery adapter on its own: the driver table the discovery library looks up, the
// device name's room, and which library events reach the listener.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "errorcode.h"
#include "logger.h"
#include "lokari.h"
#include "lokaricoap/lokaricoap.h"
#include "tempdir.h"
#include "testutils.h"

using namespace Nevra;

namespace {

// The adapter without a running library.
class Listener : public ILokariCoapListener {
public:
    // Stored as "status:id" text, so that one string comparison checks both; status 1 from phone
    // p1 becomes "1:p1".
    void OnLokariConnectStatus(const DeviceInfo& info, LokariConnectStatus status) override
    {
        events.push_back(std::to_string(status) + ":" + info.remoteId);
    }
    // The string is built from the pointer and the given length, not up to a terminator, so a
    // wrong length from the adapter shows in the recorded event.
    void OnLokariRecevieData(int session, const unsigned char* data, int length) override
    {
        events.push_back("data:" + std::to_string(session) + ":" + std::string(reinterpret_cast<const char*>(data),
                                                                                  static_cast<size_t>(length)));
    }
    // Events pile up in order of arrival; a test that counts them per step has to clear the list
    // first.
    std::vector<std::string> events;
};

TEST(DiscoveryAdapter, DriverTable)
{
    EXPECT_STREQ("coap", static_cast<const char*>(g_lxAdaptCoapOps[0]));
    EXPECT_STREQ("coap driver", static_cast<const char*>(g_lxAdaptCoapOps[1]));
    // Slots 4 and 6 to 17 must stay null; the filled ones are checked by value or called through
    // their own function type.
    for (int slot : {4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        EXPECT_EQ(nullptr, g_lxAdaptCoapOps[slot]) << slot;
    }
    auto get = reinterpret_cast<LokariDriverGet>(g_lxAdaptCoapOps[5]);
    // Stands for a caller's pointer that the getter must leave alone: request 1 reports 0 yet
    // changes nothing, while the name request replaces the pointer. Both checks compare addresses,
    // not text.
    char marker[] = "untouched";
    char* out = marker;
    EXPECT_EQ(0, get(1, &out));
    EXPECT_EQ(marker, out);
    EXPECT_EQ(0, get(LOKARI_DRIVER_GET_DEVICE_NAME, &out));
    EXPECT_NE(marker, out);
    EXPECT_EQ(0, reinterpret_cast<LokariDriverInit>(g_lxAdaptCoapOps[2])(nullptr, nullptr));
    EXPECT_EQ(0, reinterpret_cast<LokariDriverDeinit>(g_lxAdaptCoapOps[3])());
    EXPECT_EQ(0, reinterpret_cast<LokariDriverRegister>(g_lxAdaptCoapOps[18])(nullptr));
}

TEST(DiscoveryAdapter, NameLengthAndEventFilter)
{
    Listener listener;
    DeviceInfo info;
    info.localId = std::string(64, 'a');
    info.localIp = "192.168.3.1";
    // One character above the limit: 256 is refused and 255, further down, is accepted.
    info.localName = std::string(256, 'n');
    {
        // The inner block destroys the refused adapter before the next one is created.
        LokariCoap tooLong(&listener, info);
        EXPECT_EQ(ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER, tooLong.Initialize("192.168.3.255"));
    }
    info.localName = std::string(255, 'n');
    LokariCoap adapter(&listener, info);
    // The name fits. Without a usable broadcast address the library cannot start, and that
    // fails the start.
    EXPECT_EQ(ErrorCode::CommonStatus::ACTION_FAILED, adapter.Initialize("192.168.3"));
    // The same object starts after its failed attempt, so a failed start must not leave it
    // unusable.
    EXPECT_EQ(ErrorCode::CommonStatus::ACTION_SUCCESS, adapter.Initialize("192.168.3.255"));
    EXPECT_EQ(ErrorCode::CommonStatus::ACTION_SUCCESS, adapter.StopAdv());
    char* name = nullptr;
    reinterpret_cast<LokariDriverGet>(g_lxAdaptCoapOps[5])(LOKARI_DRIVER_GET_DEVICE_NAME, &name);
    // The name is still readable through the driver table after StopAdv, at its full 255
    // characters.
    EXPECT_EQ(info.localName, std::string(name));

    LokariSessionInfo session;
    std::memset(&session, 0, sizeof(session));
    session.sessionId = 9;
    std::strcpy(session.peerAddr, "192.168.3.2");
    const unsigned char data[] = "abc";
    struct Case {
        int status;
        const char* id;
        const char* expected;
    };
    // Status 1 is reported when the phone has an id and dropped when the id is empty. 2 and 4
    // produce no event. 3 is reported with an empty id, although the session carries p1.
    const Case cases[] = {
        {1, "p1", "1:p1"}, {1, "", nullptr}, {2, "p1", nullptr}, {4, "p1", nullptr}, {3, "p1", "3:"},
    };
    for (const auto& c : cases) {
        listener.events.clear();
        std::strcpy(session.peerDeviceId, c.id);
        // Returns 0 for dropped events too, so the listener's list is what tells the cases apart.
        EXPECT_EQ(0, LokariCoap::TessanNotifyConnectionStatus(&session, static_cast<LokariConnectionStatus>(c.status)));
        EXPECT_EQ(c.expected == nullptr ? 0u : 1u, listener.events.size()) << c.status << c.id;
        // The size check above does not end the test, so this guard keeps a missing event from
        // being read.
        if (c.expected != nullptr && !listener.events.empty()) {
            EXPECT_EQ(c.expected, listener.events[0]);
        }
    }
    listener.events.clear();
    EXPECT_EQ(0, LokariCoap::TessanNotifyConnectionStatus(nullptr, LOKARI_SESSION_CONNECTED));
    // Missing data and a missing session are each ignored, even with a length of 3.
    LokariCoap::TessanReceiveData(&session, nullptr, 3);
    LokariCoap::TessanReceiveData(nullptr, data, 3);
    EXPECT_TRUE(listener.events.empty());
    // The array holds four bytes with its terminator; a length of 3 passes just the letters.
    LokariCoap::TessanReceiveData(&session, data, 3);
    ASSERT_EQ(1u, listener.events.size());
    EXPECT_EQ("data:9:abc", listener.events[0]);
}

// The lines of a log text that follow the marker, without their time, level and source.
std::vector<std::string> MessagesAfter(const std::string& log, const std::string& marker)
{
    std::vector<std::string> out;
    size_t at = log.find(marker);
    // Each round moves to the newline that ends the current line and then one past it. For
    // "m\nab\n" with marker "m", it stops at 2, yields "ab", then reaches 5, the size, and ends.
    // An absent marker gives an empty list.
    while (at != std::string::npos && (at = log.find('\n', at)) != std::string::npos && ++at < log.size()) {
        // On a last line without a newline the count becomes huge, and substr cuts it at the end
        // of the text.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // The innermost search runs first, so this finds the third "] ". From "[a] [b] [c] : type:
        // 7" the next line keeps ": type: 7".
        const size_t text = line.find("] ", line.find("] ", line.find("] ") + 2) + 2);
        out.push_back(line.substr(text + 2));
    }
    return out;
}

TEST(DiscoveryAdapter, RecordDumpNamesEveryFieldButStaysOutOfTheLog)
{
    NevraTest::TempDir dir;
    Logger* logger = Singleton<Logger>::GetInstance();
    logger->Init(dir / "nevra.log");

    // A phone's connect dumps the record at the debug level: the phone's identity never
    // reaches the file, while the connect report itself does.
    Listener listener;
    DeviceInfo local;
    local.localId = std::string(64, 'b');
    local.localName = "pc";
    LokariCoap adapter(&listener, local);
    ASSERT_EQ(ErrorCode::CommonStatus::ACTION_SUCCESS, adapter.Initialize("192.168.4.255"));
    LokariSessionInfo session;
    std::memset(&session, 0, sizeof(session));
    std::strcpy(session.peerAddr, "192.168.4.2");
    std::strcpy(session.peerDeviceId, "phone-id-4711");
    std::strcpy(session.peerDeviceName, "Phone");
    EXPECT_EQ(0, LokariCoap::TessanNotifyConnectionStatus(&session, LOKARI_SESSION_CONNECTED));
    ASSERT_EQ(std::vector<std::string>{"1:phone-id-4711"}, listener.events);
    std::string log = NevraTest::ReadFile(dir / "nevra.log");
    // Shows that the log is being written at all; without it the two absence checks below would
    // also pass on an empty file.
    EXPECT_NE(std::string::npos, log.find("Tessan driver notify connection status"));
    EXPECT_EQ(std::string::npos, log.find("Dump Device Info")) << log;
    EXPECT_EQ(std::string::npos, log.find("phone-id-4711")) << log;

    // Raised to a written level, the dump shows each field, untagged, and the user's answer.
    struct Case { int trustType; const char* answer; };
    // 0 is a refusal and 1 a single permission; both 2 and -1 read as always.
    const Case cases[] = {
        {0, "user not trust device"}, {1, "user trust this device one time"},
        {2, "user trust this device always"}, {-1, "user trust this device always"},
    };
    for (const Case& c : cases) {
        DeviceInfo info;
        info.localName = "pc";
        info.localId = "local-id";
        info.remoteName = "Phone";
        info.remoteId = "remote-id";
        info.broadCastIp = "192.168.4.255";
        info.type = 7;
        info.trustType = c.trustType;
        // The number makes the marker differ per case, since the log file keeps growing through
        // the loop.
        const std::string marker = "case " + std::to_string(c.trustType);
        logger->WriteLog(LOG_LEVEL_INFO, "adapter_test", __LINE__, "TEST", "%s", marker.c_str());
        info.DumpInfo(LOG_LEVEL_INFO);
        log = NevraTest::ReadFile(dir / "nevra.log");
        const std::vector<std::string> expected = {
            ": Dump Device Info:", ": localName: pc", ": localId: local-id", ": remoteName: Phone",
            ": remoteId: remote-id", ": broadCastIp: 192.168.4.255", ": type: 7", std::string(": ") + c.answer,
        };
        // Cutting at the last marker hides the earlier cases' dumps. The lists must match exactly,
        // so an extra, missing or reordered line fails.
        EXPECT_EQ(expected, MessagesAfter(log.substr(log.rfind(marker)), marker)) << c.trustType;
    }
}

}  // namespace
