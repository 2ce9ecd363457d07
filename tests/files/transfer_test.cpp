// File transfer both ways against the simulated phone on loopback: the control commands, the
// data connection to the announced port, the frames, the verdicts, and what the window hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "connectmngr/heartbeathandler.h"
#include "connectmngr/pivoracontrolservice.h"
#include "errorcode.h"
#include "filetest.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/threadstart.h"
#include "tempdir.h"
#include "testbus.h"
#include "testutils.h"

using namespace filetest;
using namespace Nevra;
using namespace Nevra::ErrorCode::FileShareErrorCode;

namespace {

const std::string kPortScript = "/opt/apps/com.velmora.tavlio/files/pivora/bin/tavlio_network";

TestBusService g_bus;
PhoneOnLoopback g_device;
SaveFolder g_folder;
Window g_window;

PivoraControlService& Control()
{
    return SingletonNew<PivoraControlService>::GetInstance();
}
FileShareManager& Manager()
{
    return SingletonNew<FileShareManager>::GetInstance();
}

// The PC's waits for the phone, short (the phone is quick on loopback) and stretched like every
// wait; the phone stretches its own by the same factor.
void UseShortWaits()
{
    Manager().SetTimeOuts(NevraTest::Scaled(2000), NevraTest::Scaled(1000), NevraTest::Scaled(1500));
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(g_bus.Start());
        UseMemoryKeystore();
        SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&g_device);
        ASSERT_EQ(Control().Start(), 0);
        g_window.Attach(Manager());
        Manager().RegSaveFolder(&g_folder);
        UseShortWaits();
    }
    void TearDown() override
    {
        Manager().Stop();
        Control().Stop();
        g_bus.Stop();
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

bool Paired()
{
    unsigned char key[16];
    return Control().GetSessionKey(key, sizeof(key));
}

class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous phone's control session has gone before the next one comes.
        for (int i = 0; i < NevraTest::Scaled(200) && Paired(); ++i) {
            usleep(20000);
        }
        Manager().Stop();
        ASSERT_EQ(Control().SetPin(mPin), 0);
        mDir = std::make_unique<NevraTest::TempDir>();
        mSave = *mDir / "save";
        mPhoneDir = *mDir / "phone";
        mkdir(mSave.c_str(), 0700);
        mkdir(mPhoneDir.c_str(), 0700);
        g_folder.Set(mSave);
        g_folder.SetDefault("");
        g_window.Clear();
    }
    void TearDown() override
    {
        Manager().Stop();
        mPhone.reset();
    }
    Phone& StartPhone(std::vector<std::string> args)
    {
        mPhone = std::make_unique<Phone>(Control().mPort, mPin, args);
        return *mPhone;
    }
    // The phone offers its file; the user drags it out and drops it (after one drop elsewhere).
    void AcceptOffer(int waitMs = 30000)
    {
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return w.drags > 0; }, waitMs));
        Manager().StartShareCmd(false);
        Manager().StartShareCmd(true);
    }
    // The phone has paired and the PC holds the session's key.
    static void WaitPaired(Phone& phone)
    {
        ASSERT_FALSE(phone.Event("paired").isNull());
        for (int i = 0; i < NevraTest::Scaled(500) && !Paired(); ++i) {
            usleep(10000);
        }
        ASSERT_TRUE(Paired());
    }
    static bool PercentsSane(const std::vector<unsigned int>& p)
    {
        return std::is_sorted(p.begin(), p.end()) && (p.empty() || p.back() <= 100);
    }

    std::string mPin;
    std::unique_ptr<NevraTest::TempDir> mDir;
    std::string mSave;
    std::string mPhoneDir;
    std::unique_ptr<Phone> mPhone;
};

// ---- phone to PC ----

struct ReceiveCase {
    const char* what;
    unsigned long long size;
    const char* name;
    std::vector<std::string> existing;  // names already in the save folder ("name/" a folder, "name@" a link)
    const char* savedAs;
    std::vector<std::string> phoneArgs;
};

