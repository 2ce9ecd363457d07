// The service's refusals outside a session, and where its log lines go.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"
#include "miravosink.h"
#include "sinklog.h"
#include "sinktestlistener.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::ClosedLoopbackPort;
using NevraTest::ReadFile;
using NevraTest::TempDir;

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Catches what the library prints on standard output while it lives.
class StdoutCapture {
public:
    // The first flush sends text already buffered to the real output, so it does not end up in the
    // file. dup keeps the real descriptor for Finish. Closing the FILE does not end the capture,
    // because descriptor 1 still refers to the open file after dup2.
    explicit StdoutCapture(const std::string& path)
    {
        std::fflush(stdout);
        mSaved = dup(STDOUT_FILENO);
        FILE* f = std::fopen(path.c_str(), "w");
        dup2(fileno(f), STDOUT_FILENO);
        std::fclose(f);
        mPath = path;
    }
    // Flushes while descriptor 1 is still the file, as text left in the buffer would otherwise go
    // to the real output. The redirection ends here, so call it exactly once: the saved descriptor
    // is closed afterwards.
    std::string Finish()
    {
        std::fflush(stdout);
        dup2(mSaved, STDOUT_FILENO);
        close(mSaved);
        return ReadFile(mPath);
    }

private:
    int mSaved = -1;
    std::string mPath;
};

struct Captured {
    std::string level;
    std::string tag;
    std::string function;
    std::string text;
};
std::vector<Captured> g_lines;

// Takes a va_list because the variadic functions made by the macro below cannot pass on their
// arguments in any other way. Text beyond 511 characters is cut.
void Capture(const char* level, const char* tag, const char* function, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    g_lines.push_back({level, tag, function, text});
}
// A log callback is not told its level, so each level needs a function of its own that adds the
// name.
#define CAPTURE_FN(name, level)                                              \
    void name(const char* tag, const char* function, const char* format, ...) \
    {                                                                        \
        va_list args;                                                        \
        va_start(args, format);                                              \
        Capture(level, tag, function, format, args);                         \
        va_end(args);                                                        \
    }
CAPTURE_FN(CapDebug, "debug")
CAPTURE_FN(CapInfo, "info")
CAPTURE_FN(CapWarn, "warn")
CAPTURE_FN(CapError, "error")

