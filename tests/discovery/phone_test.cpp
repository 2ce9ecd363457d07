// The phone finds the PC and opens its session: the whole library started in a network namespace
// of the suite's own, the simulated phone in a second namespace on the far end of a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "lokari.h"
#include "server/nevraserver.h"
#include "testutils.h"

using namespace disctest;
using namespace Nevra;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new RigEnvironment);


// A session opened from the PC's own namespace: the peer is the PC's own address.
int OpenSession(const std::string& ip, int port, const std::string& hello)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    uint32_t n = htonl(static_cast<uint32_t>(hello.size()));
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += hello;
    (void)!write(fd, frame.data(), frame.size());
    return fd;
}

// True when the peer closed the connection within waitMs.
bool ClosedByPeer(int fd, int waitMs)
{
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return recv(fd, &byte, 1, 0) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

class PhoneSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheRig().Reset();
        ResetLink();
        ASSERT_EQ(0, Server().Start());
        mDevice = Discovery().GetDeviceInfo();
        mPhoneIp = mDevice.localIp.substr(0, mDevice.localIp.size() - 1) + "2";
    }
    void TearDown() override { Server().Stop(); }

    DeviceInfo mDevice;
    std::string mPhoneIp;
};

TEST_F(PhoneSession, PhoneFindsThePcAndPairingBytesFlowBothWays)
{
    SimPhone phone;
    ASSERT_TRUE(phone.Start(mPhoneIp, mDevice.broadCastIp));
    Json::Value announce = phone.Next("announce");
    ASSERT_FALSE(announce.isNull()) << phone.Dump();
    EXPECT_EQ(mDevice.localId, announce["deviceId"].asString());
    EXPECT_EQ("TestPC", announce["deviceName"].asString());
    EXPECT_EQ(mDevice.localIp, announce["ip"].asString());
    EXPECT_EQ(mDevice.localIp, announce["from"].asString());
    ASSERT_FALSE(phone.Next("session").isNull()) << phone.Dump();

    PairingDouble& pairing = TheRig().pairing;
    ASSERT_TRUE(WaitFor([&] { return pairing.Info().remoteId == "phone-abc"; }));
    DeviceInfo record = pairing.Info();
    EXPECT_EQ(mPhoneIp, record.remoteIp);
    EXPECT_EQ("Pixel", record.remoteName);
    EXPECT_EQ(mDevice.localId, record.localId);

    const std::string handshake = R"({"version":"1.0","operType":1,"data":{}})";
    phone.Send(handshake);
    ASSERT_TRUE(WaitFor([&] { return !pairing.Messages().empty(); }));
    EXPECT_EQ(handshake, pairing.Messages().back());

    const std::string reply = R"({"version":"1.0","operType":1,"data":{"ok":true}})";
    EXPECT_EQ(0, SendDataOnLokariSession(pairing.LastSession(), reinterpret_cast<const unsigned char*>(reply.data()),
                                         static_cast<int32_t>(reply.size())));
    Json::Value frame = phone.Next("frame");
    EXPECT_EQ(reply, frame["text"].asString());

    // The library going down ends the phone's session.
    Server().Stop();
    EXPECT_FALSE(phone.Next("closed").isNull());
}

TEST_F(PhoneSession, SessionsRefusedDuringAHandshakeAndFromOutsideTheHotspot)
{
    SimPhone phone;
    ASSERT_TRUE(phone.Start(mPhoneIp, mDevice.broadCastIp));
    Json::Value announce = phone.Next("announce");
    ASSERT_FALSE(phone.Next("session").isNull()) << phone.Dump();
    int port = announce["port"].asInt();
    PairingDouble& pairing = TheRig().pairing;
    ASSERT_TRUE(WaitFor([&] { return pairing.Info().remoteId == "phone-abc"; }));

    // A session whose peer is the PC's own address never reaches the pairing.
    int own = OpenSession(mDevice.localIp, port, R"({"deviceId":"intruder","deviceName":"x"})");
    ASSERT_GE(own, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ("phone-abc", pairing.Info().remoteId);

    // While a handshake runs, no new session is taken.
    DeviceInfo info = pairing.Info();
    Discovery().OnAuthentEvent(AUTH_HANDSHAKE_START, info);
    int during = OpenSession(mDevice.localIp, port, R"({"deviceId":"second","deviceName":"y"})");
    EXPECT_TRUE(during < 0 || ClosedByPeer(during, 5000));
    if (during >= 0) {
        close(during);
    }
    // The phone leaving opens the door again: a session is kept open (it never reaches the
    // pairing: its address is the PC's own).
    EXPECT_TRUE(phone.Leave());
    int after = -1;
    ASSERT_TRUE(WaitFor([&] {
        if (after >= 0) {
            close(after);
        }
        after = OpenSession(mDevice.localIp, port, R"({"deviceId":"third","deviceName":"z"})");
        return after >= 0 && !ClosedByPeer(after, 200);
    }));
    close(after);
    close(own);
    // A first frame that names nobody ends the session at once.
    const char* const nobody[] = {
        "not json",
        R"({"deviceId":"","deviceName":"x"})",
        R"({"deviceId":7,"deviceName":"x"})",
        R"({"deviceName":"x"})",
    };
    for (const char* hello : nobody) {
        int bad = OpenSession(mDevice.localIp, port, hello);
        ASSERT_GE(bad, 0) << hello;
        EXPECT_TRUE(ClosedByPeer(bad, 5000)) << hello;
        close(bad);
    }
    EXPECT_EQ("phone-abc", pairing.Info().remoteId);
}

}  // namespace