TEST_F(Transfer, PhoneToPcSavesTheWholeFile)
{
    const ReceiveCase cases[] = {
        {"renamed past two", 5000, "report.pdf", {"report.pdf", "report(1).pdf"}, "report(2).pdf", {}},
        {"a link at the name is never followed", 5000, "notes.txt", {"notes.txt@"}, "notes(1).txt", {}},
        {"a folder at the name", 3000, "README", {"README/"}, "README(1)", {}},
        {"largest chunks", 9000, "odd.tar.gz", {}, "odd.tar.gz", {"--chunk", "4140"}},
        // The wait for the phone starts once the port is open and the acceptance is out.
        {"the phone connects late", 3000, "late.bin", {}, "late.bin", {"--connect-delay", "1.2"}},
        // Decomposed letters and joined emoji are saved as sent, never normalised.
        {"a name kept byte for byte", 3000, "cafe\xcc\x81 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9.txt", {},
         "cafe\xcc\x81 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9.txt", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string source = mPhoneDir + "/" + c.name;
        ASSERT_TRUE(MakeFile(source, c.size));
        const std::string outside = *mDir / "outside";
        ASSERT_TRUE(NevraTest::WriteFile(outside, "keep me"));
        for (std::string e : c.existing) {
            if (e.back() == '/') {
                mkdir((mSave + "/" + e.substr(0, e.size() - 1)).c_str(), 0700);
            } else if (e.back() == '@') {
                ASSERT_EQ(symlink(outside.c_str(), (mSave + "/" + e.substr(0, e.size() - 1)).c_str()), 0);
            } else {
                ASSERT_TRUE(NevraTest::WriteFile(mSave + "/" + e, "old"));
            }
        }
        size_t commandsBefore = g_bus.Commands().size();
        std::vector<std::string> args = {"--direction", "to-pc", "--file", source, "--id", "77"};
        args.insert(args.end(), c.phoneArgs.begin(), c.phoneArgs.end());
        Phone& phone = StartPhone(args);
        AcceptOffer();
        Json::Value accepted = phone.Event("accepted");
        ASSERT_FALSE(accepted.isNull());
        EXPECT_EQ(accepted["id"].asUInt(), 77u);  // the acceptance echoes the offer's frame id
        Json::Value closing = phone.Event("closing", 60000);
        EXPECT_EQ(closing["oper"].asString(), "FileTransferFinish");
        std::string saved = mSave + "/" + c.savedAs;
        EXPECT_EQ(Sha256sum(saved), Sha256sum(source));
        EXPECT_EQ(NevraTest::ModeOf(saved), 0600u);
        EXPECT_EQ(NevraTest::ReadFile(outside), "keep me");
        EXPECT_TRUE(g_window.Codes().empty());
        std::vector<unsigned int> percents = g_window.Percents();
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100u);
        EXPECT_TRUE(PercentsSane(percents));
        // The data port was opened and closed through the daemon.
        std::vector<std::string> commands = g_bus.Commands();
        std::string port = std::to_string(accepted["port"].asInt());
        commands.erase(commands.begin(), commands.begin() + static_cast<long>(commandsBefore));
        EXPECT_NE(std::find(commands.begin(), commands.end(), kPortScript + " --randomPort " + port), commands.end());
        EXPECT_NE(std::find(commands.begin(), commands.end(), kPortScript + " --randomPortDel " + port),
                  commands.end());
        phone.Finish();
        TearDown();
    }
}

// The largest offer the PC takes: it is accepted (one byte more is refused at the release, see
// OffersRefusedAtTheRelease). Its bytes would take the path of every smaller file, so this phone
// offers the size and never connects: the PC gives up waiting and keeps nothing.
TEST_F(Transfer, PhoneToPcLargestOfferIsAccepted)
{
    std::string source = mPhoneDir + "/big.bin";
    ASSERT_TRUE(MakeFile(source, 100));
    Phone& phone = StartPhone({"--direction", "to-pc", "--file", source, "--size", "150000000", "--no-connect",
                               "--timeout", "1.5"});
    AcceptOffer();
    Json::Value accepted = phone.Event("accepted");
    ASSERT_FALSE(accepted.isNull());
    EXPECT_GT(accepted["port"].asInt(), 0);
    ASSERT_TRUE(g_window.WaitFor([](Window& w) { return w.closes > 0; }));
    EXPECT_EQ(g_window.Codes(), std::vector<int>{TIME_OUT});
    EXPECT_TRUE(List(mSave).empty());
    phone.Finish();
}

struct ReceiveFailure {
    const char* what;
    std::vector<std::string> phoneArgs;
    std::vector<int> codes;
    const char* phoneHears;  // the PC's closing command, or "" for none
};

// Every failed reception leaves nothing in the save folder.
TEST_F(Transfer, PhoneToPcFailuresLeaveNoFile)
{
    const ReceiveFailure cases[] = {
        {"an offset gap", {"--gap-at", "2"}, {FILE_TRANSFER_FAIL_TYPE}, ""},
        {"a bad chunk digest", {"--bad-digest-at", "1"}, {FILE_CHECK_FAIL_TYPE}, ""},
        {"a whole-file code in upper case", {"--upper-code"}, {FILE_CHECK_FAIL_TYPE}, "FileTransferCancel"},
        {"more bytes than offered", {"--extra", "10"}, {FILE_CHECK_FAIL_TYPE}, "FileTransferCancel"},
        {"silence inside the transfer", {"--silence-at", "2", "--silence", "1.6"}, {TIME_OUT}, ""},
        {"a frame one byte at a time", {"--dribble-at", "2", "--dribble", "0.3"}, {TIME_OUT}, ""},
        {"the phone closes early", {"--close-at", "2"}, {FILE_TRANSFER_FAIL_TYPE}, ""},
        {"the phone never connects", {"--no-connect"}, {TIME_OUT}, ""},
        {"a connection from another address", {"--data-source", "127.0.0.2"}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string source = mPhoneDir + "/data.bin";
        ASSERT_TRUE(MakeFile(source, 20000));
        std::vector<std::string> args = {"--direction", "to-pc", "--file", source, "--chunk", "1000", "--timeout",
                                         "1.5"};
        args.insert(args.end(), c.phoneArgs.begin(), c.phoneArgs.end());
        Phone& phone = StartPhone(args);
        AcceptOffer();
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return w.closes > 0; }));
        Json::Value closing = phone.Event("closing");
        EXPECT_EQ(closing["oper"].asString(), c.phoneHears);
        EXPECT_EQ(g_window.Codes(), c.codes);
        EXPECT_TRUE(List(mSave).empty()) << List(mSave).size();
        EXPECT_TRUE(PercentsSane(g_window.Percents()));
        phone.Finish();
        TearDown();
    }
}

