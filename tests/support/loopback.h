#ifndef NEVRA_TESTS_SUPPORT_LOOPBACK_H
#define NEVRA_TESTS_SUPPORT_LOOPBACK_H

namespace NevraTest {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks (suites run side by side, so
// never a fixed one); the port goes to *port. -1 when no socket could be made.
int ListenOnLoopback(int* port, int backlog = 1);

// A loopback port that nothing listens on, for as long as the object lives: the kernel picks it
// and it stays bound without listening, so a connection to it is refused and no suite running
// beside this one can take the port for a listener of its own (a port let go and dialled later
// could reach another suite's phone, which would take that connection for its sink's).
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    int Port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// A client socket connected to 127.0.0.1 at port; -1 when the connection is refused.
int ConnectToLoopback(int port);

} // namespace NevraTest

#endif
