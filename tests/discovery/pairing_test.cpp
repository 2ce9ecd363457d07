// Pairing over the discovery session against the simulated phone, in the suite's own network
// namespace: the user's trust answer, the PIN and stored-key exchanges, the PIN renewal after
// wrong entries, and the consult that brings the cast port and starts the cast.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "authent/authentservice.h"
#include "castsink/castsinkservice.h"
#include "mediatestsupport.h"
#include "tempdir.h"
#include "videodecoder/videodecoder.h"
#include "discovery/discoveryservice.h"
#include "discoverytest.h"
#include "server/nevraserver.h"
#include "testutils.h"

using namespace disctest;
using namespace Nevra;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

AuthentService& Pairing()
{
    return *Singleton<AuthentService>::GetInstance();
}

constexpr int kCastPort = 8090;

class PairingSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        TheRig().Reset();
        mQuestions = 0;
        Discovery().RegPairingService(&Pairing());
        Pairing().mPinCodeCb = [this](std::string pin) {
            std::lock_guard<std::mutex> lock(mMutex);
            mPins.push_back(pin);
        };
        Answer(1);
    }
    void TearDown() override
    {
        Server().Stop();
        Discovery().RegPairingService(&TheRig().pairing);
        Pairing().mPinCodeCb = nullptr;
    }
    // The user's answer to the trust question, counted.
    void Answer(int trustType)
    {
        Discovery().RegOnDeviceAuthentCb([this, trustType](DeviceInfo& info) {
            ++mQuestions;
            info.trustType = trustType;
            return trustType;
        });
    }
    void StartLibrary()
    {
        ResetLink();
        ASSERT_EQ(0, Server().Start());
        mDevice = Discovery().GetDeviceInfo();
        mPhoneIp = mDevice.localIp.substr(0, mDevice.localIp.size() - 1) + "2";
    }
    bool StartPhone(SimPhone& phone, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"--pair"};
        args.insert(args.end(), extra.begin(), extra.end());
        return phone.Start(mPhoneIp, mDevice.broadCastIp, args);
    }
    std::string Pin()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPins.empty() ? "" : mPins.back();
    }
    size_t PinCount()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPins.size();
    }
    std::string TrustFile() const
    {
        return std::string(getenv("HOME")) + "/Tavlio/Pivora/others/2e5e9c1f131587ab665a2f38ec73e412";
    }

    std::mutex mMutex;
    std::vector<std::string> mPins;
    std::atomic<int> mQuestions{0};
    DeviceInfo mDevice;
    std::string mPhoneIp;
};

// First in this program: the renewal cycle and the link watch begin with the first accepted
// handshake of the process, and the renewals end for good with the first pairing.
TEST_F(PairingSession, FirstHandshakeStartsPinRenewalAndLinkWatch)
{
    AuthentService::sTickMs = 5;
    AuthentService::sPinRefreshSeconds = 4;
    TheRig().hotspot.stations = true;
    StartLibrary();
    ASSERT_EQ(1u, PinCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, PinCount());  // no phone has passed the question yet
    SimPhone phone;
    ASSERT_TRUE(StartPhone(phone, {"--cast-port", std::to_string(kCastPort)}));
    ASSERT_FALSE(phone.Next("handshake").isNull()) << phone.Dump();
    EXPECT_TRUE(WaitFor([this] { return PinCount() >= 3; }));
    // Back to the real pace before pairing, so the PIN holds still while the phone uses it.
    AuthentService::sPinRefreshSeconds = 60;
    AuthentService::sTickMs = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    phone.Command("pin " + Pin());
    ASSERT_FALSE(phone.Next("paired").isNull()) << phone.Dump();
    EXPECT_EQ(0, phone.Next("consult")["result"].asInt());

    // The phone leaves the hotspot while the pairing runs again after a restart: one report.
    Server().Stop();
    StartLibrary();
    TheRig().hotspot.stations = false;
    EXPECT_TRUE(WaitFor([] {
        auto errors = TheRig().Errors();
        return std::count(errors.begin(), errors.end(), 415) == 1;
    }));
}