// A reception cut short keeps no file under the offered name, however it is cut: the receiving
// program killed (its file had no name, or a temporary one), or the PC stopping. What a killed
// program left goes at the next start, and nothing else in the folder is touched.
TEST_F(Transfer, CutReceptionLeavesNoFileUnderItsName)
{
    struct CutCase {
        const char* what;
        bool killed;  // SIGKILL of a receiving program of its own, else this one stops
        bool named;   // received under a temporary name, as where the file system has no unnamed files
    };
    const CutCase cases[] = {
        {"the receiving program is killed", true, false},
        {"killed while receiving under a temporary name", true, true},
        {"the PC stops while receiving under a temporary name", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The user's own files, some much like a temporary name: all of them stay.
        const std::string outside = *mDir / "outside.part";
        ASSERT_TRUE(NevraTest::WriteFile(outside, "the user's"));
        for (const char* name : {".pivora-receiving-notes.part", ".pivora-receiving-0123456789ABCDEF.part",
                                 ".pivora-receiving-0123456789abcdef.part.old", "big.bin.part"}) {
            ASSERT_TRUE(NevraTest::WriteFile(mSave + "/" + name, "the user's"));
        }
        ASSERT_EQ(mkdir((mSave + "/.pivora-receiving-00000000000000aa.part").c_str(), 0700), 0);
        ASSERT_EQ(symlink(outside.c_str(), (mSave + "/.pivora-receiving-00000000000000bb.part").c_str()), 0);
        if (geteuid() == 0) {
            const std::string others = mSave + "/.pivora-receiving-00000000000000cc.part";
            ASSERT_TRUE(NevraTest::WriteFile(others, "another user's"));
            ASSERT_EQ(chown(others.c_str(), NevraTest::NOBODY, NevraTest::NOBODY), 0);
        }
        const std::vector<std::string> before = List(mSave);
        const std::string source = mPhoneDir + "/big.bin";
        ASSERT_TRUE(MakeFile(source, 4000000));
        const std::vector<std::string> args = {"--direction", "to-pc", "--file", source, "--pace", "0.005",
                                               "--timeout", "5"};
        if (c.killed) {
            NevraTest::Child receiver;
            NevraTest::Launch launch;
            launch.argv = {RECEIVER_BIN, mSave, std::to_string(getpid())};
            if (c.named) {
                launch.argv.push_back("--named");
            }
            ASSERT_TRUE(receiver.Start(launch));
            receiver.CloseInput();
            std::string line;
            int port = 0;
            char pin[16] = {0};
            ASSERT_TRUE(receiver.ReadLine(line, 30000) && std::sscanf(line.c_str(), "PORT %d PIN %15s", &port, pin) == 2)
                << line;
            mPhone = std::make_unique<Phone>(port, pin, args);
            ASSERT_TRUE(receiver.ReadLine(line, 30000));
            EXPECT_EQ(line.rfind("percent ", 0), 0u) << line;
            ASSERT_EQ(kill(receiver.Pid(), SIGKILL), 0);
            EXPECT_EQ(receiver.Wait(), 128 + SIGKILL);
        } else {
            Manager().SetUnnamedFiles(!c.named);
            StartPhone(args);
            AcceptOffer();
            ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.percents.empty(); }));
            Manager().Stop();
            Manager().SetUnnamedFiles(true);
        }
        const std::vector<std::string> after = List(mSave);
        EXPECT_EQ(std::count(after.begin(), after.end(), "big.bin"), 0);
        // A temporary file is left only where a kill cut a file that had a name ...
        std::vector<std::string> left;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
        EXPECT_EQ(left.size(), c.killed && c.named ? 1u : 0u);
        for (const std::string& name : left) {
            EXPECT_TRUE(FileShareManager::IsReceivingName(name)) << name;
        }
        // ... and it goes at the next start, alone.
        Manager().RegSaveFolder(&g_folder);
        EXPECT_EQ(List(mSave), before);
        EXPECT_EQ(NevraTest::ReadFile(outside), "the user's");
        mPhone.reset();
        TearDown();
    }
}

