#include "conntest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "phoneprocess.h"
#include "testutils.h"

namespace conntest {

namespace {
void PutBe32(std::string& s, uint32_t v)
{
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

uint32_t GetBe32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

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
    size_t step = byteByByte ? 1 : bytes.size();
    for (size_t off = 0; off < bytes.size(); off += step) {
        size_t n = std::min(step, bytes.size() - off);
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
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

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

int ThreadCount()
{
    return CountDir("/proc/self/task");
}

int FdCount()
{
    return CountDir("/proc/self/fd");
}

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
    std::string all = mChild.ReadAll();
    run.status = mChild.Wait();
    size_t start = 0;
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
