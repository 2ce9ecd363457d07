#include "filetest.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

#include "phoneprocess.h"
#include "testutils.h"
#include "velkeystore.h"

namespace filetest {

namespace {
std::mutex g_storeMutex;
std::map<std::string, std::vector<unsigned char>> g_storeFiles;
// Gives a short count at the end of the data: 10 stored bytes read at offset 8 with len 5 yield 2.
// An offset at or past the end is -1, so reading an empty entry fails just as a missing one does.
int StoreRead(const char* name, unsigned int offset, unsigned char* buf, unsigned int len)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto it = g_storeFiles.find(name);
    if (it == g_storeFiles.end() || offset >= it->second.size()) {
        return -1;
    }
    unsigned int n = std::min<unsigned int>(len, static_cast<unsigned int>(it->second.size()) - offset);
    std::copy(it->second.begin() + offset, it->second.begin() + offset + n, buf);
    return static_cast<int>(n);
}
int StoreWrite(const char* name, unsigned int offset, const unsigned char* data, unsigned int len)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto& f = g_storeFiles[name];
    // Grows the entry but never shrinks it, and resize zero-fills a gap: 2 bytes at offset 6 of a
    // 4-byte entry make 8, with bytes 4 and 5 zero.
    if (f.size() < offset + len) {
        f.resize(offset + len);
    }
    std::copy(data, data + len, f.begin() + offset);
    return 0;
}
int StoreSize(const char* name)
{
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto it = g_storeFiles.find(name);
    // A missing name is -1, which keeps it apart from an existing but empty entry, 0.
    return it == g_storeFiles.end() ? -1 : static_cast<int>(it->second.size());
}
}  // namespace

void UseMemoryKeystore()
{
    // Static, so the registered pointer stays valid after this function returns.
    static const vkey_file_callbacks files = {StoreRead, StoreWrite, StoreSize};
    vkey_register_file_callbacks(&files);
}

Nevra::DeviceInfo PhoneOnLoopback::GetDeviceInfo() const
{
    Nevra::DeviceInfo info;
    info.localIp = "127.0.0.1";
    info.remoteIp = "127.0.0.1";
    info.localId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return info;
}

std::string SaveFolder::GetFileStorePath()
{
    // The lock and the returned copy let a test change the folder while another thread asks for
    // it.
    std::lock_guard<std::mutex> lock(mMutex);
    return mPath;
}

std::string SaveFolder::GetDefaultStorePath()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDefault;
}

void SaveFolder::Set(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPath = path;
}

void SaveFolder::SetDefault(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDefault = path;
}

// The callbacks capture this window, so it must outlive their last call.
void Window::Attach(Nevra::FileShareManager& m)
{
    m.RegisterMsgBoxTypeCb([this](int code) { Record([&] { codes.push_back(code); }); });
    m.RegisterMsgBoxStringCb([this](const std::string& t) { Record([&] { texts.push_back(t); }); });
    m.RegisterClientFilePathCb([this](const std::string& p) { Record([&] { phonePaths.push_back(p); }); });
    m.RegisterFilePercentCb([this](unsigned int p) { Record([&] { percents.push_back(p); }); });
    m.RegProgressBarCloseCb([this]() { Record([&] { ++closes; }); });
    m.RegisterStartDragCb([this]() { Record([&] { ++drags; }); });
}

void Window::Clear()
{
    Record([&] {
        codes.clear();
        texts.clear();
        percents.clear();
        phonePaths.clear();
        closes = 0;
        drags = 0;
    });
}

// Each getter copies its field under mMutex. WaitFor runs its predicate with that non-recursive
// mutex held, so predicates must read the public fields and not call these.
#define NEVRA_WINDOW_GETTER(type, name, field)   \
    type Window::name()                          \
    {                                            \
        std::lock_guard<std::mutex> lock(mMutex); \
        return field;                            \
    }