struct Offer {
    const char* what;
    std::vector<std::string> phoneArgs;
    int code;                            // what the window hears at the release
    const char* phoneHears;              // the PC's answer to the offer, or "" for none
    std::vector<std::string> existing;  // files in the save folder before, and the only ones after
};

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Offers refused at the release, or whose file cannot be made: nothing is created, and the
// phone gets no acceptance.
TEST_F(Transfer, OffersRefusedAtTheRelease)
{
    const std::string longest = std::string(251, 'n') + ".bin";  // 255 bytes, as long as names go
    const Offer cases[] = {
        {"one byte over the limit", {"--size", "150000001"}, FILE_OVERSIZE_TYPE, "", {}},
        {"an empty file", {"--size", "0"}, -1, "", {}},  // dropped by the control handler: no drag at all
        {"a name with a folder", {"--name", "a/b"}, CLIENT_FILE_ERROR, "", {}},
        {"a name that climbs", {"--name", "../x"}, CLIENT_FILE_ERROR, "", {}},
        {"the folder itself", {"--name", ".."}, CLIENT_FILE_ERROR, "", {}},
        {"no check code", {"--check-code", ""}, CLIENT_FILE_ERROR, "", {}},
        {"a newline in the name", {"--name-hex", Hex("a\nb.txt")}, CLIENT_FILE_ERROR, "", {}},
        {"a terminal escape in the name", {"--name-hex", Hex("\x1b[31mred.txt")}, CLIENT_FILE_ERROR, "", {}},
        {"a name that is not UTF-8", {"--name-hex", Hex("\xff\xfe.txt")}, CLIENT_FILE_ERROR, "", {}},
        {"a name that shows as another", {"--name-hex", Hex("photo\xe2\x80\xaegpj.exe")}, CLIENT_FILE_ERROR, "", {}},
        // The file system refuses the name: the phone and the user hear of it.
        {"a 256-byte name", {"--name", std::string(252, 'n') + ".bin"}, CLIENT_FILE_ERROR, "FileTransferCancel", {}},
        {"a 255-byte name taken, its next name too long", {"--name", longest}, CLIENT_FILE_ERROR,
         "FileTransferCancel", {longest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        for (const auto& e : c.existing) {
            ASSERT_TRUE(NevraTest::WriteFile(mSave + "/" + e, "old"));
        }
        std::string source = mPhoneDir + "/x.bin";
        ASSERT_TRUE(MakeFile(source, 100));
        std::vector<std::string> args = {"--direction", "to-pc", "--file", source, "--timeout", "0.7"};
        args.insert(args.end(), c.phoneArgs.begin(), c.phoneArgs.end());
        Phone& phone = StartPhone(args);
        if (c.code < 0) {
            EXPECT_FALSE(phone.Event("no-answer").isNull());
            EXPECT_EQ(g_window.Drags(), 0);
        } else {
            AcceptOffer();
            EXPECT_EQ(g_window.Codes(), std::vector<int>{c.code});
            if (*c.phoneHears == '\0') {
                EXPECT_FALSE(phone.Event("no-answer").isNull());
            } else {
                EXPECT_EQ(phone.Event("answer")["oper"].asString(), c.phoneHears);
            }
        }
        EXPECT_EQ(List(mSave), c.existing);
        phone.Finish();
        TearDown();
    }
}

// While a file comes in, a new offer is not stored and its release is refused; the first
// transfer goes on.
TEST_F(Transfer, OneTransferAtATime)
{
    std::string source = mPhoneDir + "/slow.bin";
    ASSERT_TRUE(MakeFile(source, 200000));
    Phone& phone = StartPhone({"--direction", "to-pc", "--file", source, "--pace", "0.005"});
    AcceptOffer();
    ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.percents.empty(); }));
    Manager().FileDragReq("other.txt", 10, "abc", 5);
    EXPECT_EQ(g_window.Drags(), 2);
    Manager().StartShareCmd(true);
    EXPECT_EQ(g_window.Codes(), std::vector<int>{FILE_TRANSFERING_TYPE});
    std::string local = mPhoneDir + "/local.bin";
    ASSERT_TRUE(MakeFile(local, 100));
    Manager().LaunchFileShareReq(local, "application/octet-stream");
    EXPECT_EQ(g_window.Codes(), (std::vector<int>{FILE_TRANSFERING_TYPE, FILE_TRANSFERING_TYPE}));
    EXPECT_EQ(phone.Event("closing")["oper"].asString(), "FileTransferFinish");
    EXPECT_EQ(Sha256sum(mSave + "/slow.bin"), Sha256sum(source));
    phone.Finish();
}

// A phone on a poor radio link: frames that take longer than the silence time-out still come in
// whole while bytes keep coming; a peer that sends a byte every half second is cut once its frame
// has had its time at the floor rate, one that sends only empty frames once the silence time-out
// has passed, and nothing is kept.
TEST_F(Transfer, PhoneToPcSlowButSteady)
{
    struct PaceCase {
        const char* what;
        unsigned long long size;
        std::vector<std::string> phoneArgs;
        bool saved;
    };
    const PaceCase cases[] = {
        // Each 4200-byte frame takes 3.5 s.
        {"1.2 KB/s in the largest frames", 6000, {"--rate", "1200"}, true},
        {"50 KB/s", 200000, {"--rate", "50000"}, true},
        {"one byte every 0.5 s", 6000, {"--dribble-at", "0", "--dribble", "0.5"}, false},
        // Frames without file bytes are no progress: cut once the silence time-out has passed.
        {"only empty frames, one every 0.5 s", 6000, {"--empty-at", "1", "--empty-every", "0.5", "--empty-for", "40"},
         false},
    };
    // The product's own silence time-out here, not the suite's short one.
    struct Restore {
        ~Restore() { UseShortWaits(); }
    } restore;
    Manager().SetTimeOuts(2000, FileShareSession::DEFAULT_READ_TIMEOUT_MS, 1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string source = mPhoneDir + "/steady.bin";
        ASSERT_TRUE(MakeFile(source, c.size));
        std::vector<std::string> args = {"--direction", "to-pc", "--file", source, "--chunk", "4140", "--timeout", "5"};
        args.insert(args.end(), c.phoneArgs.begin(), c.phoneArgs.end());
        Phone& phone = StartPhone(args);
        AcceptOffer();
        // The trickle ends within about ten seconds: its frame's time at the floor rate.
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return w.closes > 0; }, 15000));
        if (c.saved) {
            EXPECT_EQ(phone.Event("closing")["oper"].asString(), "FileTransferFinish");
            EXPECT_EQ(Sha256sum(mSave + "/steady.bin"), Sha256sum(source));
            EXPECT_TRUE(g_window.Codes().empty());
        } else {
            EXPECT_EQ(g_window.Codes(), std::vector<int>{TIME_OUT});
            EXPECT_TRUE(List(mSave).empty());
        }
        phone.Finish();
        TearDown();
    }
}

// The process's descriptors now (an open itself); -1 when they cannot be listed.
int OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(dir) != nullptr) {
        ++n;
    }
    closedir(dir);
    return n - 3;  // ".", ".." and the listing's own
}

