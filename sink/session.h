/*
 * Declares the control connection and the listener it reports to. The listener is set before the
 * session starts, because a receive thread calls it from then on without a lock. Other threads may
 * send meanwhile, and the atomics carry the cipher and close state between them.
 */
#ifndef MIRAVO_SESSION_H
#define MIRAVO_SESSION_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Receiver of what the control connection hears.
class DataListener {
public:
    virtual ~DataListener() = default;
    virtual void OnConnect() = 0;
    // Runs on the receive thread; the buffer is reused for the next frame, so data holds only
    // during the call.
    virtual void Ondata(char* data, int len) = 0;
    virtual void OnError() = 0;
};

unsigned Getint(const unsigned char* buf, unsigned len);
void Setint(unsigned value, char* out);
unsigned long long GetTime();

// The control connection: length-prefixed frames, sealed once the dialogue
// has agreed on the cipher.
class Session {
public:
    static constexpr int MAX_PAYLOAD = 2048;
    // With the 4-byte length this makes 2048 bytes.
    static constexpr int MAX_CLEAR_TEXT = 2044;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void SetListener(DataListener* listener);
    int InitSession(std::string ip, int port, const unsigned char* key);
    int InitSocket();
    bool IsSocketConncted(int socket);
    int Connect();
    int StartSession(std::string ip, int port, const unsigned char* key);
    void CloseSession();
    void SetAlgorithmId(int id);
    void SetIsIgnoreEncryption(bool ignore);
    void SendData(const char* text);
    void SendAuthData(const char* text);
    bool IsTerminated() const { return mTerminated; }

private:
    void WorkThread();
    bool SendFrame(const char* frame, size_t len);
    void WipeSecrets();

    uint32_t mServerPort = 0;
    int mSocket = -1;
    char mServerAddr[512] = {};
    DataListener* mListener = nullptr;
    unsigned char mSessionKey[16] = {};
    std::atomic<bool> mTerminated{true};
    // 0 means clear; receiving depends on this alone, sending on mIgnoreEncryption too.
    std::atomic<uint32_t> mAlgorithmId{0};
    std::atomic<bool> mIgnoreEncryption{true};
    std::atomic<bool> mClosing{false};
    std::mutex mSendLock;   // one writer at a time; also guards the descriptor against close
    std::thread mThread;
};

#endif