NEVRA_WINDOW_GETTER(std::vector<int>, Codes, codes)
NEVRA_WINDOW_GETTER(std::vector<std::string>, Texts, texts)
NEVRA_WINDOW_GETTER(std::vector<unsigned int>, Percents, percents)
NEVRA_WINDOW_GETTER(std::vector<std::string>, PhonePaths, phonePaths)
NEVRA_WINDOW_GETTER(int, Closes, closes)
NEVRA_WINDOW_GETTER(int, Drags, drags)
#undef NEVRA_WINDOW_GETTER

Phone::Phone(int controlPort, const std::string& pin, const std::vector<std::string>& args,
             const std::vector<std::string>& wrapper)
{
    std::vector<std::string> all = {"files", "--port", std::to_string(controlPort), "--pin", pin, "--no-trust"};
    all.insert(all.end(), args.begin(), args.end());
    NevraTest::Launch launch = NevraTest::PhoneProcess::Command(all);
    if (!wrapper.empty()) {
        // The wrapper's words go in front, so its first word becomes argv[0] and the phone's
        // command line follows as its arguments.
        launch.argv.insert(launch.argv.begin(), wrapper.begin(), wrapper.end());
    }
    if (mChild.Start(launch)) {
        mChild.CloseInput();
    } else {
        // With nothing to read from, this makes Event return null and Finish return -1 without
        // waiting.
        mEnded = true;
    }
}

Phone::~Phone() = default;  // a phone still running is ended by its child object

// True means a line was consumed, not that an event was added: a line that fails to parse is
// dropped and callers simply read on.
bool Phone::ReadOne(int ms)
{
    std::string line;
    if (mEnded || !mChild.ReadLine(line, ms)) {
        return false;
    }
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(line);
    if (Json::parseFromStream(b, in, &v, &errs)) {
        mEvents.push_back(v);
    }
    return true;
}

// Events are not used up: every call searches from the oldest, so asking twice for a name gives
// the same event. The time limit applies to each line read, not to the whole search.
Json::Value Phone::Event(const std::string& name, int ms)
{
    size_t seen = 0;
    while (true) {
        for (; seen < mEvents.size(); ++seen) {
            if (mEvents[seen]["event"].asString() == name) {
                return mEvents[seen];
            }
        }
        if (!ReadOne(ms)) {
            return Json::Value();
        }
    }
}

int Phone::Finish(int ms)
{
    // Draining first keeps the remaining events for later Event calls; it must precede setting
    // mEnded, after which ReadOne refuses to read.
    while (ReadOne(ms)) {
    }
    if (mEnded) {
        return -1;
    }
    mEnded = true;
    return mChild.Wait(ms);
}

bool MakeFile(const std::string& path, unsigned long long size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    // Sets the length without writing data, so even huge sizes take little disk space where sparse
    // files are supported.
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    const char head[] = "head of the file";
    const char tail[] = "and its tail";
    // sizeof counts the closing NUL, so the head is 17 bytes and the tail 13; from 30 bytes up
    // both fit without overlapping.
    if (size >= sizeof(head)) {
        ok = ok && pwrite(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head));
    }
    if (size >= sizeof(head) + sizeof(tail)) {
        off_t at = static_cast<off_t>(size - sizeof(tail));
        ok = ok && pwrite(fd, tail, sizeof(tail), at) == static_cast<ssize_t>(sizeof(tail));
    }
    // Marks every 1000th byte from 4096, below 64 KiB, with the low 8 bits of its offset, so
    // misplaced chunks change the hash. A size of 6000 gets 0x00 at 4096 and 0xE8 at 5096.
    for (unsigned long long at = 4096; ok && at + 1 < size && at < 64 * 1024; at += 1000) {
        unsigned char b = static_cast<unsigned char>(at);
        ok = pwrite(fd, &b, 1, static_cast<off_t>(at)) == 1;
    }
    close(fd);
    return ok;
}

std::string Sha256sum(const std::string& path)
{
    std::string out = NevraTest::RunCommand("sha256sum '" + path + "'");
    // The digest is the text before the first space; output without a space is returned whole.
    return out.substr(0, out.find(' '));
}

std::vector<std::string> List(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        // A folder that cannot be opened looks the same as an empty one.
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    // readdir promises no order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace filetest
