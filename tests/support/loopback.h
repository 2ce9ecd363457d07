#ifndef NEVRA_TESTS_SUPPORT_LOOPBACK_H
#define NEVRA_TESTS_SUPPORT_LOOPBACK_H

namespace NevraTest {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks (suites run side by side, so
// never a fixed one); the port goes to *port. -1 when no socket could be made.
int ListenOnLoopback(int* port, int backlog = 1);

// A loopback port that nothing listens on: the kernel picks it, the test lets it go.
int ClosedLoopbackPort();

// A client socket connected to 127.0.0.1 at port; -1 when the connection is refused.
int ConnectToLoopback(int port);

} // namespace NevraTest

#endif
