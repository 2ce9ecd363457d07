// The control connection's framing against a loopback peer of the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dravoauth.h"
#include "loopback.h"
#include "session.h"
#include "sinksocket.h"
#include "testutils.h"

namespace {

using NevraTest::ClosedLoopbackPort;
using NevraTest::ListenOnLoopback;

// The session is started with this key and the test's end seals and opens with it, so both ends
// agree without any key exchange.
const unsigned char kKey[16] = {7, 7, 7, 7, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

// Collects what the session reports. The callbacks change the two fields under mLock and notify,
// and Wait blocks on the same condition.
class Heard : public DataListener {
public:
    void OnConnect() override {}
    void Ondata(char* data, int len) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        texts.emplace_back(data, static_cast<size_t>(len));
        mCond.notify_all();
    }
    void OnError() override
    {
        std::lock_guard<std::mutex> lock(mLock);
        ++errors;
        mCond.notify_all();
    }
    // Both numbers are minimums, so Wait(0, 1) waits for an error alone. The predicate is checked
    // before sleeping, so a report that came earlier is not missed; false means the time ran out.
    bool Wait(size_t texts_, int errors_)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(10000)),
                              [&] { return texts.size() >= texts_ && errors >= errors_; });
    }
    std::vector<std::string> texts;
    int errors = 0;

private:
    std::mutex mLock;
    std::condition_variable mCond;
};

// A connected pair: the sink's Session and the test's end of the connection.
class Peer {
public:
    // The port listens before the session connects, and the listener is set before the start so
    // that early reports reach it. Connecting before accept works on one thread because the kernel
    // completes the handshake from the listen queue.
    Peer()
    {
        int port = 0;
        mListen = ListenOnLoopback(&port);
        session.SetListener(&heard);
        started = session.StartSession("127.0.0.1", port, kKey) == 0;
        fd = accept(mListen, nullptr, nullptr);
    }
    ~Peer()
    {
        // The session closes first, so it does not meet the end of the stream from the test's side
        // while still in use.
        session.CloseSession();
        close(fd);
        close(mListen);
    }
    // Sends the bytes as they are, without a length word, so that tests can also write broken
    // frames.
    void Write(const std::string& bytes) { SinkSocket::WriteFull(fd, bytes.data(), bytes.size()); }
    // Puts a 4-byte big-endian length before the payload: 17 bytes are announced as 00 00 00 11.
    std::string Frame(const std::string& payload)
    {
        uint32_t n = static_cast<uint32_t>(payload.size());
        std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
        return f + payload;
    }
    std::string Sealed(const std::string& text)
    {
        std::string out(text.size() + 16, '\0');
        int len = 0;
        Dravo::DravoAuth::GetInstance()->DravoEncryptData(1, kKey, text.data(), static_cast<int>(text.size()),
                                                          &out[0], &len);
        return out;
    }
    // Reads one frame the sink sent; empty when none comes.
    std::string ReadFrame()
    {
        unsigned char head[4];
        if (SinkSocket::ReadFull(fd, head, 4) != 4) {
            return "";
        }
        // The first byte is widened before the shift, since 0x80 or more shifted by 24 does not
        // fit a signed int.
        size_t n = (static_cast<size_t>(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        std::string body(n, '\0');
        SinkSocket::ReadFull(fd, &body[0], n);
        return body;
    }

    // Declared before the session and therefore destroyed after it, so the listener outlives the
    // session that points to it.
    Heard heard;
    Session session;
    bool started = false;
    int fd = -1;

private:
    int mListen = -1;
};

TEST(ControlConnection, FramesOfBadLengthEndTheConnectionOnce)
{
    struct LengthCase {
        const char* name;
        std::string bytes;
    };
    // The explicit lengths keep the zero bytes, at which a plain literal would end. 0x0801 is
    // 2049, and its whole body follows, so the refusal is due to the length and not to missing
    // bytes.
    const LengthCase cases[] = {
        {"length 0", std::string("\0\0\0\0", 4)},
        {"length 2049", std::string("\0\0\x08\x01", 4) + std::string(2049, 'a')},
    };
    // Each case needs its own connection, because the bad frame ends it.
    for (const auto& c : cases) {
        Peer peer;
        ASSERT_TRUE(peer.started) << c.name;
        peer.Write(c.bytes);
        ASSERT_TRUE(peer.heard.Wait(0, 1)) << c.name;
        EXPECT_EQ(peer.heard.errors, 1) << c.name;
        EXPECT_TRUE(peer.heard.texts.empty()) << c.name;
    }
}

TEST(ControlConnection, SealedFramesOnceTheCipherIsAgreed)
{
    Peer peer;
    ASSERT_TRUE(peer.started);
    peer.Write(peer.Frame("OPTIONS * RTSP/1.0\r\n\r\n"));
    // The clear frame must have been handled before the cipher is switched on; otherwise the
    // session could try to open it as a sealed one.
    ASSERT_TRUE(peer.heard.Wait(1, 0));
    peer.session.SetAlgorithmId(1);
    peer.session.SetIsIgnoreEncryption(false);
    peer.Write(peer.Frame(peer.Sealed("A")));
    ASSERT_TRUE(peer.heard.Wait(2, 0));
    EXPECT_EQ(peer.heard.texts[1], "A") << "17 bytes open to one";

    peer.session.SendData("hello");
    std::string sealed = peer.ReadFrame();
    // Five letters and the 16-byte IV; ReadFrame has already taken off the length word.
    ASSERT_EQ(sealed.size(), 21u);
    char out[8];
    int outLen = 0;
    ASSERT_TRUE(Dravo::DravoAuth::GetInstance()->DravoDecryptData(1, kKey, sealed.data(), 21, out, &outLen));
    EXPECT_EQ(std::string(out, static_cast<size_t>(outLen)), "hello");

    peer.Write(peer.Frame(std::string(16, 'i')));
    ASSERT_TRUE(peer.heard.Wait(2, 1)) << "an IV alone ends the connection";
    EXPECT_EQ(peer.heard.errors, 1);
}

TEST(ControlConnection, ClearTextsUpTo2044BytesAreSent)
{
    Peer peer;
    ASSERT_TRUE(peer.started);
    // The text of 2045 bytes must not be sent at all: the first frame to arrive is the one of
    // 2044, with nothing before it.
    peer.session.SendData(std::string(2045, 'n').c_str());
    peer.session.SendData(std::string(2044, 'y').c_str());
    EXPECT_EQ(peer.ReadFrame(), std::string(2044, 'y'));
    peer.session.CloseSession();
    // A second close must do no harm and report nothing.
    peer.session.CloseSession();
    EXPECT_EQ(peer.heard.errors, 0) << "a close the sink asked for is no failure";
}

TEST(ControlConnection, NothingListeningFailsTheStart)
{
    const ClosedLoopbackPort closed;
    const int port = closed.Port();
    ASSERT_GT(port, 0);
    // A suite running beside this one cannot make its listener there meanwhile, as its phone does.
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    int reuse = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind must fail even with SO_REUSEADDR, which shows that the port stays taken although
    // nobody listens on it.
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(other);
    Session session;
    Heard heard;
    session.SetListener(&heard);
    EXPECT_EQ(session.StartSession("127.0.0.1", port, kKey), -1);
    EXPECT_EQ(session.StartSession("999.1.1.1", 80, kKey), -1) << "an address that does not convert";
    // A failed start is told by the return value alone and not through the listener as well.
    EXPECT_EQ(heard.errors, 0);
}
} // namespace
