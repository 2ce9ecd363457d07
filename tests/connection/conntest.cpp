/*
 * Provides the network side of the connection tests: raw frames, connections from chosen loopback
 * addresses, resource counts and a child process that plays the phone. Squatters runs many peers
 * on one thread, each either idle, connecting or open, and publishes its counters while a test
 * works with the server. Join starts such a crowd and returns once the server has taken in enough
 * of it. A Baseline is taken before the work and asked afterwards whether threads, descriptors and
 * heap are back. Phone starts the child, and its Wait turns the output into lines that PhoneRun
 * searches for events.
 */
#include "conntest.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONNTEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONNTEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef CONNTEST_SANITIZER_HEAP
// The sanitizer runtimes' own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "phoneprocess.h"
#include "testutils.h"

namespace conntest {

namespace {
// Writes the most significant byte first, whatever the byte order of the machine: 0x0BEF goes out
// as 00 00 0B EF.
void PutBe32(std::string& s, uint32_t v)
{
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

// Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit.
uint32_t GetBe32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The wait applies to each piece that arrives, not to the whole read, so a peer that trickles
// bytes can keep this going longer than waitMs. On false the buffer may be partly filled.
bool ReadExact(int fd, unsigned char* buf, size_t len, int waitMs)
{
    size_t done = 0;
    waitMs = NevraTest::Scaled(waitMs);
    while (done < len) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        if (r <= 0) {
            return false;
        }
        ssize_t n = recv(fd, buf + done, len - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns -1 when the folder cannot be opened. For /proc/self/fd the count includes the descriptor
// that opendir itself holds, which cancels out when two counts are compared.
int CountDir(const char* path)
{
    DIR* d = opendir(path);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}
}  // namespace

// The header is five 32-bit words, 20 bytes, with the payload length as the fourth. A
// lengthOverride of 0 or more announces a false length: 5 payload bytes with an override of 100
// give 25 bytes that claim 100 more after the header. A negative one uses the real size.
std::string Encode(const Frame& f, int32_t lengthOverride)
{
    std::string s;
    PutBe32(s, f.magic);
    PutBe32(s, f.version);
    PutBe32(s, f.id);
    PutBe32(s, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride) : static_cast<uint32_t>(f.payload.size()));
    PutBe32(s, 0);
    return s + f.payload;
}

bool SendBytes(int fd, const std::string& bytes, bool byteByByte)
{
    // For empty input the step is 0, but then the loop is not entered, so it cannot spin.
    size_t step = byteByByte ? 1 : bytes.size();
    for (size_t off = 0; off < bytes.size(); off += step) {
        size_t n = std::min(step, bytes.size() - off);
        // MSG_NOSIGNAL turns a connection closed by the other side into an error here; the default
        // SIGPIPE would end the whole test program. A partial send counts as failure too.
        if (send(fd, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            return false;
        }
        if (byteByByte) {
            usleep(200);
        }
    }
    return true;
}

bool ReadFrame(int fd, Frame& out, int waitMs)
{
    unsigned char header[20];
    if (!ReadExact(fd, header, sizeof(header), waitMs)) {
        return false;
    }
    out.magic = GetBe32(header);
    out.version = GetBe32(header + 4);
    out.id = GetBe32(header + 8);
    uint32_t len = GetBe32(header + 12);
    // Checked before the payload is allocated, so a garbled header cannot ask for gigabytes.
    // Exactly 1 MiB still passes.
    if (len > 1 << 20) {
        return false;
    }
    out.payload.assign(len, '\0');
    return len == 0 || ReadExact(fd, reinterpret_cast<unsigned char*>(&out.payload[0]), len, waitMs);
}

bool ClosedWithoutData(int fd, int waitMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, NevraTest::Scaled(waitMs)) <= 0) {
        return false;
    }
    char c;
    // Reading one byte tells the cases apart: 0 is an orderly close, a reset counts as closed too,
    // and a byte means that data came first. That byte is consumed.
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends and listens in one loop, one byte per stepMs, or everything in one go when stepMs is 0.
// Once all is sent it keeps listening, so false means the other side still held the connection
// after waitMs. What arrived is handed over in either case.
bool PlayUntilClosed(int fd, const std::string& bytes, int stepMs, int waitMs, std::string* heard)
{
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    size_t sent = 0;
    std::string got;
    bool closed = false;
    while (!closed) {
        auto now = std::chrono::steady_clock::now();
        int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        if (elapsed >= waitMs) {
            break;
        }
        if (sent < bytes.size() && now >= next) {
            size_t n = stepMs > 0 ? 1 : bytes.size() - sent;
            if (send(fd, bytes.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                closed = true;
                break;
            }
            sent += n;
            next = now + std::chrono::milliseconds(stepMs);
        }
        // Sleeps until the next byte is due or the time is up, whichever is sooner: with 600 ms
        // left and a byte due in 50 ms it waits 50. The lower bound of 0 matters because poll
        // takes a negative timeout as no limit.
        int wait = waitMs - elapsed;
        if (sent < bytes.size()) {
            wait = std::min(wait, std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   next - now).count())));
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                closed = true;
            } else {
                got.append(buf, static_cast<size_t>(n));
            }
        }
    }
    if (heard != nullptr) {
        *heard = got;
    }
    return closed;
}

