#ifndef MIRAVO_SINKSOCKET_H
#define MIRAVO_SINKSOCKET_H

#include <netinet/in.h>

#include <cstddef>
#include <string>

// Socket steps shared by the control, media and reverse-control connections.
namespace SinkSocket {

constexpr int CONNECT_TIMEOUT_MS = 5000;

// Fills addr from a dotted IPv4 text; false when the text does not convert
// (never silently 0.0.0.0) or the port is outside 1..65535.
bool MakeAddress(const std::string& ip, unsigned port, sockaddr_in* addr);

// Waits up to timeoutMs for a non-blocking connect to finish; true when it succeeded.
bool WaitConnected(int fd, int timeoutMs);

// Creates a TCP socket and connects it within timeoutMs; the descriptor or -1.
// A receive buffer size above 0 is set before connecting, so the window can use it.
int ConnectTcp(const std::string& ip, unsigned port, int timeoutMs, int receiveBuffer = 0);

// Reads exactly n bytes unless the peer closes or an error other than EINTR
// or EAGAIN occurs; returns the count read. lastResult, when given, receives the
// result of the recv that ended a short read (0: the peer closed; -1: an error in errno).
size_t ReadFull(int fd, void* buf, size_t n, int* lastResult = nullptr);

// Writes all n bytes (no SIGPIPE); false on error.
bool WriteFull(int fd, const void* buf, size_t n);

} // namespace SinkSocket

#endif
