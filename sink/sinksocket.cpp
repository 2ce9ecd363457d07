/*
 * Provides the blocking-style socket steps that connections are built from. ConnectTcp converts
 * the address, connects in non-blocking mode so that the wait can be bounded, and returns the
 * descriptor in its original mode. ReadFull and WriteFull then loop over partial transfers until
 * the whole count is done or the connection ends.
 */
#include "sinksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace SinkSocket {

bool MakeAddress(const std::string& ip, unsigned port, sockaddr_in* addr)
{
    if (addr == nullptr || port == 0 || port > 65535) {
        return false;
    }
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 1 only for a valid address; 0 means malformed text and -1 an unsupported
    // family.
    return inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

bool WaitConnected(int fd, int timeoutMs)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int ret;
    do {
        ret = poll(&pfd, 1, timeoutMs);
    } while (ret < 0 && errno == EINTR);
    if (ret <= 0) {
        return false;
    }
    // poll also wakes when the connect has failed, so the outcome is taken from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof(err);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

int ConnectTcp(const std::string& ip, unsigned port, int timeoutMs, int receiveBuffer)
{
    sockaddr_in addr;
    if (!MakeAddress(ip, port, &addr)) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    // The original flags are kept so that the non-blocking mode can be undone after connecting.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    int ret = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // errno is tested right after connect, before another call can change it. EINPROGRESS leads to
    // the bounded wait; an immediate success skips it.
    if ((ret != 0 && errno != EINPROGRESS) || (ret != 0 && !WaitConnected(fd, timeoutMs)) ||
        fcntl(fd, F_SETFL, flags) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t ReadFull(int fd, void* buf, size_t n, int* lastResult)
{
    size_t got = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < n) {
        // One wake-up per whole read where the kernel can manage it.
        ssize_t r = recv(fd, p + got, n - got, MSG_WAITALL);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            // Written only on a short read; after a full read the caller's value is unchanged.
            if (lastResult != nullptr) {
                *lastResult = r < 0 ? -1 : 0;
            }
            break;
        }
    }
    return got;
}

bool WriteFull(int fd, const void* buf, size_t n)
{
    size_t sent = 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (sent < n) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the process by
        // default.
        ssize_t r = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace SinkSocket