// Lists the open descriptors as " number=target" for failure messages, so that a leaked one can be
// recognised by what it points to.
std::string Descriptors()
{
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[256] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the text is built from the returned length.
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        out += std::string(" ") + e->d_name + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(d);
    return out;
}

int ThreadCount()
{
    return CountDir("/proc/self/task");
}

int FdCount()
{
    return CountDir("/proc/self/fd");
}

size_t HeapInUse()
{
#ifdef CONNTEST_SANITIZER_HEAP
    // The sanitizers replace malloc, so the C library's own statistics would miss the program's
    // blocks.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

namespace {
// A socket bound to source whose connection to 127.0.0.1:port has been started; with nonBlocking
// it may still be under way. -1 when it could not be started.
int StartConnect(const std::string& source, int port, bool nonBlocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    // The port is chosen with the whole address pair, so a flood is not held up by ports that
    // its own closed connections still hold.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    struct sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: errno is looked at right after connect has failed. EINPROGRESS is the
    // normal start of a non-blocking connection; its outcome has to be read later through
    // SO_ERROR.
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0 ||
        (connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
         !(nonBlocking && errno == EINPROGRESS))) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// The socket serves merely as a handle for the ioctls. The flags are read first and written back
// with one bit changed, so the interface keeps its other flags.
bool SetLoopback(bool up)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    close(fd);
    return ok;
}

bool OwnNetworkNamespace()
{
    return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && SetLoopback(true);
}

// The file comes in pairs of lines, names and then values, with the same prefix. Reading one word
// from each in step keeps the columns together: "TcpExt: A ListenDrops" over "TcpExt: 3 7" gives
// 7. Returns -1 when the counter is not there.
long ListenDrops()
{
    std::ifstream in("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "ListenDrops") {
                return std::stol(value);
            }
        }
    }
    return -1;
}

int ConnectFrom(const std::string& source, int port)
{
    return StartConnect(source, port, false);
}

// Covers all threads of the process, the one of Squatters included; Squatters::CpuSeconds gives
// that share alone.
double ProcessCpuSeconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The last number has to stay within 255, or connecting from that address fails.
std::vector<std::string> Stations(int first, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("127.0.0." + std::to_string(first + i));
    }
    return out;
}

std::vector<std::string> NewStations(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    return out;
}

// Takes the server's own lock for the count. The result is a snapshot that may be out of date once
// the lock is released.
size_t SessionCount(const std::shared_ptr<Nevra::TcpServer>& server)
{
    std::lock_guard<std::mutex> lock(server->mSessionMutex);
    return server->mSessions.size();
}

