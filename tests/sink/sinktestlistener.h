#ifndef TESTS_SINK_SINKTESTLISTENER_H
#define TESTS_SINK_SINKTESTLISTENER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "miravosink.h"

// Records what the sink library reports through its listener record.
struct ReceivedFrame {
    std::vector<unsigned char> data;
    long ptsUs;
    FrameInfo info;
};

class SinkRecorder : public IMiravoListener {
public:
    SinkRecorder();
    ~SinkRecorder() override;

    std::vector<int> Events();
    std::vector<ReceivedFrame> Frames();
    int ConfigCalls();
    // Waits until pred holds for (events, frame count) or the time is up.
    bool WaitFor(const std::function<bool(const std::vector<int>&, size_t)>& pred, int timeoutMs);
    void Clear();

    static LogFunctionGroup* Logs();
    // The sink's last few hundred log lines (all of them go to stderr with SINK_TEST_VERBOSE set).
    static std::string RecentLog();

private:
    static int OnEvent(int eventId, unsigned msgLen, char* msg);
    static void OnConfig(unsigned width, unsigned height, unsigned fps);
    static int OnData(const unsigned char* frame, unsigned len, long ptsUs, long reserved, FrameInfo* info);
    static int OnRemote(int type, int len, char* body);

    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<int> mEvents;
    std::vector<ReceivedFrame> mFrames;
    int mConfigCalls = 0;
};

#endif
