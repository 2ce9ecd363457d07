// Throughput and CPU time of a 150 MB transfer in each direction, printed beside the bound:
// OpenSSL AES-128-CTR plus SHA-256 over the same bytes in 1024-byte chunks on one thread.
// The phone's control side is the simulated phone; its data side is a C++ peer here, so the
// figures measure the PC's code rather than Python's.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string>
#include <sys/resource.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../smoke.h"
#include "connectmngr/pivoracontrolservice.h"
#include "filetest.h"
#include "tcpmngr/tcpserver.h"
#include "tempdir.h"
#include "testbus.h"
#include "testutils.h"
#include "velkeystore.h"

using namespace Nevra;
using Clock = std::chrono::steady_clock;

namespace {

// The bound and both transfers work on this many bytes, so their rates compare directly. It need
// not be a multiple of kChunk: 150000000 bytes make 146484 full chunks and a last one of 384.
const unsigned long long kSize = BenchSize(150000000ULL, 1500000ULL);
// File bytes carried by one full frame. On the wire each frame adds 60 bytes: a 4-byte length, a
// 16-byte IV, an 8-byte file offset and a 32-byte digest, so a full one takes 1084.
constexpr size_t kChunk = 1024;

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// User plus system time of every thread in the process. That includes the C++ peer on the main
// thread, so main subtracts the peer's own ThreadCpu figure from the difference.
double ProcessCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread alone, which is what lets a peer's work be told apart from that of the
// PC's threads in the same process. Time spent blocked in recv or send adds nothing.
double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Per chunk: a fresh IV, the CTR transform and the chunk's digest.
double BoundMBps(const unsigned char* key, double& cpu)
{
    double cpu0 = ThreadCpu();
    std::vector<unsigned char> in(kChunk, 0x5A), out(kChunk);
    unsigned char iv[16];
    unsigned char digest[32];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto start = Clock::now();
    // Whole chunks only: for 150000000 bytes this makes 146485 rounds, 640 bytes more than the
    // rate below counts, too few to show in the figure.
    for (unsigned long long done = 0; done < kSize; done += kChunk) {
        RAND_bytes(iv, sizeof(iv));
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(kChunk));
        SHA256(in.data(), kChunk, digest);
    }
    double s = Seconds(start);
    cpu = ThreadCpu() - cpu0;
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(kSize) / 1e6 / s;
}

// Takes the port in host order and returns a blocking socket, or -1 when the connect fails.
// Loopback is enough because the PC's listening side runs in this same process.
int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? fd : -1;
}

// In CTR mode encrypting and decrypting are the same operation, so PeerReceive and PeerSend share
// this. The output is as long as the input, with no padding and so no final call. A new context
// each time starts the key stream at the frame's own IV.
void Ctr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t n, unsigned char* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
    EVP_CIPHER_CTX_free(ctx);
}

// The phone receiving: reads, decrypts and checks every frame; the count of good bytes.
unsigned long long PeerReceive(int fd, const unsigned char* key, unsigned long long size, double& cpu)
{
    double cpu0 = ThreadCpu();
    std::vector<unsigned char> buf(1 << 20);
    // The unread bytes are those from at up to have; good counts the file bytes accepted so far
    // and is also the offset the next frame must carry.
    size_t have = 0, at = 0;
    unsigned long long good = 0;
    unsigned char plain[4200];
    unsigned char digest[32];
    while (good < size) {
        // The first test must come first, as the length can be read only once 4 bytes are there.
        // The second asks for the whole frame: a length of 1080 needs 1084 bytes in the buffer.
        if (have - at < 4 || have - at < 4 + ((static_cast<size_t>(buf[at]) << 24) | (buf[at + 1] << 16) |
                                              (buf[at + 2] << 8) | buf[at + 3])) {
            // Moving the partial frame to the front gives recv the rest of the buffer and keeps
            // each frame in one piece for the parsing below.
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            at = 0;
            ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
            // A closed connection or an error ends the loop early; the caller sees it as a count
            // below the size it asked for.
            if (n <= 0) {
                break;
            }
            have += static_cast<size_t>(n);
            continue;
        }
        // The big-endian length covers all that follows it: the IV in clear, then the encrypted
        // offset, digest and data.
        size_t len = (static_cast<size_t>(buf[at]) << 24) | (buf[at + 1] << 16) | (buf[at + 2] << 8) | buf[at + 3];
        const unsigned char* body = buf.data() + at + 4;
        Ctr(key, body, body + 16, len - 16, plain);
        unsigned long long off = 0;
        for (int i = 0; i < 8; ++i) {
            off = (off << 8) | plain[i];
        }
        unsigned int dl = 0;
        // 56 is 16 of IV, 8 of offset and 32 of digest, so a length of 1080 leaves 1024 bytes of
        // data, which start at plain + 40.
        EVP_Digest(plain + 40, len - 56, digest, &dl, EVP_sha256(), nullptr);
        // Frames must arrive in order and without gaps. The first wrong offset or digest stops the
        // count, so a full count means that every byte passed the check.
        if (off != good || memcmp(digest, plain + 8, 32) != 0) {
            break;
        }
        good += len - 56;
        at += 4 + len;
    }
    cpu = ThreadCpu() - cpu0;
    return good;
}

