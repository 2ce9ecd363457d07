#ifndef NEVRA_TCPSOCKET_H
#define NEVRA_TCPSOCKET_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Nevra {

// Exact-count reads and writes on any descriptor; the write lock keeps frames whole.
class CSocketIO {
public:
    void SetReadTimeOut(int fd, unsigned int seconds) const;
    // Reads exactly len bytes. A time-out before the first byte gives TCP_RECEIVE_AGAIN; once a
    // byte has arrived the read goes on until the rest is in, the peer closes or the socket is
    // shut down, so a late tail is never taken for the start of the next frame.
    int ReadN(int fd, unsigned char* buf, unsigned long len);
    int WriteN(int fd, const unsigned char* buf, unsigned long len);

private:
    std::mutex mWriteMutex;
};

// IPv4 TCP endpoint: a listening socket on an address at a kernel-chosen port, or the
// connected socket of one accepted phone.
class TcpSocket {
public:
    TcpSocket(const std::string& ip, uint32_t port);
    explicit TcpSocket(int acceptedFd);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    int Create();
    int Accept(std::string& peerIp);
    uint32_t GetPort() const { return mPort; }
    void SetAcceptTimeOut(unsigned int seconds);
    int Receive(int fd, unsigned char* buf, unsigned long len, unsigned int timeoutSeconds);
    // Like Receive, but the whole of len must be in by the deadline: a peer that sends a byte now
    // and then cannot stretch a read for ever. TCP_RECEIVE_AGAIN when nothing came within
    // timeoutSeconds and the deadline is still ahead; TCP_TIME_OUT once the deadline has passed.
    int ReceiveBy(unsigned char* buf, unsigned long len, unsigned int timeoutSeconds,
                  std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& running);
    int Send(int fd, unsigned char* buf, unsigned long len);
    // Wakes every thread blocked on the socket without giving up the descriptor, so its number
    // cannot be handed to another file while such a thread may still use it.
    void Shutdown();
    // Shuts down and releases the descriptor; only for an owner that knows no thread uses it.
    void Close();
    int GetFd() const { return mFd.load(); }
    // On a listening socket: connections the kernel has completed that nobody has accepted yet;
    // 0 when it cannot tell.
    size_t WaitingInLine() const;
    // Short keep-alive probes on an accepted connection, so that a phone gone without a word
    // (Wi-Fi dropped, half-open connection) is noticed within seconds even on a quiet session.
    static void SetKeepAlive(int fd);
    // A quiet connection is probed after 3 s, then every second; three probes unanswered end it.
    // So within DEAD_PEER_MS of its last sign of life a connection whose peer has gone without a
    // word ends (unacknowledged data ends it as soon).
    static constexpr int KEEPALIVE_IDLE_SECONDS = 3;
    static constexpr int KEEPALIVE_INTERVAL_SECONDS = 1;
    static constexpr int KEEPALIVE_PROBES = 3;
    static constexpr int DEAD_PEER_MS =
        (KEEPALIVE_IDLE_SECONDS + KEEPALIVE_INTERVAL_SECONDS * KEEPALIVE_PROBES) * 1000;
    // Closes an accepted connection that is turned away before any session is made for it.
    static void CloseAccepted(int fd);
    // True when the peer of an accepted connection has already hung up without sending a byte:
    // there is nothing to serve on it.
    static bool PeerHungUp(int fd);
    static std::string IpaddrNtoA(uint32_t addr);

private:
    std::atomic<int> mFd;
    std::string mIp;
    uint32_t mPort;
    CSocketIO mSocketIO;
};

}  // namespace Nevra

#endif  // NEVRA_TCPSOCKET_H