TEST_F(PairingSession, TrustAnswersAndTheNextRun)
{
    struct Case {
        int answer;
        bool pairs;
        bool trustedNextRun;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
    for (const auto& c : cases) {
        SetUp();
        Answer(c.answer);
        StartLibrary();
        std::string trustKey;
        {
            SimPhone phone;
            ASSERT_TRUE(StartPhone(phone, {"--cast-port", std::to_string(kCastPort)}));
            if (!c.pairs) {
                // Refused: only the consult reply 9, and the exchange the phone tries is dropped.
                Json::Value reply = phone.Next("consult");
                ASSERT_FALSE(reply.isNull()) << phone.Dump();
                EXPECT_EQ(9, reply["result"].asInt());
                phone.Command("pin 000000");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_TRUE(WaitFor([] { return TheRig().ReportsWith(AP_RECREATED) == 1; })) << c.answer;
                EXPECT_EQ(std::string::npos, phone.Dump().find("\"handshake\"")) << phone.Dump();
                EXPECT_EQ(std::string::npos, phone.Dump().find("pakeStep")) << phone.Dump();
                Server().Stop();
                continue;
            }
            Json::Value hello = phone.Next("handshake");
            ASSERT_FALSE(hello.isNull()) << phone.Dump();
            EXPECT_FALSE(hello["data"]["isPwdTrusted"].asBool());
            EXPECT_EQ(mDevice.localIp, hello["data"]["deviceIp"].asString());
            EXPECT_EQ("TestPC", hello["data"]["deviceName"].asString());
            EXPECT_EQ("float", hello["types"]["handshakeResult"].asString());
            EXPECT_EQ("float", hello["types"]["authMode"].asString());
            EXPECT_EQ("int", hello["types"]["triggerType"].asString());
            EXPECT_TRUE(hello["operTypeIsInt"].asBool());
            phone.Command("pin " + Pin());
            Json::Value paired = phone.Next("paired");
            ASSERT_FALSE(paired.isNull()) << phone.Dump();
            EXPECT_EQ("pin", paired["mode"].asString());
            trustKey = paired["trust"].asString();
            Json::Value consult = phone.Next("consult");
            EXPECT_EQ(0, consult["result"].asInt());
            EXPECT_TRUE(consult["operTypeIsReal"].asBool());
            // The cast starts for the phone's address and port.
            // The report comes first; the keyboard starts and the phone's record is taken after it.
            ASSERT_TRUE(WaitFor([] { return TheRig().ReportsWith(AP_CAST_CONNECTED) == 1; }));
            EXPECT_TRUE(WaitFor([] { return Discovery().GetDeviceInfo().port == kCastPort; }))
                << Discovery().GetDeviceInfo().port;
            EXPECT_EQ(mPhoneIp, Discovery().GetDeviceInfo().remoteIp);
            EXPECT_EQ(1u, Log().Count("keyboard start"));
            struct stat st {};
            ASSERT_EQ(0, stat(TrustFile().c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
        Server().Stop();

        // The next run: a phone trusted for good pairs by its key without a question.
        SetUp();
        Answer(c.answer);
        StartLibrary();
        SimPhone again;
        ASSERT_TRUE(StartPhone(again, {"--cast-port", std::to_string(kCastPort), "--trust-key", trustKey}));
        Json::Value hello = again.Next("handshake");
        ASSERT_FALSE(hello.isNull()) << again.Dump();
        EXPECT_EQ(c.trustedNextRun, hello["data"]["isPwdTrusted"].asBool()) << c.answer;
        EXPECT_EQ(c.trustedNextRun ? 0 : 1, mQuestions.load()) << c.answer;
        if (c.trustedNextRun) {
            Json::Value paired = again.Next("paired");
            EXPECT_EQ("key", paired["mode"].asString()) << again.Dump();
            EXPECT_EQ(0, again.Next("consult")["result"].asInt());
        }
        Server().Stop();
        if (!c.trustedNextRun) {
            continue;
        }
        // The user clears the trusted devices (the assistant erases the three files): asked again.
        for (const char* file : {"cd59de12d29aa1b8c695576f73fed493", "b527a39b0674942c13c451bc81ea6792",
                                 "2e5e9c1f131587ab665a2f38ec73e412"}) {
            unlink((std::string(getenv("HOME")) + "/Tavlio/Pivora/others/" + file).c_str());
        }
        SetUp();
        StartLibrary();
        SimPhone cleared;
        ASSERT_TRUE(StartPhone(cleared, {"--trust-key", trustKey}));
        Json::Value asked = cleared.Next("handshake");
        ASSERT_FALSE(asked.isNull()) << cleared.Dump();
        EXPECT_FALSE(asked["data"]["isPwdTrusted"].asBool());
        EXPECT_EQ(1, mQuestions.load());
        Server().Stop();
    }
}

TEST_F(PairingSession, ThirdWrongPinGivesANewPinAtOnce)
{
    StartLibrary();
    SimPhone phone;
    ASSERT_TRUE(StartPhone(phone, {"--cast-port", std::to_string(kCastPort)}));
    ASSERT_FALSE(phone.Next("handshake").isNull()) << phone.Dump();
    std::string pin = Pin();
    std::string wrong = pin == "000000" ? "111111" : "000000";
    const int expected[] = {1, 1, 10};
    for (int result : expected) {
        size_t pins = PinCount();
        phone.Command("pin " + wrong);
        Json::Value reply = phone.Next("consult");
        ASSERT_FALSE(reply.isNull()) << phone.Dump();
        EXPECT_EQ(result, reply["result"].asInt());
        if (result == 10) {
            // The new PIN reaches its callback about when the phone hears the verdict.
            EXPECT_TRUE(WaitFor([&] { return PinCount() == pins + 1; }));
        }
        EXPECT_EQ(result == 10 ? pins + 1 : pins, PinCount());
    }
    EXPECT_NE(pin, Pin());
    // The old PIN no longer pairs; the new one does.
    phone.Command("pin " + pin);
    EXPECT_EQ(1, phone.Next("consult")["result"].asInt());
    phone.Command("pin " + Pin());
    EXPECT_FALSE(phone.Next("paired").isNull()) << phone.Dump();
    EXPECT_EQ(0, phone.Next("consult")["result"].asInt());
}

TEST_F(PairingSession, ConsultAcceptsOnlyAPortFromTheExactPlaintext)
{
    struct Case {
        const char* plaintext;
        int port;  // 0: refused
    };
    const Case cases[] = {
        {"000000", 0},     {"001f90", 0x1f90}, {"ff1f90", 0x1f90}, {"1f90", 0},
        {"00001f90", 0},   {"00", 0},          {"00ffff", 65535},  {"01000000", 0},
    };
    for (const auto& c : cases) {
        SetUp();
        StartLibrary();
        SimPhone phone;
        ASSERT_TRUE(StartPhone(phone, {}));
        ASSERT_FALSE(phone.Next("handshake").isNull()) << phone.Dump();
        phone.Command("pin " + Pin());
        ASSERT_FALSE(phone.Next("paired").isNull()) << phone.Dump();
        phone.Command(std::string("consult ") + c.plaintext);
        if (c.port != 0) {
            EXPECT_EQ(0, phone.Next("consult")["result"].asInt()) << c.plaintext;
            ASSERT_TRUE(WaitFor([] { return TheRig().ReportsWith(AP_CAST_CONNECTED) == 1; })) << c.plaintext;
            // The phone's record is taken just after the report.
            EXPECT_TRUE(WaitFor([&] { return Discovery().GetDeviceInfo().port == c.port; }))
                << c.plaintext << " " << Discovery().GetDeviceInfo().port;
            // A second consult on the same session is dropped.
            phone.Command("consult 000050");
        } else {
            // Refused without an answer; a fresh exchange may follow on the same session.
            phone.Command("pin " + Pin());
            EXPECT_FALSE(phone.Next("paired").isNull()) << c.plaintext << phone.Dump();
            EXPECT_EQ(std::string::npos, phone.Dump().find("\"consult\"")) << c.plaintext;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.port != 0 ? 1u : 0u, TheRig().ReportsWith(AP_CAST_CONNECTED)) << c.plaintext;
        Server().Stop();
    }
}

TEST_F(PairingSession, NoEndlessGuessingOnOneSession)
{
    StartLibrary();
    SimPhone phone;
    ASSERT_TRUE(StartPhone(phone, {}));
    ASSERT_FALSE(phone.Next("handshake").isNull()) << phone.Dump();
    for (unsigned int i = 0; i < AuthentService::MAX_WRONG_PINS_PER_SESSION; ++i) {
        std::string wrong = Pin() == "000000" ? "111111" : "000000";
        phone.Command("pin " + wrong);
        ASSERT_FALSE(phone.Next("consult").isNull()) << i << phone.Dump();
    }
    // The session is dropped: even the right PIN gets no answer on it.
    phone.Command("pin " + Pin());
    EXPECT_TRUE(phone.Next("frame", 1000).isNull());
    EXPECT_EQ(std::string::npos, phone.Dump().find("\"paired\""));
}

TEST_F(PairingSession, PhoneGoneMidPairingLeavesTheLibraryReady)
{
    StartLibrary();
    {
        SimPhone first;
        ASSERT_TRUE(StartPhone(first, {}));
        ASSERT_FALSE(first.Next("handshake").isNull()) << first.Dump();
        first.Command("pin " + Pin());
        ASSERT_FALSE(first.Next("frame").isNull());
    }
    // The first phone took its end of the link with it; the hotspot gets a fresh one.
    ResetLink();
    NevraTest::RunCommand("ip addr add " + mDevice.localIp + "/24 dev " + kPcIface);
    SimPhone second;
    ASSERT_TRUE(StartPhone(second, {"--cast-port", std::to_string(kCastPort)}));
    ASSERT_FALSE(second.Next("handshake").isNull()) << second.Dump();
    second.Command("pin " + Pin());
    EXPECT_FALSE(second.Next("paired").isNull()) << second.Dump();
    EXPECT_EQ(0, second.Next("consult")["result"].asInt());
}

TEST_F(PairingSession, FirstFrameReachesTheDisplay)
{
    NevraTest::TempDir dir;
    std::string clip = MediaTest::MakeClip(dir.Path(), "clip", 540, 1170, 20);
    std::atomic<int> frames{0};
    VideoDecoder& decoder = SingletonNew<VideoDecoder>::GetInstance();
    decoder.RegisterPlayCallback([&frames](unsigned char*, int, int) { ++frames; });
    // What the cast window hands the decoder before a cast: the screen it scales for.
    decoder.RegisterInitFullScreenParCallback(976, 1920, 1080);
    StartLibrary();
    SimPhone phone;
    ASSERT_TRUE(StartPhone(phone, {"--cast-clip", clip}));
    ASSERT_FALSE(phone.Next("handshake").isNull()) << phone.Dump();
    phone.Command("pin " + Pin());
    ASSERT_FALSE(phone.Next("paired").isNull()) << phone.Dump();
    ASSERT_EQ(0, phone.Next("consult")["result"].asInt()) << phone.Dump();
    EXPECT_TRUE(WaitFor([&frames] { return frames.load() > 0; }, 30000)) << phone.Dump();
    EXPECT_EQ(1, SingletonNew<NevraSinkService>::GetInstance().GetCastStatus());
    Server().Stop();
    decoder.RegisterPlayCallback(nullptr);
}

}  // namespace