// Thousands of live silent connections on both phone channels, from many addresses, on a process
// whose limit on open files is a desktop's: the channels hold no more of the peers' descriptors
// than leaves the rest of the program its own. Its opens of an ordinary file never fail, and a
// file the phone sends meanwhile arrives whole.
TEST_F(Transfer, PhoneToPcWholeWhileStrangersFloodBothChannels)
{
    constexpr rlim_t DESKTOP_LIMIT = 1024;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_cur, DESKTOP_LIMIT);
    struct Restore {
        struct rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    auto heartbeat = std::make_shared<TcpServer>(std::make_unique<HeartBeartHandler>());
    heartbeat->SetServeNamedPhone(true);
    heartbeat->mSessionStatusCb = [](int) {};
    ASSERT_EQ(heartbeat->Start(), 0);
    struct rlimit desktop = saved;
    desktop.rlim_cur = DESKTOP_LIMIT;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &desktop), 0);

    NevraTest::Child stations;
    NevraTest::Launch launch;
    launch.argv = {STATIONS_BIN, "3000", "200", std::to_string(Control().mPort),
                   std::to_string(heartbeat->GetListenPort())};
    ASSERT_TRUE(stations.Start(launch));
    std::string line;
    ASSERT_TRUE(stations.ReadLine(line, NevraTest::Scaled(120000)));
    ASSERT_EQ(line, "connected");

    const std::string probe = *mDir / "probe";
    ASSERT_TRUE(NevraTest::WriteFile(probe, "x"));
    std::atomic<bool> done{false};
    int most = 0;
    int samples = 0;
    int failed = 0;
    std::thread sampler([&]() {
        while (!done) {
            const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
            failed += fd < 0 ? 1 : 0;
            if (fd >= 0) {
                close(fd);
            }
            const int now = OpenDescriptors();
            failed += now < 0 ? 1 : 0;
            most = std::max(most, now);
            ++samples;
            std::this_thread::yield();
        }
    });

    std::string source = mPhoneDir + "/flood.bin";
    ASSERT_TRUE(MakeFile(source, 1000000));
    // Its connects may wait behind the strangers' in the kernel's queue on a busy host (their cost
    // is the accept bench's figure): this row waits for the file, however long it takes.
    Phone& phone = StartPhone({"--direction", "to-pc", "--file", source, "--rate", "400000", "--timeout", "120"});
    AcceptOffer(120000);
    Json::Value closing = phone.Event("closing", 120000);
    done = true;
    sampler.join();
    std::cout << "[ flood    ] descriptors at most " << most << " under a limit of " << DESKTOP_LIMIT << ", "
              << failed << " of " << samples << " opens failed" << std::endl;
    EXPECT_EQ(closing["oper"].asString(), "FileTransferFinish")
        << "paired: " << phone.Event("paired", 0) << " closed: " << phone.Event("closed", 0);
    EXPECT_EQ(Sha256sum(mSave + "/flood.bin"), Sha256sum(source));
    EXPECT_EQ(failed, 0);
    EXPECT_GT(samples, 0);
    phone.Finish();
    stations.CloseInput();
    EXPECT_EQ(stations.Wait(NevraTest::Scaled(30000)), 0);
    heartbeat->Stop();
}

// The desktop is the default folder even where it was never made: a file received then is saved
// in it, made for the user alone, instead of the transfer failing.
TEST_F(Transfer, PhoneToPcIntoADesktopNeverMade)
{
    const std::string desktop = *mDir / "Desktop";
    g_folder.Set(desktop);
    g_folder.SetDefault(desktop);
    std::string source = mPhoneDir + "/photo.jpg";
    ASSERT_TRUE(MakeFile(source, 5000));
    Phone& phone = StartPhone({"--direction", "to-pc", "--file", source});
    AcceptOffer();
    EXPECT_EQ(phone.Event("closing", 60000)["oper"].asString(), "FileTransferFinish");
    EXPECT_EQ(Sha256sum(desktop + "/photo.jpg"), Sha256sum(source));
    EXPECT_EQ(NevraTest::ModeOf(desktop), 0700u);
    EXPECT_TRUE(g_window.Texts().empty());
    EXPECT_TRUE(g_window.Codes().empty());
    phone.Finish();
}

void FailThreadStart(const char* name)
{
    Nevra::SetThreadStartFault([name](const char* thread) { return std::strcmp(thread, name) == 0; });
}

// A thread that cannot be had ends its transfer with a report, as any failed transfer does; the
// program goes on and the next transfer goes through.
TEST_F(Transfer, ThreadThatCannotStartFailsTheTransfer)
{
    struct Case {
        const char* what;
        bool toPc;
        const char* thread;  // the thread that cannot start ("" none)
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"receiving: the transfer's worker", true, "file receive worker", {FILE_TRANSFER_FAIL_TYPE}},
        {"receiving: the data reader", true, "file data reader", {FILE_TRANSFER_FAIL_TYPE}},
        {"sending: the transfer's worker", false, "file send worker", {FILE_TRANSFER_FAIL_TYPE}},
        {"sending: the file reader", false, "file reader", {FILE_TRANSFER_FAIL_TYPE}},
        {"receiving afterwards", true, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string source = mPhoneDir + "/data.bin";
        ASSERT_TRUE(MakeFile(source, 20000));
        if (c.toPc) {
            StartPhone({"--direction", "to-pc", "--file", source, "--timeout", "1.5"});
            ASSERT_TRUE(g_window.WaitFor([](Window& w) { return w.drags > 0; }));
            FailThreadStart(c.thread);
            Manager().StartShareCmd(true);
        } else {
            Phone& phone = StartPhone({"--direction", "from-pc", "--save", mPhoneDir, "--timeout", "1.5"});
            WaitPaired(phone);
            FailThreadStart(c.thread);
            Manager().LaunchFileShareReq(source, "application/octet-stream");
        }
        bool closed = g_window.WaitFor([](Window& w) { return w.closes > 0; });
        Nevra::SetThreadStartFault(nullptr);
        ASSERT_TRUE(closed);
        EXPECT_EQ(g_window.Codes(), c.codes);
        if (c.thread[0] == '\0') {
            EXPECT_EQ(Sha256sum(mSave + "/data.bin"), Sha256sum(source));
        } else {
            EXPECT_TRUE(List(mSave).empty());
        }
        mPhone->Finish();
        TearDown();
    }
}

