/*
 * Wraps IPv4 TCP sockets, both the listening one and the accepted connections. CSocketIO loops
 * over recv and send until a whole buffer has moved, while TcpSocket owns one descriptor in the
 * atomic mFd, where 0 means none. A listener goes through Create, then Accept, whose descriptors
 * belong to the caller until another TcpSocket takes them. Shutdown ends traffic but keeps the
 * descriptor, and Close gives it up exactly once, so they can be called from a thread other than
 * the reader.
 */
#include "tcpsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "errorcode.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_TCPMNGR"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::TcpErrorCode;

namespace {
// As many as the system allows: peers that reconnect the moment they are closed must not fill
// the queue and make the kernel drop the phone's handshake.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
constexpr int LINGER2_SECONDS = 4096;
// Data the phone never acknowledges ends the connection as soon as unanswered probes would.
constexpr unsigned int USER_TIMEOUT_MS = static_cast<unsigned int>(TcpSocket::DEAD_PEER_MS);
}  // namespace

// Sets SO_RCVTIMEO, which on Linux also limits accept; SetAcceptTimeOut relies on that. Zero
// seconds would mean waiting without limit, so callers skip the call for 0 and the earlier setting
// stays.
void CSocketIO::SetReadTimeOut(int fd, unsigned int seconds) const
{
    if (fd < 0) {
        LOG_ERROR("socket set timeout failed: fd %d", fd);
        return;
    }
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Reads exactly len bytes or fails. TCP_RECEIVE_AGAIN promises that nothing was consumed, so the
// caller can simply try again; an orderly close by the peer gives ACTION_FAILED.
int CSocketIO::ReadN(int fd, unsigned char* buf, unsigned long len)
{
    if (len == 0 || fd < 0 || buf == nullptr) {
        LOG_ERROR("socket recv failed: fd %d, pbuff %u, nbytes %u", fd, buf == nullptr ? 0U : 1U,
                  static_cast<unsigned>(len));
        return INVALID_INPUT_PARAMETER;
    }
    unsigned long done = 0;
    while (done < len) {
        ssize_t n = recv(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (done == 0) {
                    return TCP_RECEIVE_AGAIN;
                }
                // Part of the data is already taken from the stream, and returning now would lose
                // it and shift all later reads. With 8 of 20 bytes read, the loop waits on for the
                // other 12.
                continue;
            }
            if (errno == EINTR || errno == EINPROGRESS) {
                continue;
            }
            LOG_ERROR("socket read failed: %d", errno);
            return TCP_RECEIVE_FAILED;
        }
        if (n == 0) {
            LOG_ERROR("socket read failed: link failed: %d", errno);
            return ACTION_FAILED;
        }
        done += static_cast<unsigned long>(n);
    }
    return ACTION_SUCCESS;
}

int CSocketIO::WriteN(int fd, const unsigned char* buf, unsigned long len)
{
    if (len == 0 || fd < 0 || buf == nullptr) {
        LOG_ERROR("socket write failed: fd %d, pbuff %u, nbytes %u", fd, buf == nullptr ? 0U : 1U,
                  static_cast<unsigned>(len));
        return INVALID_INPUT_PARAMETER;
    }
    // Held for the whole loop, since send may take only part of the buffer; otherwise two threads
    // could mix pieces of their messages in the stream.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    unsigned long done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the process.
        ssize_t n = send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)) {
            continue;
        }
        LOG_ERROR("socket write failed: %d", errno);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

TcpSocket::TcpSocket(const std::string& ip, uint32_t port) : mFd(0), mIp(ip), mPort(port) {}

// Takes over an accepted descriptor, which the destructor will close. Address and port stay unset,
// as they serve only Create.
TcpSocket::TcpSocket(int acceptedFd) : mFd(acceptedFd), mIp(), mPort(0) {}

TcpSocket::~TcpSocket()
{
    Close();
}

