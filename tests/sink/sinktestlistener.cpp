/*
 * Gathers what the sink library reports so that a test can wait for it and inspect it. The
 * constructor points the listener's callbacks at static functions and publishes the object in a
 * global, where the event, config and data callbacks find it. Those take the global lock first and
 * the recorder's own second; the accessors take only the second and return copies. Log lines go a
 * separate way, into a bounded queue with its own lock, which Clear() leaves alone and which
 * outlives a recorder.
 */
#include "sinktestlistener.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "testutils.h"

namespace {
// The callbacks are plain function pointers: they reach the one live recorder.
SinkRecorder* g_recorder = nullptr;
std::mutex g_recorderLock;

// The sink's newest log lines, for the message of a case that fails.
constexpr size_t kKeptLines = 300;
std::deque<std::string> g_log;
std::mutex g_logLock;

void LogLine(const char* level, const char* tag, const char* function, const char* format, va_list args)
{
    char text[512];
    // vsnprintf keeps at most 511 characters plus the terminator, so a longer message is stored
    // cut short.
    std::vsnprintf(text, sizeof(text), format, args);
    const std::string line = std::string("[") + level + "] " + tag + " " + function + ": " + text;
    if (std::getenv("SINK_TEST_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.push_back(line);
    // One line comes in per call, so dropping one is enough: the 301st pushes out the first.
    if (g_log.size() > kKeptLines) {
        g_log.pop_front();
    }
}

#define LOG_FN(name, level)                                               \
    void name(const char* tag, const char* function, const char* format, ...) \
    {                                                                     \
        va_list args;                                                     \
        va_start(args, format);                                           \
        LogLine(level, tag, function, format, args);                      \
        va_end(args);                                                     \
    }
LOG_FN(LogDebug, "D")
LOG_FN(LogInfo, "I")
LOG_FN(LogWarn, "W")
LOG_FN(LogError, "E")
} // namespace

SinkRecorder::SinkRecorder()
{
    onEventCallback = &SinkRecorder::OnEvent;
    videoConfigCallback = &SinkRecorder::OnConfig;
    videoDataCallback = &SinkRecorder::OnData;
    remoteCtrlEventProcessor = &SinkRecorder::OnRemote;
    std::lock_guard<std::mutex> lock(g_recorderLock);
    g_recorder = this;
}

SinkRecorder::~SinkRecorder()
{
    // Waits for a callback that is still using this object; one that comes later finds null and
    // drops its report. The members are destroyed only after this body.
    std::lock_guard<std::mutex> lock(g_recorderLock);
    g_recorder = nullptr;
}

std::string SinkRecorder::RecentLog()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    std::string text;
    for (const std::string& line : g_log) {
        text += line + "\n";
    }
    return text;
}

LogFunctionGroup* SinkRecorder::Logs()
{
    static LogFunctionGroup logs = {&LogDebug, &LogInfo, &LogWarn, &LogError};
    return &logs;
}

int SinkRecorder::OnEvent(int eventId, unsigned, char*)
{
    std::lock_guard<std::mutex> lock(g_recorderLock);
    if (g_recorder != nullptr) {
        std::lock_guard<std::mutex> inner(g_recorder->mLock);
        g_recorder->mEvents.push_back(eventId);
        g_recorder->mCond.notify_all();
    }
    return 0;
}

void SinkRecorder::OnConfig(unsigned, unsigned, unsigned)
{
    std::lock_guard<std::mutex> lock(g_recorderLock);
    // No notify here: WaitFor's condition sees only events and frames, so a config call can't
    // change its result.
    if (g_recorder != nullptr) {
        std::lock_guard<std::mutex> inner(g_recorder->mLock);
        ++g_recorder->mConfigCalls;
    }
}

int SinkRecorder::OnData(const unsigned char* frame, unsigned len, long ptsUs, long, FrameInfo* info)
{
    std::lock_guard<std::mutex> lock(g_recorderLock);
    if (g_recorder != nullptr) {
        std::lock_guard<std::mutex> inner(g_recorder->mLock);
        // The frame's bytes are copied, so the record doesn't depend on the caller's buffer after
        // the return. info is dereferenced and must not be null.
        g_recorder->mFrames.push_back({std::vector<unsigned char>(frame, frame + len), ptsUs, *info});
        g_recorder->mCond.notify_all();
    }
    return 0;
}

int SinkRecorder::OnRemote(int, int, char*)
{
    return 0;
}

std::vector<int> SinkRecorder::Events()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mEvents;
}

std::vector<ReceivedFrame> SinkRecorder::Frames()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mFrames;
}

int SinkRecorder::ConfigCalls()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mConfigCalls;
}

void SinkRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mLock);
    mEvents.clear();
    mFrames.clear();
    mConfigCalls = 0;
}

bool SinkRecorder::WaitFor(const std::function<bool(const std::vector<int>&, size_t)>& pred, int timeoutMs)
{
    // pred runs with mLock held, so it must work from its arguments: calling Events() or Frames()
    // inside it would lock the same mutex twice.
    std::unique_lock<std::mutex> lock(mLock);
    return mCond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(timeoutMs)),
                          [&] { return pred(mEvents, mFrames.size()); });
}