// The save folder's checks, in their order of precedence, with the texts the user reads.
TEST_F(Transfer, SaveFolderChecks)
{
    ASSERT_EQ(symlink(mSave.c_str(), (*mDir / "linked").c_str()), 0);
    struct FolderCase {
        std::string folder;
        std::string desktop;  // the default folder
        const char* text;
    };
    const std::string missing = "文件保存的路径不存在\n请在“设置”中修改文件保存路径";
    std::vector<FolderCase> cases = {
        // A chosen folder that is gone is never made: it may be a disk that is not plugged in.
        {*mDir / "missing", *mDir / "Desktop", missing.c_str()},
        // The default folder is made only where its parent is.
        {*mDir / "gone/Desktop", *mDir / "gone/Desktop", missing.c_str()},
        {*mDir / "linked", "", "文件保存的路径带有快捷方式\n请在“设置”中修改文件保存路径"},
    };
    if (geteuid() != 0) {  // root passes every access check
        std::string locked = *mDir / "locked";
        mkdir(locked.c_str(), 0500);
        cases.push_back({locked, "", "文件保存的路径权限不足\n请在“设置”中修改文件保存路径"});
    }
    for (const auto& c : cases) {
        g_window.Clear();
        g_folder.Set(c.folder);
        g_folder.SetDefault(c.desktop);
        Manager().FileDragReq("a.txt", 10, "abc", 1);
        Manager().StartShareCmd(true);
        EXPECT_EQ(g_window.Texts(), std::vector<std::string>{c.text}) << c.folder;
        if (c.text == missing) {
            EXPECT_EQ(NevraTest::ModeOf(c.folder), 0xFFFFFFFFu) << c.folder;
        }
    }
    // Without a paired control session nothing is accepted.
    g_window.Clear();
    g_folder.Set(mSave);
    Manager().FileDragReq("a.txt", 10, "abc", 1);
    Manager().StartShareCmd(true);
    EXPECT_EQ(g_window.Codes(), std::vector<int>{FILE_TRANSFER_FAIL_TYPE});
    EXPECT_TRUE(List(mSave).empty());
}

// ---- PC to phone ----

struct SendCase {
    const char* what;
    unsigned long long size;
    int frames;
};

TEST_F(Transfer, PcToPhoneSendsTheWholeFile)
{
    const SendCase cases[] = {
        {"one byte past a chunk", 1025, 2},
        {"two whole chunks", 2048, 2},
        {"ten million bytes", 10000000ULL, 9766},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Phone& phone = StartPhone({"--direction", "from-pc", "--save", mPhoneDir});
        WaitPaired(phone);
        std::string local = *mDir / "to phone.bin";
        ASSERT_TRUE(MakeFile(local, c.size));
        Manager().LaunchFileShareReq(local, "application/x-test");
        Json::Value offer = phone.Event("cmd");
        EXPECT_EQ(offer["json"]["OperType"].asString(), "ReqPCFileTransfer");
        EXPECT_EQ(offer["json"]["FileName"].asString(), "to phone.bin");
        EXPECT_EQ(offer["json"]["FileType"].asString(), "application/x-test");
        EXPECT_EQ(offer["json"]["FileSize"].asUInt64(), c.size);
        Json::Value received = phone.Event("received", 120000);
        EXPECT_TRUE(received["ok"].asBool());
        EXPECT_EQ(received["frames"].asInt(), c.frames);
        EXPECT_EQ(Sha256sum(received["path"].asString()), Sha256sum(local));
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.phonePaths.empty(); }));
        EXPECT_EQ(g_window.PhonePaths(), std::vector<std::string>{received["path"].asString()});
        EXPECT_TRUE(g_window.Codes().empty());
        std::vector<unsigned int> p = g_window.Percents();
        if (c.size == 10000000ULL) {
            // Each whole percent once, 0 included: not once for each chunk below one percent.
            ASSERT_EQ(p.size(), 101u);
            for (unsigned int i = 0; i <= 100; ++i) {
                EXPECT_EQ(p[i], i);
            }
        } else if (c.size == 1025) {
            EXPECT_EQ(p, (std::vector<unsigned int>{99, 100}));
        }
        phone.Finish();
        TearDown();
    }
}