// Opens, binds and listens. With port 0 the system picks a free one, and mPort then holds the real
// number. Failures after the socket is opened go through Close, which works because mFd is set
// right away.
int TcpSocket::Create()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mFd = fd;
    // Descriptor 0 is legal for the system but stands for "no socket" in this class, so it is
    // closed and reported as a failure.
    if (fd <= 0) {
        if (fd == 0) {
            (void)close(fd);
        }
        mFd = 0;
        return TCP_CREATE_SOC_FAILED;
    }
    // Allows binding again while connections of an earlier run are still in TIME_WAIT.
    int reuse = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    int linger2 = LINGER2_SECONDS;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &linger2, sizeof(linger2));

    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(mPort));
    addr.sin_addr.s_addr = inet_addr(mIp.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        Close();
        return TCP_BIND_FAILED;
    }
    struct sockaddr_in bound {};
    socklen_t boundLen = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &boundLen) != 0) {
        Close();
        return TCP_GET_SOCKNAME_FAILED;
    }
    mPort = ntohs(bound.sin_port);
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        Close();
        return TCP_LISTEN_FAILED;
    }
    return ACTION_SUCCESS;
}

// Returns a new descriptor that the caller must close or give to a TcpSocket, or -1 with errno
// telling why. peerIp is written only on success.
int TcpSocket::Accept(std::string& peerIp)
{
    int fd = mFd.load();
    if (fd <= 0) {
        errno = EBADF;  // callers tell a closed socket from a passing failure by errno
        return -1;
    }
    struct sockaddr_in addr {};
    socklen_t addrLen = sizeof(addr);
    int conn = accept4(fd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen, SOCK_CLOEXEC);
    if (conn < 0) {
        return -1;
    }
    peerIp = IpaddrNtoA(ntohl(addr.sin_addr.s_addr));
    return conn;
}

void TcpSocket::SetAcceptTimeOut(unsigned int seconds)
{
    if (seconds != 0) {
        mSocketIO.SetReadTimeOut(mFd.load(), seconds);
    }
}

// A timeout of 0 leaves whatever receive timeout the descriptor already has.
int TcpSocket::Receive(int fd, unsigned char* buf, unsigned long len, unsigned int timeoutSeconds)
{
    if (len == 0 || fd < 0 || buf == nullptr) {
        LOG_ERROR("socket recv failed: fd %d, pbuff %u, nbytes %u", fd, buf == nullptr ? 0U : 1U,
                  static_cast<unsigned>(len));
        return INVALID_INPUT_PARAMETER;
    }
    if (timeoutSeconds != 0) {
        mSocketIO.SetReadTimeOut(fd, timeoutSeconds);
    }
    return mSocketIO.ReadN(fd, buf, len);
}

int TcpSocket::Send(int fd, unsigned char* buf, unsigned long len)
{
    if (len == 0 || fd < 0 || buf == nullptr) {
        LOG_ERROR("socket send failed: fd %d, pbuff %u, nbytes %u", fd, buf == nullptr ? 0U : 1U,
                  static_cast<unsigned>(len));
        return INVALID_INPUT_PARAMETER;
    }
    return mSocketIO.WriteN(fd, buf, len);
}

