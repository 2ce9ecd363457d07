// What the discovery library and its adapter read from the phone, on real sockets of a private
// loopback address. The first input byte picks: 0 session frames behind a proper first frame
// (each piece split at the separator byte becomes one length-prefixed frame), 1 the session's
// bytes as they stand, 2 a probe datagram. After each input the harness sends a probe of its own
// from another socket: the library's one worker answers it only after it has handled the input,
// so the events are complete when that answer comes, with no wait on a clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "errorcode.h"
#include "fuzzsupport.h"
#include "lokari.h"
#include "lokaricoap/lokaricoap.h"

namespace {

using Nevra::DeviceInfo;

constexpr const char* kProbe = R"({"type":"probe"})";
constexpr const char* kPhoneId = "fuzzphone";
constexpr const char* kPcId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Listener : Nevra::ILokariCoapListener {
    void OnLokariConnectStatus(const DeviceInfo& info, Nevra::LokariConnectStatus status) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(status == Nevra::LOKARI_CONNECTED ? "connected:" + info.remoteId : "disconnected");
    }
    void OnLokariRecevieData(int, const unsigned char* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        FUZZ_CHECK(length > 0 && length <= LOKARI_MAX_FRAME, "a frame of %d bytes", length);
        events.push_back("data:" + std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

sockaddr_in Address(const std::string& ip, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    FUZZ_CHECK(inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1, "bad address %s", ip.c_str());
    return addr;
}

int UdpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "no socket");
    return fd;
}

void SendTo(int fd, const std::string& bytes, const sockaddr_in& to)
{
    ssize_t n;
    do {
        n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
}

std::string ReceiveReply(int fd)
{
    char buffer[2048];
    ssize_t n = fuzz::ReadSome(fd, buffer, sizeof(buffer));
    FUZZ_CHECK(n > 0, "no answer to a probe");
    return std::string(buffer, static_cast<size_t>(n));
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Frame(const std::string& body)
{
    uint32_t n = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

struct Setup {
    Setup()
    {
        // A loopback address of our own: the probe port is the library's fixed one, so runs at the
        // same time must not share the address. Taken addresses are skipped.
        std::random_device random;
        for (int attempt = 0; attempt < 64; ++attempt) {
            const std::string net = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256);
            DeviceInfo info;
            info.localIp = net + ".1";
            info.localId = kPcId;
            info.localName = "fuzz pc";
            adapter.reset(new Nevra::LokariCoap(&listener, info));
            if (adapter->Initialize(net + ".255") == Nevra::ErrorCode::CommonStatus::ACTION_SUCCESS &&
                adapter->StartAdv() == Nevra::ErrorCode::CommonStatus::ACTION_SUCCESS) {
                local = info.localIp;
                broadcast = Address(net + ".255", LOKARI_DISCOVERY_PORT);
                break;
            }
            (void)adapter->StopAdv();
        }
        FUZZ_CHECK(!local.empty(), "no free loopback address");
        sentinel = UdpSocket();
        SendTo(sentinel, kProbe, broadcast);
        const std::string announce = ReceiveReply(sentinel);
        const size_t at = announce.find("\"port\":");
        FUZZ_CHECK(at != std::string::npos, "announce without a port: %s", announce.c_str());
        port = std::stoi(announce.substr(at + 7));
    }
    // Returns once the worker has handled everything sent before.
    void Settle()
    {
        SendTo(sentinel, kProbe, broadcast);
        const std::string reply = ReceiveReply(sentinel);
        FUZZ_CHECK(reply.find(kPcId) != std::string::npos, "announce without our id: %s", reply.c_str());
    }

    Listener listener;
    std::unique_ptr<Nevra::LokariCoap> adapter;
    std::string local;
    sockaddr_in broadcast{};
    int sentinel = -1;
    int port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size == 0) {
        return 0;
    }
    const int mode = data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode == 2) {
        int fd = UdpSocket();
        SendTo(fd, rest, setup.broadcast);
        setup.Settle();
        char buffer[2048];
        ssize_t n;
        do {
            n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            const std::string reply(buffer, static_cast<size_t>(n));
            FUZZ_CHECK(reply.find(R"("type":"announce")") != std::string::npos &&
                           reply.find(kPcId) != std::string::npos,
                       "unexpected answer: %s", reply.c_str());
        }
        close(fd);
        FUZZ_CHECK(setup.listener.Take().empty(), "a probe made session events");
        return 0;
    }

    std::string stream;
    std::vector<std::string> frames;
    if (mode == 0) {
        stream = Frame(std::string(R"({"deviceId":")") + kPhoneId + R"(","deviceName":"phone"})");
        for (const std::string& piece : fuzz::SplitMessages(data + 1, size - 1)) {
            if (!piece.empty()) {
                frames.push_back(piece);
                stream += Frame(piece);
            }
        }
    } else {
        stream = rest;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "no socket");
    sockaddr_in to = Address(setup.local, setup.port);
    int ret;
    do {
        ret = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } while (ret < 0 && errno == EINTR);
    FUZZ_CHECK(ret == 0, "cannot open a session: %s", std::strerror(errno));
    WriteAll(fd, stream);
    shutdown(fd, SHUT_WR);
    // The library closes the session at our end or at a frame it refuses.
    char sink[4096];
    while (fuzz::ReadSome(fd, sink, sizeof(sink)) > 0) {
    }
    close(fd);
    setup.Settle();
    const std::vector<std::string> events = setup.listener.Take();

    if (mode == 0) {
        std::vector<std::string> expected = {std::string("connected:") + kPhoneId};
        for (const std::string& frame : frames) {
            expected.push_back("data:" + frame);
        }
        expected.push_back("disconnected");
        FUZZ_CHECK(events == expected, "%zu events for %zu frames", events.size(), frames.size());
        return 0;
    }
    // Any stream: named at most once and before any data, and a named session is let go once.
    // (A session named with an empty id is not reported as connected; its other events still are.)
    size_t connected = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("connected:", 0) == 0) {
            FUZZ_CHECK(i == 0 && ++connected == 1, "connected reported as event %zu", i);
        } else if (events[i] == "disconnected") {
            FUZZ_CHECK(i + 1 == events.size(), "events after the session was let go");
        }
    }
    if (connected != 0) {
        FUZZ_CHECK(events.back() == "disconnected", "the session ended without a report");
    }
    return 0;
}