// Null means either that no peers were asked for or that they did not settle in time, so a caller
// has to look at others.count to tell these apart.
std::unique_ptr<Squatters> Squatters::Join(const std::shared_ptr<Nevra::TcpServer>& server, const Others& others)
{
    if (others.count == 0) {
        return nullptr;
    }
    auto squatters = std::make_unique<Squatters>(server->GetListenPort(), others.from, others.count, others.speech,
                                                 others.reconnect, others.allAtOnce, others.perSecond);
    // Peers that hang up at once leave nobody waiting.
    const size_t waiting = others.speech == Speech::HANG_UP
                               ? 0
                               : std::min<size_t>(Nevra::TcpServer::MAX_WAITING, static_cast<size_t>(others.count));
    const bool paced = others.perSecond > 0.0;
    // Peers that connect once are all looked at before the phone comes: one still in the kernel's
    // line when the phone has come and gone would find a free place after it, where a row checks
    // that the phone's slot ended everyone else. Those that reconnect keep the line going.
    auto judged = [&]() { return others.reconnect || paced || server->mSocket->WaitingInLine() == 0; };
    // Paced peers are still arriving while the test runs, so for them it is enough that the
    // expected number of sessions exists. On a timeout the Squatters object is destroyed on
    // return, which stops its thread and closes its sockets.
    if (!WaitFor([&]() {
            return (paced || squatters->AllConnected()) && SessionCount(server) >= waiting && judged();
        })) {
        return nullptr;
    }
    return squatters;
}

// Has to be built before the objects under test, since everything that exists at this point counts
// as normal.
Baseline::Baseline() : threads(ThreadCount()), fds(FdCount()), heap(HeapInUse()) {}

// Returns an empty string when all is back, otherwise a text that says what is not. Threads and
// descriptors may take a moment to go, so they are waited for, and the heap is measured after
// that.
std::string Baseline::Back(size_t heapMargin) const
{
    if (!WaitFor([&]() { return ThreadCount() <= threads && FdCount() <= fds; })) {
        return "threads " + std::to_string(ThreadCount()) + " vs " + std::to_string(threads) + ", descriptors " +
               std::to_string(FdCount()) + " vs " + std::to_string(fds) + ":" + Descriptors();
    }
    // Growth must stay below the margin: from 1000 bytes with a margin of 100, 1099 passes and
    // 1100 is reported. With a margin of 0 an unchanged heap is reported too.
    if (HeapInUse() >= heap + heapMargin) {
        return "heap " + std::to_string(HeapInUse()) + " vs " + std::to_string(heap);
    }
    return "";
}

Squatters::Squatters(int port, std::vector<std::string> from, int count, Speech speech, bool reconnect,
                     bool allAtOnce, double perSecond)
    : mPort(port), mFrom(std::move(from)), mCount(count), mSpeech(speech), mReconnect(reconnect),
      mAllAtOnce(allAtOnce), mPerSecond(perSecond)
{
    // Started in the body rather than in the initializer list, so that Run finds all members set
    // whatever order they are declared in.
    mThread = std::thread(&Squatters::Run, this);
}

Squatters::~Squatters()
{
    // The flag must be set before the join, because Run leaves its loop only when it sees it. The
    // join can last as long as one round of that loop.
    mQuit = true;
    mThread.join();
}