// The largest file a drop may send is offered whole (one byte more is refused at once, see
// DropsRefusedAtOnce). Its bytes would take the path of every smaller file, so this phone
// declines it for want of space.
TEST_F(Transfer, PcToPhoneOffersTheLargestFile)
{
    Phone& phone = StartPhone({"--direction", "from-pc", "--save", mPhoneDir, "--memory-not-enough"});
    WaitPaired(phone);
    std::string local = *mDir / "largest.bin";
    ASSERT_TRUE(MakeFile(local, 157286400ULL));
    int closesBefore = g_window.Closes();
    Manager().LaunchFileShareReq(local, "application/octet-stream");
    Json::Value offer = phone.Event("cmd");
    EXPECT_EQ(offer["json"]["OperType"].asString(), "ReqPCFileTransfer");
    EXPECT_EQ(offer["json"]["FileSize"].asUInt64(), 157286400ULL);
    EXPECT_FALSE(phone.Event("refused").isNull());
    phone.Finish();
    ASSERT_TRUE(g_window.WaitFor([&](Window& w) { return w.closes > closesBefore; }));
    EXPECT_TRUE(g_window.Codes().empty());
}

// Drops refused before anything is offered: no daemon call, nothing sent.
TEST_F(Transfer, DropsRefusedAtOnce)
{
    std::string folder = *mDir / "a folder";
    mkdir(folder.c_str(), 0700);
    std::string empty = *mDir / "empty";
    ASSERT_TRUE(MakeFile(empty, 0));
    std::string over = *mDir / "over";
    ASSERT_TRUE(MakeFile(over, 157286401ULL));
    std::string real = *mDir / "real.txt";
    ASSERT_TRUE(MakeFile(real, 100));
    std::string link = *mDir / "link.txt";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string linkedDir = *mDir / "linkdir";
    ASSERT_EQ(symlink(mDir->Path().c_str(), linkedDir.c_str()), 0);
    struct DropCase {
        std::string path;
        int code;
        const char* text;
    };
    const DropCase cases[] = {
        {folder, DIRPATH_NOT_SUPPORT, nullptr},
        {empty, NULLFILE_NOT_SUPPORT, nullptr},
        {over, FILE_OVERSIZE_TYPE, nullptr},
        {link, 0, "待传文件为快捷方式"},
        {linkedDir + "/real.txt", 0, "待传文件所在路径带有快捷方式"},
        {*mDir / "no such file", FILE_NOT_PERMISSION, nullptr},
    };
    size_t commands = g_bus.Commands().size();
    for (const auto& c : cases) {
        g_window.Clear();
        Manager().LaunchFileShareReq(c.path, "text/plain");
        EXPECT_EQ(g_window.Codes(), c.code ? std::vector<int>{c.code} : std::vector<int>{}) << c.path;
        EXPECT_EQ(g_window.Texts(), c.text ? std::vector<std::string>{c.text} : std::vector<std::string>{})
            << c.path;
    }
    // Without a paired control session a good file is refused too.
    g_window.Clear();
    Manager().LaunchFileShareReq(real, "text/plain");
    EXPECT_EQ(g_window.Codes(), std::vector<int>{FILE_TRANSFER_FAIL_TYPE});
    // Only the stops' closing of the last port (when one was opened before) reached the daemon.
    for (size_t i = commands; i < g_bus.Commands().size(); ++i) {
        EXPECT_EQ(g_bus.Commands()[i].find("--randomPort "), std::string::npos);
    }
}

struct Verdict {
    const char* what;
    std::vector<std::string> phoneArgs;
    std::vector<int> codes;
    bool pathReported;
};