// The phone sending the file in 1024-byte chunks.
void PeerSend(int fd, const unsigned char* key, const std::string& path, double& cpu)
{
    double cpu0 = ThreadCpu();
    FILE* f = fopen(path.c_str(), "rb");
    std::vector<unsigned char> out;
    unsigned char chunk[kChunk];
    unsigned char plain[kChunk + 40];
    unsigned long long off = 0;
    size_t n = 0;
    while ((n = fread(chunk, 1, kChunk, f)) > 0) {
        // Big-endian, as PeerReceive reads it: the first byte takes the top 8 bits (a shift of
        // 56), the last the lowest.
        for (int i = 0; i < 8; ++i) {
            plain[i] = static_cast<unsigned char>(off >> (56 - 8 * i));
        }
        unsigned int dl = 0;
        EVP_Digest(chunk, n, plain + 8, &dl, EVP_sha256(), nullptr);
        memcpy(plain + 40, chunk, n);
        // The length leaves out its own 4 bytes: 1080 for a full chunk, 440 for a last one of 384.
        uint32_t len = static_cast<uint32_t>(n + 56);
        size_t at = out.size();
        out.resize(at + 4 + len);
        uint32_t be = htonl(len);
        memcpy(out.data() + at, &be, 4);
        // The IV is drawn straight into its place in the frame, and the ciphertext goes right
        // behind it, at 4 + 16 = 20.
        RAND_bytes(out.data() + at + 4, 16);
        Ctr(key, out.data() + at + 4, plain, n + 40, out.data() + at + 20);
        off += n;
        // Frames are gathered to at least 256 KiB, 242 full ones, so that the peer does not pay
        // for a system call per chunk.
        if (out.size() >= (1 << 18)) {
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
                break;
            }
            out.clear();
        }
    }
    if (!out.empty()) {
        (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    fclose(f);
    cpu = ThreadCpu() - cpu0;
}

std::vector<unsigned char> KeyOf(filetest::Phone& phone)
{
    return NevraTest::FromHex(phone.Event("paired")["key"].asString());
}

// Contents by file name, kept in memory. The callbacks below get no context argument, so what they
// share has to be global.
std::map<std::string, std::vector<unsigned char>> g_store;
// A read is cut at the end of the contents: with 10 bytes stored, 16 asked for at offset 8 give 2.
// An offset at or past the end gives -1, as does any read of a name without contents.
int StoreRead(const char* name, unsigned int off, unsigned char* buf, unsigned int len)
{
    auto& f = g_store[name];
    if (off >= f.size()) {
        return -1;
    }
    unsigned int n = std::min<unsigned int>(len, static_cast<unsigned int>(f.size()) - off);
    memcpy(buf, f.data() + off, n);
    return static_cast<int>(n);
}
// Grows the contents when needed and never shortens them: 4 bytes at offset 8 turn 10 stored bytes
// into 12. A gap before the offset is filled with zeros.
int StoreWrite(const char* name, unsigned int off, const unsigned char* data, unsigned int len)
{
    auto& f = g_store[name];
    f.resize(std::max<size_t>(f.size(), off + len));
    memcpy(f.data() + off, data, len);
    return 0;
}
// Tells a name without an entry (-1) from an empty one (0).
int StoreSize(const char* name)
{
    return g_store.count(name) ? static_cast<int>(g_store[name].size()) : -1;
}

// The phone's "paired" event speaks for the phone's side only, so this polls until the PC has a
// session key too, for about 5 seconds (500 times 10 ms). The key itself is not used.
bool WaitPaired()
{
    unsigned char key[16];
    for (int i = 0; i < 500; ++i) {
        if (SingletonNew<PivoraControlService>::GetInstance().GetSessionKey(key, 16)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The reverse wait, between the two directions: while the first phone's key is still held,
// WaitPaired would return at once for the second phone, before its own pairing was done.
bool WaitUnpaired()
{
    unsigned char key[16];
    for (int i = 0; i < 500; ++i) {
        if (!SingletonNew<PivoraControlService>::GetInstance().GetSessionKey(key, 16)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

}  // namespace

int main()
{
    TestBusService bus;
    if (!bus.Start()) {
        fprintf(stderr, "run under tests/support/with-system-bus.sh\n");
        return 1;
    }
    static const vkey_file_callbacks files = {StoreRead, StoreWrite, StoreSize};
    vkey_register_file_callbacks(&files);
    filetest::PhoneOnLoopback device;
    SingletonNew<TcpServerManager>::GetInstance().RegDeviceInfoProvider(&device);
    PivoraControlService& control = SingletonNew<PivoraControlService>::GetInstance();
    if (control.Start() != 0) {
        return 1;
    }
    std::string pin;
    control.SetPin(pin);
    FileShareManager& manager = SingletonNew<FileShareManager>::GetInstance();
    filetest::Window window;
    window.Attach(manager);
    filetest::SaveFolder folder;
    manager.RegSaveFolder(&folder);
    NevraTest::TempDir dir;
    std::string save = dir / "save";
    mkdir(save.c_str(), 0700);
    folder.Set(save);
    std::string source = dir / "source.bin";
    {
        // Real bytes, not a sparse file: the page cache holds them for every pass.
        std::vector<unsigned char> block(1 << 20);
        FILE* f = fopen(source.c_str(), "wb");
        // The last block is cut to fit: 150000000 bytes are 143 full blocks and 53632 bytes more.
        for (unsigned long long done = 0; done < kSize; done += block.size()) {
            RAND_bytes(block.data(), static_cast<int>(block.size()));
            fwrite(block.data(), 1, std::min<unsigned long long>(block.size(), kSize - done), f);
        }
        fclose(f);
    }
    unsigned char benchKey[16] = {1};
    double boundCpu = 0;
    double bound = BoundMBps(benchKey, boundCpu);
    printf("bound_aes128ctr_sha256_1k: %.1f MB/s\n", bound);
    printf("bound_aes128ctr_sha256_1k_cpu: %.2f s\n", boundCpu);

    {  // PC to phone
        filetest::Phone phone(control.mPort, pin, {"--direction", "from-pc", "--no-connect", "--timeout", "120"});
        std::vector<unsigned char> key = KeyOf(phone);
        WaitPaired();
        // Both clocks start once the pairing is done, so its cost stays out of the figures.
        double cpu0 = ProcessCpu();
        auto start = Clock::now();
        manager.LaunchFileShareReq(source, "application/octet-stream");
        Json::Value offer = phone.Event("cmd", 120000)["json"];
        int fd = Connect(offer["ListenPort"].asInt());
        double peerCpu = 0;
        unsigned long long got = PeerReceive(fd, key.data(), kSize, peerCpu);
        // Read before the finish message and the close, so the time runs from the share request to
        // the last byte checked by the peer.
        double s = Seconds(start);
        // The peer decrypts and hashes within this process; without taking its share off, that
        // work would be charged to the PC's code.
        double cpu = ProcessCpu() - cpu0 - peerCpu;
        manager.RecvFiniMsgHandle(0, "/phone/source.bin");
        close(fd);
        printf("send_150mb: %.1f MB/s\n", static_cast<double>(got) / 1e6 / s);
        printf("send_150mb_cpu: %.2f s\n", cpu);
        printf("send_150mb_vs_bound: %.2f ratio\n", static_cast<double>(got) / 1e6 / s / bound);
        if (got != kSize) {
            fprintf(stderr, "sent %llu of %llu bytes\n", got, kSize);
        }
    }
    WaitUnpaired();
    {  // phone to PC
        filetest::Phone phone(control.mPort, pin,
                              {"--direction", "to-pc", "--file", source, "--no-connect", "--timeout", "120"});
        std::vector<unsigned char> key = KeyOf(phone);
        WaitPaired();
        window.WaitFor([](filetest::Window& w) { return w.drags > 0; });
        // The first direction may already have closed the progress bar, so the end of this
        // transfer is one close more than now.
        int closes = window.Closes();
        double cpu0 = ProcessCpu();
        auto start = Clock::now();
        manager.StartShareCmd(true);
        int port = phone.Event("accepted", 120000)["port"].asInt();
        int fd = Connect(port);
        double peerCpu = 0;
        PeerSend(fd, key.data(), source, peerCpu);
        // The end is the progress bar's closing and not PeerSend's return, as bytes that were sent
        // may still wait in the socket buffers then.
        window.WaitFor([&](filetest::Window& w) { return w.closes > closes; }, 120000);
        double s = Seconds(start);
        double cpu = ProcessCpu() - cpu0 - peerCpu;
        close(fd);
        // Hashed after both clocks are read, so it adds nothing to the figures. The rate below
        // assumes all kSize bytes arrived, which this comparison confirms.
        bool same = filetest::Sha256sum(save + "/source.bin") == filetest::Sha256sum(source);
        printf("recv_150mb: %.1f MB/s\n", static_cast<double>(kSize) / 1e6 / s);
        printf("recv_150mb_cpu: %.2f s\n", cpu);
        printf("recv_150mb_vs_bound: %.2f ratio\n", static_cast<double>(kSize) / 1e6 / s / bound);
        if (!same || !window.Codes().empty()) {
            fprintf(stderr, "received file differs or failed\n");
        }
    }
    manager.Stop();
    control.Stop();
    // The window goes with main; the manager lives until exit.
    manager.RegisterMsgBoxTypeCb(nullptr);
    manager.RegisterMsgBoxStringCb(nullptr);
    manager.RegisterClientFilePathCb(nullptr);
    manager.RegisterFilePercentCb(nullptr);
    manager.RegProgressBarCloseCb(nullptr);
    manager.RegisterStartDragCb(nullptr);
    manager.RegSaveFolder(nullptr);
    return 0;
}