TEST(SinkLog, FallbackPrinterAndHandedOverFunctions)
{
    TempDir dir;
    LogFunctionGroup none = {nullptr, nullptr, nullptr, nullptr};
    SetLogFunction(&none);
    StdoutCapture capture(dir / "stdout.txt");
    MIRAVO_LOGD("short %d", 7);
    MIRAVO_LOGE("failed %s", "here");
    // With 300 characters this line exceeds what the fallback printer takes; it is dropped whole,
    // not shortened.
    MIRAVO_LOGD("%s", std::string(300, 'x').c_str());
    // Passing null is itself reported on the printer in use, which is why it happens before the
    // capture finishes.
    SetLogFunction(nullptr);
    // The real output is restored before the first check, so that failure messages of the test
    // appear there and not in the file.
    std::string out = capture.Finish();
    EXPECT_NE(out.find(" DBG Miravo-short 7\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ERR Miravo-failed here\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("xxxxxxxx"), std::string::npos) << "a line too long for the printer is left out";
    EXPECT_NE(out.find("SetLogFunction log is null"), std::string::npos);

    LogFunctionGroup group = {&CapDebug, &CapInfo, &CapWarn, &CapError};
    SetLogFunction(&group);
    SetLogFunction(nullptr);   // keeps the record
    // Drops what installing the group may have logged, leaving the lines of the service.
    g_lines.clear();
    StdoutCapture quiet(dir / "quiet.txt");
    IMiravoService* service = MiravoServiceFactory::CreateService(16, "Nevra", &group);
    ASSERT_NE(service, nullptr);
    // Outside a session Play succeeds without doing anything, yet it logs play as a warning, which
    // the loop below looks for.
    EXPECT_EQ(service->Play(), 0);
    MiravoServiceFactory::DestroyService(service);
    EXPECT_EQ(quiet.Finish(), "") << "with a record nothing goes to standard output";
    bool sawWarn = false;
    for (const auto& l : g_lines) {
        EXPECT_EQ(l.tag, "Miravo-");
        EXPECT_NE(l.level, "info");
        if (l.level == "warn" && l.text == "play") {
            sawWarn = true;
            EXPECT_EQ(l.function, "Play");
        }
    }
    EXPECT_TRUE(sawWarn);
    // Returns to the fallback printer, so that later tests do not write into g_lines.
    SetLogFunction(&none);
}

TEST(SinkService, RefusalsOutsideASession)
{
    // Version 15 is turned down and 16, used below, is taken. Destroying a null service must be
    // harmless.
    EXPECT_EQ(MiravoServiceFactory::CreateService(15, "Nevra", nullptr), nullptr);
    MiravoServiceFactory::DestroyService(nullptr);

    IMiravoService* service = MiravoServiceFactory::CreateService(16, "Nevra", SinkRecorder::Logs());
    ASSERT_NE(service, nullptr);
    // One argument is null at a time, so each check has to work without the others.
    EXPECT_EQ(service->Connect(nullptr, "127.0.0.1", 1, kKey), -1);
    EXPECT_EQ(service->Connect("127.0.0.1", nullptr, 1, kKey), -1);
    EXPECT_EQ(service->Connect("127.0.0.1", "127.0.0.1", 1, nullptr), -1);
    EXPECT_EQ(service->SendRemoteCtrlEvent(nullptr), -1);
    EXPECT_EQ(service->SetDeviceCapability(nullptr), -1);
    // Valid except for its frame rate: 61 is above the accepted range.
    VelDeviceCapability bad = {1, 61, -1, 5000000, 3000000, 10000000, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(service->SetDeviceCapability(&bad), -1);
    EXPECT_EQ(service->SendSinkTrigger(IDR_TRANSMIT), 0) << "nothing to ask before casting";
    EXPECT_EQ(service->Play(), 0);
    EXPECT_EQ(service->Pause(), 0);
    EXPECT_EQ(service->DisconnectDevice(), 0);

    // Without a listener a failing session reaches nobody.
    SinkRecorder recorder;
    EXPECT_EQ(service->RegisterListener(&recorder), 0);
    EXPECT_EQ(service->RegisterListener(nullptr), 0);
    const ClosedLoopbackPort closed;
    const int port = closed.Port();
    // Connect returns 0 although nobody listens: it starts the session, and the failure comes
    // later as an event. Here the listener has just been replaced by null, so the recorder must
    // stay empty for the whole 1500 ms.
    EXPECT_EQ(service->Connect("127.0.0.1", "127.0.0.1", port, kKey), 0);
    EXPECT_FALSE(recorder.WaitFor([](const std::vector<int>& e, size_t) { return !e.empty(); }, 1500));
    // Once that session is over the service takes a new one, and reports it again.
    EXPECT_EQ(service->RegisterListener(&recorder), 0);
    int accepted = -1;
    // The earlier session may still be winding down, and Connect is refused until it is gone.
    // Trying every 20 ms up to 100 times, before scaling, allows about 2 seconds.
    for (int i = 0; i < NevraTest::Scaled(100) && accepted != 0; ++i) {
        accepted = service->Connect("127.0.0.1", "127.0.0.1", port, kKey);
        if (accepted != 0) {
            usleep(20000);
        }
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(recorder.WaitFor([](const std::vector<int>& e, size_t) { return !e.empty(); }, 10000));
    EXPECT_EQ(recorder.Events(), (std::vector<int>{4002}));
    MiravoServiceFactory::DestroyService(service);
}
} // namespace