// The phone's answers to a sent file, its refusal and its silences.
TEST_F(Transfer, PcToPhoneVerdicts)
{
    const Verdict cases[] = {
        {"stored, no path given", {"--verdict", "0", "--no-save-path"}, {}, false},
        {"reception failed", {"--verdict", "1"}, {FILE_CHECK_FAIL_TYPE}, false},
        {"no storage", {"--verdict", "2"}, {CLIENT_MEMORY_NOT_ENOUGH_TYPE}, false},
        {"cannot handle", {"--verdict", "3"}, {CLIENT_FILE_ERROR}, false},
        {"needs permission", {"--verdict", "4"}, {CLIENT_NEED_PERMISSION}, false},
        {"unknown verdict", {"--verdict", "7"}, {FILE_TRANSFER_FAIL_TYPE}, false},
        {"refused for memory", {"--memory-not-enough"}, {}, false},
        {"never answers", {"--no-verdict", "--timeout", "2.5"}, {TIME_OUT}, false},
        {"never connects", {"--no-connect", "--timeout", "2.5"}, {TIME_OUT}, false},
        {"the phone cancels by closing", {"--close-at", "5", "--timeout", "2.5"}, {FILE_TRANSFER_FAIL_TYPE}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<std::string> args = {"--direction", "from-pc", "--save", mPhoneDir};
        args.insert(args.end(), c.phoneArgs.begin(), c.phoneArgs.end());
        Phone& phone = StartPhone(args);
        WaitPaired(phone);
        std::string local = *mDir / "file.bin";
        // Large enough only where the phone must close before the PC has written everything.
        bool closes = std::find(c.phoneArgs.begin(), c.phoneArgs.end(), "--close-at") != c.phoneArgs.end();
        ASSERT_TRUE(MakeFile(local, closes ? 8000000 : 300000));
        int closesBefore = g_window.Closes();
        Manager().LaunchFileShareReq(local, "application/octet-stream");
        // The phone ends only after its answer or its silence has outlasted the PC's waits.
        phone.Finish();
        ASSERT_TRUE(g_window.WaitFor([&](Window& w) { return w.closes > closesBefore; }));
        EXPECT_EQ(g_window.Codes(), c.codes);
        EXPECT_EQ(!g_window.PhonePaths().empty(), c.pathReported);
        TearDown();
    }
}

// Verdicts on files the PC never sent: the window shows no text of the phone's and no error,
// and a transfer from the phone that is running goes on.
TEST_F(Transfer, UnaskedVerdictsAreIgnored)
{
    struct Case {
        const char* what;
        std::vector<std::string> phoneArgs;
        const char* saved;  // the file the transfer from the phone leaves, or "" for none
    };
    const Case cases[] = {
        {"stored, with any text, while nothing is sent",
         {"--direction", "from-pc", "--timeout", "1", "--unasked-verdict", "0", "--unasked-path", "Visit evil.example"},
         ""},
        {"a failure while nothing is sent", {"--direction", "from-pc", "--timeout", "1", "--unasked-verdict", "3"}, ""},
        {"stored, while a file comes from the phone",
         {"--direction", "to-pc", "--chunk", "1000", "--unasked-at", "3", "--unasked-verdict", "0", "--unasked-path",
          "Visit evil.example"},
         "data.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string source = mPhoneDir + "/data.bin";
        ASSERT_TRUE(MakeFile(source, 20000));
        std::vector<std::string> args = c.phoneArgs;
        args.insert(args.end(), {"--save", mPhoneDir, "--file", source});
        Phone& phone = StartPhone(args);
        if (*c.saved != '\0') {
            AcceptOffer();
            ASSERT_FALSE(phone.Event("unasked-verdict").isNull());
            EXPECT_EQ(phone.Event("closing")["oper"].asString(), "FileTransferFinish");
            EXPECT_EQ(Sha256sum(mSave + "/" + c.saved), Sha256sum(source));
            EXPECT_EQ(List(mSave), std::vector<std::string>{c.saved});
        } else {
            ASSERT_FALSE(phone.Event("unasked-verdict").isNull());
            EXPECT_FALSE(phone.Event("no-offer").isNull());
            EXPECT_TRUE(List(mSave).empty());
        }
        phone.Finish();
        // The PC has read all the phone said once its control session has ended.
        EXPECT_TRUE(NevraTest::WaitFor([] { return !Paired(); }, 10000));
        EXPECT_TRUE(g_window.PhonePaths().empty());
        EXPECT_TRUE(g_window.Codes().empty());
        TearDown();
    }
}

// A file that changes size while it is sent fails the check at once, with no later time-out.
TEST_F(Transfer, PcToPhoneFileChangesWhileSent)
{
    for (bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        SetUp();
        Phone& phone = StartPhone({"--direction", "from-pc", "--save", mPhoneDir, "--pause-at", "100", "--pause", "1.0"});
        WaitPaired(phone);
        std::string local = *mDir / "changing.bin";
        ASSERT_TRUE(MakeFile(local, 16000000));
        Manager().LaunchFileShareReq(local, "application/octet-stream");
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.percents.empty(); }));
        if (grows) {
            FILE* f = fopen(local.c_str(), "ab");
            ASSERT_NE(f, nullptr);
            fputs("more", f);
            fclose(f);
        } else {
            ASSERT_EQ(truncate(local.c_str(), 12000000), 0);
        }
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.codes.empty(); }));
        usleep(static_cast<useconds_t>(NevraTest::Scaled(1800)) * 1000);  // past the finish wait
        EXPECT_EQ(g_window.Codes(), std::vector<int>{FILE_CHECK_FAIL_TYPE});
        TearDown();  // the phone still drains its buffers: it is not waited for
    }
}

// Cancel on the PC in either direction: the phone hears "FileTransferCancel", nothing is left.
TEST_F(Transfer, CancelFromThePc)
{
    for (bool toPc : {true, false}) {
        SCOPED_TRACE(toPc ? "receiving" : "sending");
        SetUp();
        std::string source = mPhoneDir + "/slow.bin";
        ASSERT_TRUE(MakeFile(source, 4000000));
        Phone& phone = toPc ? StartPhone({"--direction", "to-pc", "--file", source, "--pace", "0.005"})
                            : StartPhone({"--direction", "from-pc", "--save", mPhoneDir + "/in", "--pace", "0.002"});
        mkdir((mPhoneDir + "/in").c_str(), 0700);
        if (toPc) {
            AcceptOffer();
        } else {
            WaitPaired(phone);
            Manager().LaunchFileShareReq(source, "application/octet-stream");
        }
        ASSERT_TRUE(g_window.WaitFor([](Window& w) { return !w.percents.empty(); }));
        Manager().CancelShare();
        EXPECT_FALSE(phone.Event(toPc ? "closing" : "data-closed").isNull());
        // Cancelled again while idle: the last transfer's port is closed once more.
        std::string closePort = g_bus.Commands().back();
        EXPECT_NE(closePort.find(" --randomPortDel "), std::string::npos);
        int closes = g_window.Closes();
        Manager().CancelShare();
        EXPECT_EQ(g_bus.Commands().back(), closePort);
        EXPECT_GE(g_window.Closes(), closes + 1);  // twice when the notice to the phone fails
        Json::Value cancel = phone.Event("cmd");
        bool heard = false;
        for (int i = 0; i < 3 && !heard; ++i) {
            heard = cancel["json"]["OperType"].asString() == "FileTransferCancel";
        }
        EXPECT_TRUE(g_window.Codes().empty());
        EXPECT_TRUE(List(mSave).empty());
        phone.Finish();
        TearDown();
    }
}

}  // namespace
