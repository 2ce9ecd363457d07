// The data connection of a transfer: frames built here straight from OpenSSL (not through the
// product's cipher) against the session's reader, and the session's own frames read back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "errorcode.h"
#include "fileshare/filesharesession.h"
#include "loopback.h"
#include "testutils.h"

using namespace Nevra;
using namespace Nevra::ErrorCode::CommonStatus;
using Nevra::ErrorCode::TcpErrorCode::TCP_RECEIVE_AGAIN;
using Nevra::ErrorCode::TcpErrorCode::TCP_RECEIVE_FAILED;
using Bytes = std::vector<unsigned char>;

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes Ctr(const unsigned char* key, const unsigned char* iv, const Bytes& in)
{
    Bytes out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes Sha(const Bytes& data)
{
    Bytes d(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// plaintext: offset (8, big endian) | digest (32) | chunk
Bytes Plain(unsigned long long offset, const Bytes& chunk)
{
    Bytes p;
    for (int i = 7; i >= 0; --i) {
        p.push_back(static_cast<unsigned char>(offset >> (8 * i)));
    }
    Bytes d = Sha(chunk);
    p.insert(p.end(), d.begin(), d.end());
    p.insert(p.end(), chunk.begin(), chunk.end());
    return p;
}

Bytes Frame(const Bytes& plain, int lengthDelta = 0)
{
    unsigned char iv[16];
    RAND_bytes(iv, sizeof(iv));
    Bytes body(iv, iv + 16);
    Bytes c = Ctr(kKey, iv, plain);
    body.insert(body.end(), c.begin(), c.end());
    uint32_t n = htonl(static_cast<uint32_t>(static_cast<int>(body.size()) + lengthDelta));
    Bytes f(4 + body.size());
    std::memcpy(f.data(), &n, 4);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

// A connected loopback pair: the session's end and the test's end.
struct Pair {
    Pair()
    {
        int port = 0;
        int listener = NevraTest::ListenOnLoopback(&port);
        peer = NevraTest::ConnectToLoopback(port);
        EXPECT_GE(peer, 0);
        mine = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~Pair()
    {
        if (peer >= 0) {
            close(peer);
        }
    }
    void Write(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    int mine = -1;
    int peer = -1;
};

struct Chunk {
    unsigned long long offset;
    Bytes data;
    Bytes digest;
};

// Collects what the reader hands on, and how it ended.
struct Collector {
    void Attach(const std::shared_ptr<FileShareSession>& s)
    {
        s->RegHandleDataCb([this](unsigned char* d, int len, unsigned long long off, unsigned char* code, int cl) {
            std::lock_guard<std::mutex> lock(m);
            chunks.push_back({off, Bytes(d, d + len), Bytes(code, code + cl)});
        });
        s->RegSessionErrorCallBack([this](const std::shared_ptr<FileShareSession>&, int code) {
            std::lock_guard<std::mutex> lock(m);
            error = code;
            cv.notify_all();
        });
    }
    int WaitError(int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(ms)), [this] { return error != 0; });
        return error;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Chunk> chunks;
    int error = 0;
};

std::shared_ptr<FileShareSession> Reader(Pair& p, Collector& c, unsigned int timeoutMs = 3000)
{
    auto s = std::make_shared<FileShareSession>(p.mine);
    EXPECT_EQ(s->SetSessionKey(kKey, 16), ACTION_SUCCESS);
    s->SetReadTimeOutMs(timeoutMs);
    c.Attach(s);
    EXPECT_EQ(s->Start(), ACTION_SUCCESS);
    return s;
}

// Frame lengths at and around the edges: what is handed on and how the reader ends.
struct LengthCase {
    const char* what;
    size_t chunkLen;
    int lengthDelta;  // added to the true length word
    bool handedOn;
    int endCode;      // after the frame the test closes its end
};
const LengthCase kLengthCases[] = {
    {"largest frame 4196", 4140, 0, true, TCP_RECEIVE_FAILED},
    {"1024-byte chunk", 1024, 0, true, TCP_RECEIVE_FAILED},
    {"empty chunk, N=56, not handed on", 0, 0, false, TCP_RECEIVE_FAILED},
    {"N=55", 0, -1, false, TCP_RECEIVE_FAILED},
    {"N=4197", 4140, 1, false, TCP_RECEIVE_FAILED},
};

TEST(FileShareSession, FrameLengthsAtTheEdges)
{
    for (const auto& c : kLengthCases) {
        Pair p;
        Collector col;
        auto s = Reader(p, col);
        Bytes chunk(c.chunkLen);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<unsigned char>(i * 7);
        }
        Bytes frame = Frame(Plain(4096, chunk), c.lengthDelta);
        p.Write(frame);
        // A good frame after an empty one is still read.
        if (c.chunkLen == 0 && c.lengthDelta == 0) {
            p.Write(Frame(Plain(0, Bytes(3, 9))));
        }
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(col.WaitError(), c.endCode) << c.what;
        std::lock_guard<std::mutex> lock(col.m);
        if (c.handedOn) {
            ASSERT_EQ(col.chunks.size(), 1u) << c.what;
            EXPECT_EQ(col.chunks[0].offset, 4096u);
            EXPECT_EQ(col.chunks[0].data, chunk);
            EXPECT_EQ(col.chunks[0].digest, Sha(chunk));
        } else if (c.chunkLen == 0 && c.lengthDelta == 0) {
            ASSERT_EQ(col.chunks.size(), 1u) << c.what;
            EXPECT_EQ(col.chunks[0].data, Bytes(3, 9));
        } else {
            EXPECT_TRUE(col.chunks.empty()) << c.what;
        }
        EXPECT_FALSE(s->IsRunning());
    }
}

// Frames split anywhere by TCP, and many in one segment, come out whole and in order.
TEST(FileShareSession, SplitAndJoinedFramesComeOutWhole)
{
    Pair p;
    Collector col;
    auto s = Reader(p, col);
    Bytes all;
    for (int i = 0; i < 200; ++i) {
        Bytes f = Frame(Plain(static_cast<unsigned long long>(i) * 100, Bytes(100, static_cast<unsigned char>(i))));
        all.insert(all.end(), f.begin(), f.end());
    }
    // odd-sized writes cut through length words and bodies alike
    for (size_t at = 0; at < all.size(); at += 333) {
        p.Write(Bytes(all.begin() + static_cast<long>(at),
                      all.begin() + static_cast<long>(std::min(all.size(), at + 333))));
    }
    shutdown(p.peer, SHUT_WR);
    EXPECT_EQ(col.WaitError(), TCP_RECEIVE_FAILED);
    std::lock_guard<std::mutex> lock(col.m);
    ASSERT_EQ(col.chunks.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(col.chunks[i].offset, static_cast<unsigned long long>(i) * 100);
        EXPECT_EQ(col.chunks[i].data, Bytes(100, static_cast<unsigned char>(i)));
    }
}

// Silence between frames or inside one ends the reader with TCP_RECEIVE_AGAIN; a session
// stopped by its owner ends silently.
TEST(FileShareSession, SilenceAndStop)
{
    for (bool insideFrame : {false, true}) {
        Pair p;
        Collector col;
        auto s = Reader(p, col, 300);
        if (insideFrame) {
            Bytes f = Frame(Plain(0, Bytes(10, 1)));
            p.Write(Bytes(f.begin(), f.begin() + 20));
        }
        EXPECT_EQ(col.WaitError(), TCP_RECEIVE_AGAIN) << insideFrame;
    }
    Pair p;
    Collector col;
    auto s = Reader(p, col);
    s->Stop();
    s->Join();
    EXPECT_EQ(col.error, 0);
    s->Stop();  // a second stop only logs
}

// A frame may take longer than the silence time-out as long as bytes keep coming at the floor
// rate; a peer that only trickles bytes is still cut once the frame's time at that rate is up.
TEST(FileShareSession, SlowFramesAndTrickles)
{
    struct PaceCase {
        const char* what;
        size_t chunkLen;
        size_t piece;   // bytes per write
        int everyMs;    // between writes
        bool handedOn;  // the frame came out (then the test closes: TCP_RECEIVE_FAILED)
    };
    const PaceCase cases[] = {
        // 4200 bytes in about 1.5 s, five times the silence time-out; old limit: the silence.
        {"largest frame at 2.8 KB/s", 4140, 100, 35, true},
        // A frame of 1084 bytes may take 2.1 s at the floor rate; at 10 bytes a second it is cut.
        {"a byte every 100 ms", 1024, 1, 100, false},
    };
    const unsigned int silenceMs = static_cast<unsigned int>(NevraTest::Scaled(300));
    for (const auto& c : cases) {
        Pair p;
        Collector col;
        auto s = Reader(p, col, silenceMs);
        Bytes chunk(c.chunkLen, 0x3C);
        Bytes frame = Frame(Plain(0, chunk));
        bool cut = false;
        for (size_t at = 0; at < frame.size() && !cut; at += c.piece) {
            size_t n = std::min(c.piece, frame.size() - at);
            cut = send(p.peer, frame.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.everyMs));
            std::lock_guard<std::mutex> lock(col.m);
            cut = cut || col.error != 0;
        }
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(col.WaitError(), c.handedOn ? TCP_RECEIVE_FAILED : TCP_RECEIVE_AGAIN)
            << c.what;
        EXPECT_EQ(cut, !c.handedOn) << c.what;
        std::lock_guard<std::mutex> lock(col.m);
        EXPECT_EQ(col.chunks.size(), c.handedOn ? 1u : 0u) << c.what;
    }
}

// A frame under another key decodes to garbage that is handed on for the owner's checks.
TEST(FileShareSession, WrongKeyIsPassedOnForTheOwnerToCatch)
{
    Pair p;
    Collector col;
    auto s = std::make_shared<FileShareSession>(p.mine);
    unsigned char other[16] = {0xEE};
    ASSERT_EQ(s->SetSessionKey(other, 16), ACTION_SUCCESS);
    col.Attach(s);
    ASSERT_EQ(s->Start(), ACTION_SUCCESS);
    Bytes chunk(64, 0x41);
    p.Write(Frame(Plain(0, chunk)));
    shutdown(p.peer, SHUT_WR);
    col.WaitError();
    std::lock_guard<std::mutex> lock(col.m);
    ASSERT_EQ(col.chunks.size(), 1u);
    EXPECT_NE(col.chunks[0].data, chunk);
}

// What the session writes: the length word, the IV and the ciphertext of offset, digest, chunk.
TEST(FileShareSession, SentFramesDecryptWithOpenSsl)
{
    Pair p;
    FileShareSession s(p.mine);
    ASSERT_EQ(s.SetSessionKey(kKey, 16), ACTION_SUCCESS);
    s.SetStartFlag();
    Bytes chunk(1024, 0x5A);
    Bytes digest = Sha(chunk);
    ASSERT_EQ(s.SendFileData(reinterpret_cast<const char*>(chunk.data()), chunk.size(), 1, digest.data(), 32),
              ACTION_SUCCESS);
    Bytes shortCode(20, 0xAB);
    ASSERT_EQ(s.SendFileData("xy", 2, 2048, shortCode.data(), 20), ACTION_SUCCESS);
    ASSERT_EQ(s.Flush(), ACTION_SUCCESS);

    Bytes got(4 + 1080 + 4 + 16 + 42);
    size_t have = 0;
    while (have < got.size()) {
        ssize_t n = read(p.peer, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x00, 0x00, 0x04, 0x38}));
    Bytes plain = Ctr(kKey, got.data() + 4, Bytes(got.begin() + 20, got.begin() + 4 + 1080));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(plain.begin() + 8, plain.begin() + 40), digest);
    EXPECT_EQ(Bytes(plain.begin() + 40, plain.end()), chunk);
    const unsigned char* second = got.data() + 4 + 1080;
    Bytes plain2 = Ctr(kKey, second + 4, Bytes(second + 20, static_cast<const unsigned char*>(got.data() + got.size())));
    Bytes padded = shortCode;
    padded.resize(32, 0);
    EXPECT_EQ(Bytes(plain2.begin() + 8, plain2.begin() + 40), padded);
    EXPECT_EQ(Bytes(plain2.begin() + 40, plain2.end()), (Bytes{'x', 'y'}));
}

TEST(FileShareSession, SendAndKeyArgumentChecks)
{
    Pair p;
    FileShareSession s(p.mine);
    Bytes data(4141, 1);
    Bytes code(33, 2);
    const char* d = reinterpret_cast<const char*>(data.data());
    EXPECT_EQ(s.SendFileData(d, 4140, 0, code.data(), 32), ACTION_SUCCESS);
    EXPECT_EQ(s.SendFileData(d, 4141, 0, code.data(), 32), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(s.SendFileData(d, 10, 0, code.data(), 33), ACTION_FAILED);
    EXPECT_EQ(s.SendFileData(nullptr, 10, 0, code.data(), 32), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(s.SendFileData(d, 0, 0, code.data(), 32), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(s.SendFileData(d, 10, 0, nullptr, 32), INVALID_INPUT_PARAMETER);
    unsigned char key17[17] = {0};
    EXPECT_EQ(s.SetSessionKey(key17, 17), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(s.SetSessionKey(nullptr, 16), INVALID_INPUT_PARAMETER);
    EXPECT_EQ(FileShareSession::Htonll(1ULL), 0x0100000000000000ULL);
}

// The frame decoder on raw buffers (the fuzzer's entry): short, long and odd inputs are refused.
TEST(FileShareSession, DecodeFrameRefusesBadBuffers)
{
    Bytes out(FileShareSession::MAX_FRAME_LENGTH);
    FileShareSession::FileDataHead head;
    Bytes frame = Frame(Plain(7, Bytes(5, 5)));
    Bytes body(frame.begin() + 4, frame.end());
    EXPECT_EQ(FileShareSession::DecodeFrame(kKey, body.data(), body.size(), out.data(), out.size(), head),
              ACTION_SUCCESS);
    EXPECT_EQ(head.offset, 7u);
    EXPECT_EQ(head.dataLength, 5);
    EXPECT_NE(FileShareSession::DecodeFrame(kKey, body.data(), 55, out.data(), out.size(), head), ACTION_SUCCESS);
    Bytes big(4197, 0);
    EXPECT_NE(FileShareSession::DecodeFrame(kKey, big.data(), big.size(), out.data(), out.size(), head),
              ACTION_SUCCESS);
    EXPECT_NE(FileShareSession::DecodeFrame(kKey, body.data(), body.size(), out.data(), 4, head), ACTION_SUCCESS);
}

}  // namespace