// Reads the CPU clock of the running thread, so it has to be called before the destructor joins
// it. A clock that cannot be read counts as 0.
double Squatters::CpuSeconds() const
{
    clockid_t clock;
    struct timespec ts {};
    if (pthread_getcpuclockid(const_cast<std::thread&>(mThread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Squatters::Run()
{
    // All at once, connections are made without blocking, so that a handshake the PC's kernel
    // drops holds up only its own peer.
    enum class State { IDLE, CONNECTING, OPEN };
    // The descriptor is -1 exactly while the peer is idle. The field ever outlasts a drop, which
    // is how a peer that must not reconnect is kept from coming twice.
    struct Peer {
        int fd = -1;
        State state = State::IDLE;
        bool ever = false;
        bool answered = false;
        size_t sent = 0;
        std::chrono::steady_clock::time_point next;
    };
    const std::string beat = Encode(Frame{0x0BEF, mSpeech == Speech::OLD_VERSION ? 1u : 2u, 1, kHeartbeatReq});
    // The phone's pairing handshake with an id of its own, which the pairing takes before any PIN.
    const std::string handshake = Encode(Frame{
        0x0BEF, 2, 0,
        "{\"version\":\"1.0\",\"operType\":1,\"data\":\"{\\\"isGenericTrusted\\\":false,"
        "\\\"selfId\\\":\\\"" + std::string(64, 'c') + "\\\"}\"}"});
    std::vector<Peer> peers(static_cast<size_t>(mCount));
    // Leaves mOpen alone: whoever drops a peer that was counted as open must lower the count as
    // well.
    auto drop = [&](Peer& p) {
        close(p.fd);
        p.fd = -1;
        p.state = State::IDLE;
    };
    // A connection made: counted, and closed again at once by a peer that hangs up.
    auto made = [&](Peer& p) {
        p.state = State::OPEN;
        // Due at once, so a speaking peer sends its first bytes in the next round.
        p.next = std::chrono::steady_clock::now();
        ++mConnects;
        if (!p.ever) {
            p.ever = true;
            ++mEverConnected;
        }
        if (mSpeech == Speech::HANG_UP) {
            drop(p);
        } else {
            ++mOpen;
        }
    };
    // Peers take the source addresses in turn: with three addresses, peers 0 to 4 use 0, 1, 2, 0
    // and 1. The list must not be empty. A blocking connect has finished when it returns, so such
    // a peer is open at once.
    auto start = [&](size_t i) {
        Peer& p = peers[i];
        p.fd = StartConnect(mFrom[i % mFrom.size()], mPort, mAllAtOnce);
        p.state = p.fd >= 0 ? State::CONNECTING : State::IDLE;
        p.sent = 0;
        p.answered = false;
        if (p.fd >= 0 && !mAllAtOnce) {
            made(p);
        }
    };
    // Peer i comes i / mPerSecond seconds after the first; all at once without a rate.
    const auto began = std::chrono::steady_clock::now();
    // At 4 peers per second, peer 6 is due 1.5 seconds after the start. Due times rise with the
    // index, so the first loop below can stop at the first peer that is not due.
    auto due = [&](size_t i) {
        return mPerSecond <= 0.0 ||
               std::chrono::steady_clock::now() - began >= std::chrono::duration<double>(i / mPerSecond);
    };
    for (size_t i = 0; i < peers.size() && !mQuit && due(i); ++i) {
        start(i);
    }
    char buf[4096];
    while (!mQuit) {
        auto now = std::chrono::steady_clock::now();
        std::vector<struct pollfd> fds;
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            // A peer that has never got through is tried again in each round even without
            // mReconnect.
            if (p.state == State::IDLE && (mReconnect || !p.ever) && due(i)) {
                start(i);
            }
            if (p.state == State::OPEN && now >= p.next) {
                if (mSpeech == Speech::DRIBBLE) {
                    // One byte per second, starting over at the end of the beat; the 20-byte
                    // header alone takes about 19 seconds.
                    send(p.fd, beat.data() + p.sent % beat.size(), 1, MSG_NOSIGNAL);
                    ++p.sent;
                    p.next = now + std::chrono::seconds(1);
                } else if (mSpeech == Speech::BEAT_EVERY_4S || mSpeech == Speech::BEAT_EVERY_2S ||
                           mSpeech == Speech::OLD_VERSION) {
                    send(p.fd, beat.data(), beat.size(), MSG_NOSIGNAL);
                    p.next = now + std::chrono::seconds(mSpeech == Speech::BEAT_EVERY_4S ? 4 : 2);
                } else {
                    // The silent kinds have nothing to send on a timer, and this time never comes.
                    p.next = std::chrono::steady_clock::time_point::max();
                }
            }
            // Idle peers are added too, because fds[i] must belong to peers[i]. poll ignores their
            // -1 and reports no events for it.
            fds.push_back({p.fd, static_cast<short>(p.state == State::CONNECTING ? POLLOUT : POLLIN), 0});
        }
        // With a rate, the wait is half the gap between two peers but at least 1 ms: 100 per
        // second gives 5 ms. A timeout of 0 would make the loop spin.
        if (poll(fds.data(), fds.size(), mPerSecond > 0.0 ? std::max(1, static_cast<int>(500 / mPerSecond)) : 50) <=
            0) {
            continue;
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            if (p.fd < 0 || fds[i].revents == 0) {
                continue;
            }
            if (p.state == State::CONNECTING) {
                int err = 0;
                socklen_t len = sizeof(err);
                // Being writable only says that the attempt is over; SO_ERROR tells whether it
                // worked.
                if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                    drop(p);  // refused: the next round tries again
                    continue;
                }
                made(p);
                continue;
            }
            ssize_t n = recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
            // Only open peers get here, so lowering mOpen matches the increase in made. EAGAIN and
            // EINTR say nothing about the connection and must not count as a close.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(p);
                ++mClosed;
                --mOpen;
            } else if (n > 0) {
                // Counts successful reads, not frames: one read may bring several frames or part
                // of one.
                ++mHeard;
                if (mSpeech == Speech::HANDSHAKE && !p.answered) {
                    // The PC's handshake request (or its start) has come: answered once.
                    send(p.fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
                    p.answered = true;
                }
            }
        }
    }
    // These closes are our own, so mClosed, which counts those seen from the other side, is left
    // alone.
    for (auto& p : peers) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    mOpen = 0;
}

std::vector<std::string> PhoneRun::Events(const std::string& name) const
{
    // The text has to match exactly, with one space after the colon and the closing quote, so a
    // name that merely starts the same is not found.
    std::string key = "\"event\": \"" + name + "\"";
    std::vector<std::string> found;
    for (const auto& l : lines) {
        if (l.find(key) != std::string::npos) {
            found.push_back(l);
        }
    }
    return found;
}

long PhoneRun::Number(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) {
        return -1;
    }
    // The 4 covers two quotes, the colon and the space: for the key "ms" the number starts 6
    // characters after the match. A missing key gives -1, the same as a real -1.
    return std::strtol(line.c_str() + at + key.size() + 4, nullptr, 10);
}

// Gives the first matching line, or an empty string when the event did not occur.
std::string PhoneRun::Event(const std::string& name) const
{
    std::string key = "\"event\": \"" + name + "\"";
    for (const auto& l : lines) {
        if (l.find(key) != std::string::npos) {
            return l;
        }
    }
    return "";
}

Phone::Phone(const std::vector<std::string>& args)
{
    std::vector<std::string> channel = {"tcp"};
    channel.insert(channel.end(), args.begin(), args.end());
    if (mChild.Start(NevraTest::PhoneProcess::Command(channel))) {
        // The phone reads nothing: it sees the end of its input at once.
        mChild.CloseInput();
    }
}

PhoneRun Phone::Wait()
{
    PhoneRun run;
    // Output is collected before the child is waited for, as a child that blocks on a full pipe
    // would never exit.
    std::string all = mChild.ReadAll();
    run.status = mChild.Wait();
    size_t start = 0;
    // A last line without a line feed is kept, and a final line feed adds no empty line: "a\nb"
    // and "a\nb\n" both give two lines.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        run.lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

}  // namespace conntest
