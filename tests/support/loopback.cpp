#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NevraTest {

namespace {

// A socket bound to 127.0.0.1 at a port of the kernel's choice, and that port.
int BindLoopback(int* port)
{
    // Close-on-exec keeps programs started by the test from inheriting the socket and holding the
    // port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

int ListenOnLoopback(int* port, int backlog)
{
    int fd = BindLoopback(port);
    // When listen fails, *port has already been written, so callers must go by the return value.
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ClosedLoopbackPort::ClosedLoopbackPort()
{
    mFd = BindLoopback(&mPort);
}

ClosedLoopbackPort::~ClosedLoopbackPort()
{
    if (mFd >= 0) {
        ::close(mFd);
    }
}

int ConnectToLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace NevraTest