// Reads exactly len bytes, but never waits past the deadline, however slowly the peer sends. Each
// poll lasts at most timeoutSeconds. A full slice with no byte read returns TCP_RECEIVE_AGAIN,
// while a started message goes on until it is complete, the deadline passes, the link fails or
// running turns false on an empty poll.
int TcpSocket::ReceiveBy(unsigned char* buf, unsigned long len, unsigned int timeoutSeconds,
                         std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& running)
{
    const int fd = mFd.load();
    if (len == 0 || fd <= 0 || buf == nullptr) {
        LOG_ERROR("socket recv failed: fd %d, pbuff %u, nbytes %u", fd, buf == nullptr ? 0U : 1U,
                  static_cast<unsigned>(len));
        return INVALID_INPUT_PARAMETER;
    }
    const auto slice = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds) * 1000);
    unsigned long done = 0;
    while (done < len) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return TCP_TIME_OUT;
        }
        // The cast to milliseconds rounds down, so one is added; otherwise the last fraction would
        // give waits of 0 and a busy loop. With a slice of 2000 ms and 500 ms left, the wait is
        // 501 ms and the deadline check after poll then reports TCP_TIME_OUT.
        auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                 std::chrono::milliseconds(1),
                             slice);
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG_ERROR("socket read failed: %d", errno);
            return TCP_RECEIVE_FAILED;
        }
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return TCP_TIME_OUT;
            }
            if (done == 0 && wait >= slice) {
                return TCP_RECEIVE_AGAIN;
            }
            if (!running.load()) {
                return ACTION_FAILED;
            }
            continue;
        }
        // Readiness from poll is only a hint. MSG_DONTWAIT keeps recv from blocking past the
        // deadline when the data turns out not to be there.
        ssize_t n = recv(fd, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            LOG_ERROR("socket read failed: %d", errno);
            return TCP_RECEIVE_FAILED;
        }
        if (n == 0) {
            LOG_ERROR("socket read failed: link failed: %d", errno);
            return ACTION_FAILED;
        }
        done += static_cast<unsigned long>(n);
    }
    return ACTION_SUCCESS;
}

// Lets the kernel detect a peer that vanished without closing. The options are set in order and
// the first failure skips the rest; the connection is still used, with only a warning.
void TcpSocket::SetKeepAlive(int fd)
{
    int on = 1;
    int idle = KEEPALIVE_IDLE_SECONDS;
    int interval = KEEPALIVE_INTERVAL_SECONDS;
    int probes = KEEPALIVE_PROBES;
    unsigned int userTimeout = USER_TIMEOUT_MS;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) != 0) {
        LOG_WARN("socket keep-alive not set: %d", errno);
    }
}

// For a descriptor from Accept that no TcpSocket has taken over.
void TcpSocket::CloseAccepted(int fd)
{
    if (fd > 0) {
        (void)close(fd);
    }
}

size_t TcpSocket::WaitingInLine() const
{
    const int fd = mFd.load();
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    // The state check matters because on a connected socket the same field counts unacknowledged
    // segments. Any failure reads as an empty queue.
    if (fd <= 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN) {
        return 0;
    }
    // On a listening socket the kernel reports its accept queue's length here.
    return info.tcpi_unacked;
}

// Looks without consuming: MSG_PEEK leaves the byte for the reader. A peer that sent data and then
// closed still counts as present until that data has been read.
bool TcpSocket::PeerHungUp(int fd)
{
    char byte = 0;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Wakes a thread blocked on the socket but keeps the descriptor open, so its number cannot be
// reused while that thread still holds it.
void TcpSocket::Shutdown()
{
    int fd = mFd.load();
    if (fd > 0) {
        (void)shutdown(fd, SHUT_RDWR);
    }
}

void TcpSocket::Close()
{
    // The exchange lets just one caller see the real descriptor. A second Close, or the destructor
    // after it, gets 0 and returns, so a number the system has since reused is not closed by
    // mistake.
    int fd = mFd.exchange(0);
    if (fd <= 0) {
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        LOG_WARN("TcpSocket get nonblock failed!");
    } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        LOG_WARN("TcpSocket set nonblock failed!");
    }
    (void)shutdown(fd, SHUT_RDWR);
    (void)close(fd);
}

// Takes the address in host byte order, as Accept passes it, and converts it back to network order
// for inet_ntop. Returns an empty string on failure.
std::string TcpSocket::IpaddrNtoA(uint32_t addr)
{
    struct in_addr in {};
    uint32_t netAddr = htonl(addr);
    if (memcpy_s(&in, sizeof(in), &netAddr, sizeof(netAddr)) != 0) {
        return "";
    }
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) {
        return "";
    }
    return text;
}

}  // namespace Nevra
