// The RTSP-style control dialogue: messages from the phone through the message parser into the
// controller's dispatch, in one session whose replies go to a loopback peer. One input is a run of
// messages joined by the separator byte; each reaches the controller as the receive thread hands
// it over (at most 2048 bytes, in a zeroed buffer one byte longer).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "quietsink.h"
#include "irtsplistener.h"
#include "loopback.h"
#include "session.h"
#include "sinkcontroller.h"
#include "sinkstruct.h"

namespace {

class NoListener : public IRtspListener {
public:
    void OnSetup(int, int, SinkStruct*) override {}
    void OnPlay() override {}
    void OnPause() override {}
    void OnError(int) override {}
    void StartMediaVtp() override {}
};

// Waits for the sink to speak: a signal only cuts the wait short, the deadline ends it. The
// deadline stays below the per-input time-out, so a sink that never speaks is reported as such.
constexpr auto kSinkWait = std::chrono::seconds(8);

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Reads one length-prefixed frame of the sink.
bool ReadFrame(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kSinkWait;
    unsigned char head[4];
    size_t got = 0;
    std::vector<char> body;
    size_t want = sizeof(head);
    while (got < want) {
        if (!WaitReadable(fd, deadline)) {
            return false;
        }
        ssize_t n = body.empty() ? fuzz::ReadSome(fd, head + got, want - got)
                                 : fuzz::ReadSome(fd, body.data() + got, want - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
        if (body.empty() && got == sizeof(head)) {
            want = (static_cast<size_t>(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
            if (want == 0 || want > static_cast<size_t>(Session::MAX_PAYLOAD) + 16) {
                return false;
            }
            body.resize(want);
            got = 0;
        }
    }
    return true;
}

int AcceptPhone(int listenFd)
{
    int fd;
    do {
        fd = ::accept(listenFd, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

struct Peer {
    Peer()
    {
        fuzz::QuietSinkLogs();
        ::signal(SIGPIPE, SIG_IGN);
        listenFd = NevraTest::ListenOnLoopback(&port, 4);
        FUZZ_CHECK(listenFd >= 0, "no loopback listener");
    }
    int listenFd = -1;
    int port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Peer peer;
    static const unsigned char kKey[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    NoListener listener;
    SinkStruct record;
    SinkController controller;
    FUZZ_CHECK(controller.Init() == 0, "controller init failed");
    FUZZ_CHECK(controller.SetParam(record) == 0, "sink record refused");
    FUZZ_CHECK(controller.StartCtl("127.0.0.1", peer.port, &listener, kKey) == 0, "no control connection");
    int phone = AcceptPhone(peer.listenFd);
    FUZZ_CHECK(phone >= 0, "accept failed");
    // The sink opens with its ANNOUNCE; the messages follow once it is out.
    FUZZ_CHECK(ReadFrame(phone), "no ANNOUNCE from the sink");
    for (const std::string& message : fuzz::SplitMessages(data, size)) {
        if (message.empty() || message.size() > static_cast<size_t>(Session::MAX_PAYLOAD)) {
            continue;
        }
        std::vector<char> buffer(message.begin(), message.end());
        buffer.push_back('\0');
        controller.Ondata(buffer.data(), static_cast<int>(message.size()));
    }
    // The phone resets its end first: no connection is left waiting out its close, so a long run
    // does not use up the loopback ports.
    struct linger reset = {1, 0};
    ::setsockopt(phone, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(phone);
    controller.CloseSession();
    return 0;
}
