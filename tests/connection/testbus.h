#ifndef NEVRA_TESTS_CONNECTION_TESTBUS_H
#define NEVRA_TESTS_CONNECTION_TESTBUS_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stands in for the daemon on the private system bus: owns its name, records every command line
// it is asked to run and answers with a chosen reply. The bus client accepts replies only from
// the recorded daemon pid, so Start records this process as the daemon.
class TestBusService {
public:
    TestBusService() = default;
    ~TestBusService() { Stop(); }
    bool Start();
    void Stop();
    void SetReply(const std::string& reply);
    // Answers each command line with what the handler returns (on the bus thread), in place of
    // the fixed reply.
    void SetHandler(std::function<std::string(const std::string&)> handler);
    std::vector<std::string> Commands();

private:
    void Loop();
    std::atomic<bool> mQuit{false};
    std::atomic<bool> mReady{false};
    std::atomic<bool> mFailed{false};
    std::thread mThread;
    std::mutex mMutex;
    std::string mReply;
    std::function<std::string(const std::string&)> mHandler;
    std::vector<std::string> mCommands;
};

#endif
