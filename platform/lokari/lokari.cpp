// Discovery and session library: one worker thread answers probes, accepts sessions and calls
// the host's callbacks; senders write frames from their own threads.
#include "lokari.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace {

// Names this library as the tag handed to the host's log functions.
constexpr const char* TAG = "LOKARI";
// Counts every entry in mSessions, including connections that have not named themselves yet: with
// 16 entries, the 17th connection is closed as soon as it is accepted.
constexpr size_t MAX_SESSIONS = 16;
constexpr const char* DRIVER_TABLE = "g_lxAdaptCoapOps";

// Shared by the session map, the worker's poll list and a running Send. The descriptor closes when
// the last holder lets go, so its number cannot be reused for another connection while someone
// still reads or writes through it.
struct Session {
    explicit Session(int socketFd) : fd(socketFd) { std::memset(&info, 0, sizeof(info)); }
    ~Session() { close(fd); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int fd;
    LokariSessionInfo info;
    // False until the first frame has been accepted. Until then Send refuses the session, and its
    // end is not reported to the host.
    bool named = false;
    // Received bytes that do not form a whole frame yet; a frame may arrive spread over several
    // reads.
    std::string pending;
    // Held for a whole frame, so that the header and body of two senders cannot mix on the stream.
    std::mutex writeMutex;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that could end the host process.
bool WriteAll(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ParseIpv4(const std::string& text, in_addr* out)
{
    return !text.empty() && inet_pton(AF_INET, text.c_str(), out) == 1;
}

// The calls build on each other: SetBroadcast and RegisterChannel, then StartService for the probe
// socket, StartDiscovery for the device id, and ChannelUp, which opens the session sockets and
// starts the worker. StopDiscovery undoes the last three, so a restart begins again at
// StartService. The host's channel callbacks run on the worker without mMutex, so they may call
// Send or StopDiscovery; a slow one holds up probes and all other sessions.
class Runtime {
public:
    // A std::thread destroyed while still joinable would terminate the process, so the worker is
    // stopped first.
    ~Runtime() { StopDiscovery(); }

    LokariLogGroup log{};
    std::atomic<bool> accept{true};

    // The callback table is copied, so the caller's structs need not outlive the call. Both
    // callbacks are required here because the worker calls them without a null check.
    int RegisterChannel(const LokariChannel* channel)
    {
        if (channel == nullptr || channel->channelType != LOKARI_CHANNEL_TYPE || channel->callbacks == nullptr ||
            channel->callbacks->onConnectionStatus == nullptr || channel->callbacks->onReceiveData == nullptr) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCallbacks = *channel->callbacks;
        mHaveCallbacks = true;
        return 0;
    }

    int SetBroadcast(const char* address, int length)
    {
        in_addr parsed{};
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared before the check, so a refused address leaves none behind and StartService fails
        // instead of using the previous one.
        mBroadcast.clear();
        // 15 characters is the longest dotted IPv4 text, as in 255.255.255.255.
        if (address == nullptr || length <= 0 || length > 15 ||
            !ParseIpv4(std::string(address, static_cast<size_t>(length)), &parsed)) {
            return -1;
        }
        mBroadcast.assign(address, static_cast<size_t>(length));
        return 0;
    }

    // Ends any earlier run first, which also forgets the device id; StartDiscovery must therefore
    // come after this call. The driver's functions and the log functions run here with mMutex held
    // and must not call back into anything that takes it.
    int StartService()
    {
        StopDiscovery();
        auto table = static_cast<void* const*>(dlsym(RTLD_DEFAULT, DRIVER_TABLE));
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the table and its init slot are required; slots 3, 5 and 18 are tested for null
        // where they are used.
        if (table == nullptr || table[2] == nullptr) {
            Log(log.error, "driver table %s not found", DRIVER_TABLE);
            return -1;
        }
        in_addr broadcast{};
        if (!mHaveCallbacks || !ParseIpv4(mBroadcast, &broadcast)) {
            Log(log.error, "service needs its channel and a broadcast address");
            return -1;
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(LOKARI_DISCOVERY_PORT);
        addr.sin_addr = broadcast;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            Log(log.error, "probe socket on %s: %s", mBroadcast.c_str(), std::strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        // The driver is recorded and initialised only once the socket is bound, so a failed start
        // never leads to a deinit without its init.
        mProbeFd = fd;
        mDriver = table;
        auto init = reinterpret_cast<LokariDriverInit>(mDriver[2]);
        (void)init(nullptr, static_cast<const char*>(mDriver[0]));
        if (mDriver[18] != nullptr) {
            (void)reinterpret_cast<LokariDriverRegister>(mDriver[18])(nullptr);
        }
        return 0;
    }

    // Only stores the id; probes are answered once ChannelUp has started the worker. The
    // terminator is looked for within the array because the id is then read as a C string.
    int StartDiscovery(const LokariDiscoveryRecord* record)
    {
        if (record == nullptr || record->medium != LOKARI_DISCOVERY_MEDIUM ||
            memchr(record->deviceId, '\0', sizeof(record->deviceId)) == nullptr || record->deviceId[0] == '\0') {
            return -1;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mProbeFd < 0) {
            return -1;
        }
        mDeviceId = record->deviceId;
        return 0;
    }

    // Needs the probe socket and a device id. While the worker runs, repeating the same address
    // succeeds and changes nothing, and another address is refused until discovery has been
    // stopped.
    int ChannelUp(const char* address, int size)
    {
        in_addr parsed{};
        if (address == nullptr || size <= 0 || memchr(address, '\0', static_cast<size_t>(size)) == nullptr ||
            !ParseIpv4(address, &parsed)) {
            return -1;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (mProbeFd < 0 || mDeviceId.empty()) {
            return -1;
        }
        if (mWorker.joinable()) {
            return mAddress == address ? 0 : -1;
        }
        // The port stays 0, so the system picks a free one for each of the two sockets. Binding
        // the reply socket to this address makes the announcement come from the address it names,
        // not from the broadcast address.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = parsed;
        int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int replyFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0 || replyFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listenFd, 8) != 0 || bind(replyFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
            Log(log.error, "session socket on %s: %s", address, std::strerror(errno));
            if (listenFd >= 0) {
                close(listenFd);
            }
            if (replyFd >= 0) {
                close(replyFd);
            }
            return -1;
        }
        socklen_t len = sizeof(addr);
        // Reads back the port the system chose for the listener; the announcement must carry it,
        // as the phone has no other way to learn it.
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        mSessionPort = ntohs(addr.sin_port);
        mListenFd = listenFd;
        mReplyFd = replyFd;
        mAddress = address;
        // Still true after an earlier stop; without the reset the new worker would leave its loop
        // at once.
        mQuit = false;
        mWorker = std::thread(&Runtime::Loop, this);
        return 0;
    }

    // Clears the id, wakes and joins the worker, then closes everything. Closing comes after the
    // join because the worker uses the socket descriptors without mMutex.
    int StopDiscovery()
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDeviceId.clear();
            if (mWorker.joinable()) {
                // Set before the wake byte is written, so the worker sees it when poll returns.
                // The poll has no timeout and would otherwise sleep until some socket had traffic.
                mQuit = true;
                char byte = 1;
                (void)!write(mWake[1], &byte, 1);
                // A thread cannot join itself. mWorker is left in place here, which is how Loop
                // recognises that the cleanup falls to it.
                if (mWorker.get_id() == std::this_thread::get_id()) {
                    // Stopped from inside a callback: the loop ends itself when the callback returns.
                    return 0;
                }
                worker = std::move(mWorker);
            }
        }
        if (worker.joinable()) {
            // Joined without mMutex, since the worker takes that lock in its loop and could never
            // finish if it were held here.
            worker.join();
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Needed even when no worker ran: StartService may have opened the probe socket and
        // initialised the driver without a ChannelUp after it.
        CloseAllLocked();
        return 0;
    }

    // Sends one frame from the caller's thread; 5 bytes of data go out as 00 00 00 05 and then the
    // data. The socket is blocking, so a slow phone can hold up this caller, but mMutex is
    // released by then and the worker goes on.
    int Send(int32_t sessionId, const unsigned char* data, int32_t length)
    {
        if (data == nullptr || length <= 0 || length > LOKARI_MAX_FRAME) {
            return -1;
        }
        std::shared_ptr<Session> session;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mSessions.find(sessionId);
            if (it == mSessions.end() || !it->second->named) {
                return -1;
            }
            // This reference keeps the descriptor open even if the worker drops the session during
            // the write.
            session = it->second;
        }
        unsigned char header[4];
        uint32_t n = htonl(static_cast<uint32_t>(length));
        std::memcpy(header, &n, sizeof(header));
        std::lock_guard<std::mutex> lock(session->writeMutex);
        return WriteAll(session->fd, header, sizeof(header)) &&
                       WriteAll(session->fd, data, static_cast<size_t>(length))
                   ? 0
                   : -1;
    }

private:
    template <typename... Args>
    void Log(LokariLogFunc fn, const char* format, Args... args)
    {
        if (fn != nullptr) {
            fn(TAG, "lokari", format, args...);
        }
    }

    // The caller holds mMutex. Sessions ended here get no DISCONNECTED report. A second call does
    // nothing, as the descriptors are then -1, the map is empty and mDriver is null.
    void CloseAllLocked()
    {
        for (auto& entry : mSessions) {
            // Clearing the map does not close a socket that a sender still holds; the shutdown
            // makes a blocked send fail so that the sender lets go.
            shutdown(entry.second->fd, SHUT_RDWR);
        }
        mSessions.clear();
        for (int* fd : {&mProbeFd, &mReplyFd, &mListenFd, &mWake[0], &mWake[1]}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        if (mDriver != nullptr && mDriver[3] != nullptr) {
            (void)reinterpret_cast<LokariDriverDeinit>(mDriver[3])();
        }
        mDriver = nullptr;
    }

    // Each round polls a fresh snapshot, so a session accepted in this round is first read in the
    // next.
    void Loop()
    {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Session>> polled;
        while (!mQuit) {
            fds.clear();
            polled.clear();
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // The order is fixed: 0 is the wake pipe, 1 the probe socket, 2 the listener, and
                // polled[i] belongs to fds[i + 3].
                fds.push_back({mWake[0], POLLIN, 0});
                fds.push_back({mProbeFd, POLLIN, 0});
                fds.push_back({mListenFd, POLLIN, 0});
                for (auto& entry : mSessions) {
                    fds.push_back({entry.second->fd, POLLIN, 0});
                    // Holds the session through the unlocked poll and its handling, also after
                    // DropSession has taken it out of the map.
                    polled.push_back(entry.second);
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (mQuit) {
                break;
            }
            // Any event counts, not just POLLIN: errors and hang-ups are also reported in revents,
            // and the read that follows is what detects them.
            if (fds[1].revents != 0) {
                AnswerProbe();
            }
            if (fds[2].revents != 0) {
                AcceptSession();
            }
            for (size_t i = 0; i < polled.size() && !mQuit; ++i) {
                if (fds[i + 3].revents != 0) {
                    ReadSession(polled[i]);
                }
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // When another thread stops the worker, it has moved mWorker out, the ids differ, and that
        // thread cleans up after its join. The ids also match after a poll failure, which ends the
        // run in the same way.
        if (mWorker.get_id() == std::this_thread::get_id()) {
            // Stopped from one of our own callbacks: nobody joins us, so we clean up and let go.
            CloseAllLocked();
            mWorker.detach();
        }
    }

    // Replies to the sender of a JSON object whose type is "probe" and ignores anything else
    // without an answer.
    void AnswerProbe()
    {
        char buffer[512];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        // MSG_DONTWAIT keeps the worker from blocking if the datagram that woke poll is no longer
        // there.
        ssize_t n = recvfrom(mProbeFd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            return;
        }
        Json::Value probe;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(buffer, buffer + n, &probe, nullptr) || !probe.isObject() ||
            probe.get("type", "").asString() != "probe") {
            return;
        }
        Json::Value reply;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Discovery may have been stopped since the poll returned; without an id there is
            // nothing to announce.
            if (mDeviceId.empty()) {
                return;
            }
            // Stays null when the driver has no get slot or supplies no name; the announcement
            // then carries an empty one.
            char* name = nullptr;
            if (mDriver != nullptr && mDriver[5] != nullptr) {
                (void)reinterpret_cast<LokariDriverGet>(mDriver[5])(LOKARI_DRIVER_GET_DEVICE_NAME, &name);
            }
            reply["type"] = "announce";
            reply["deviceId"] = mDeviceId;
            reply["deviceName"] = name != nullptr ? name : "";
            reply["ip"] = mAddress;
            reply["port"] = mSessionPort;
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        std::string text = Json::writeString(writer, reply);
        (void)sendto(mReplyFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }

    // The connection is accepted before it is judged: left in the queue, a refused one would keep
    // the listener readable and the loop spinning.
    void AcceptSession()
    {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(mListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (!accept || mSessions.size() >= MAX_SESSIONS) {
            close(fd);
            return;
        }
        auto session = std::make_shared<Session>(fd);
        // Numbering goes on across stop and start, so an id the host kept from an earlier run does
        // not reach a new session.
        session->info.sessionId = mNextId++;
        inet_ntop(AF_INET, &peer.sin_addr, session->info.peerAddr, sizeof(session->info.peerAddr));
        mSessions[session->info.sessionId] = session;
    }

    // Names the session from the phone's first frame; false for a first frame we cannot use.
    bool NameSession(Session& session, const std::string& frame)
    {
        Json::Value hello;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // A missing key yields a null value, which is not a string, so it is refused like one of
        // the wrong type.
        if (!reader->parse(frame.data(), frame.data() + frame.size(), &hello, nullptr) || !hello.isObject() ||
            !hello["deviceId"].isString() || !hello["deviceName"].isString()) {
            return false;
        }
        std::string id = hello["deviceId"].asString();
        std::string name = hello["deviceName"].asString();
        // A phone without an id could not be told apart, nor would its "connected" report be
        // passed on, while its end would.
        if (id.empty() || id.size() >= sizeof(session.info.peerDeviceId) ||
            name.size() >= sizeof(session.info.peerDeviceName) ||
            id.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
            return false;
        }
        // The size checks leave room for the terminator: an id of 96 bytes fills its 97-byte field
        // exactly.
        std::memcpy(session.info.peerDeviceId, id.c_str(), id.size() + 1);
        std::memcpy(session.info.peerDeviceName, name.c_str(), name.size() + 1);
        // Set after both texts are in place and before CONNECTED is reported, so the host can
        // already send from within that callback.
        session.named = true;
        return true;
    }

    // The session leaves the map first, so a Send made from the callback finds it gone. Only named
    // sessions are reported, which gives each DISCONNECTED an earlier CONNECTED.
    void DropSession(const std::shared_ptr<Session>& session)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSessions.erase(session->info.sessionId);
        }
        shutdown(session->fd, SHUT_RDWR);
        if (session->named) {
            mCallbacks.onConnectionStatus(&session->info, LOKARI_SESSION_DISCONNECTED);
        }
    }

    // Takes at most 8192 bytes per round, so one busy phone cannot keep the others waiting, then
    // hands on each frame that is complete. With 00 00 00 05 and 7 more bytes pending, 9 bytes
    // leave as one frame and 2 stay for the next header.
    void ReadSession(const std::shared_ptr<Session>& session)
    {
        char buffer[8192];
        ssize_t n = recv(session->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // 0 means the phone closed its side; any other error ends the session too.
        if (n <= 0) {
            DropSession(session);
            return;
        }
        session->pending.append(buffer, static_cast<size_t>(n));
        // mQuit is checked again for each frame, so nothing more is delivered once a callback has
        // stopped discovery.
        while (session->pending.size() >= 4 && !mQuit) {
            uint32_t length = 0;
            std::memcpy(&length, session->pending.data(), 4);
            length = ntohl(length);
            // After a length outside 1 to 65536 the start of the next frame cannot be found, so
            // the whole session is given up.
            if (length == 0 || length > LOKARI_MAX_FRAME) {
                DropSession(session);
                return;
            }
            if (session->pending.size() < 4 + static_cast<size_t>(length)) {
                return;
            }
            // A copy of its own: the data pointer given to the host is valid only during the
            // callback.
            std::string frame = session->pending.substr(4, length);
            session->pending.erase(0, 4 + static_cast<size_t>(length));
            if (!session->named) {
                if (!NameSession(*session, frame)) {
                    DropSession(session);
                    return;
                }
                mCallbacks.onConnectionStatus(&session->info, LOKARI_SESSION_CONNECTED);
                // Frames that arrived together with the first one are delivered now, after the
                // CONNECTED report.
                continue;
            }
            mCallbacks.onReceiveData(&session->info, reinterpret_cast<const unsigned char*>(frame.data()),
                                     static_cast<int32_t>(frame.size()));
        }
    }

    // Guards the session map, the settings and the start and stop of the worker. It is not
    // recursive and is released before channel callbacks and socket writes.
    std::mutex mMutex;
    LokariChannelCallbacks mCallbacks{};
    bool mHaveCallbacks = false;
    std::string mBroadcast;
    std::string mDeviceId;
    std::string mAddress;
    int mSessionPort = 0;
    int mProbeFd = -1;
    int mReplyFd = -1;
    int mListenFd = -1;
    int mWake[2] = {-1, -1};
    void* const* mDriver = nullptr;
    // Atomic because the worker reads it without mMutex.
    std::atomic<bool> mQuit{false};
    std::thread mWorker;
    std::map<int32_t, std::shared_ptr<Session>> mSessions;
    int32_t mNextId = 1;
};

Runtime& Lib()
{
    // Created on the first call from any thread and destroyed at process exit, which stops a
    // worker that is still running.
    static Runtime runtime;
    return runtime;
}

}  // namespace

extern "C" {

// The group is copied, and entries left null are skipped when logging.
int RegisterLokariLogGroup(const LokariLogGroup* group)
{
    if (group == nullptr) {
        return -1;
    }
    Lib().log = *group;
    return 0;
}

int RegisterLokariChannelCallback(int module, const LokariChannel* channel)
{
    return module == LOKARI_MODULE_CHANNEL ? Lib().RegisterChannel(channel) : -1;
}

int SetLokariBroadcastAddr(const char* address, int length)
{
    return Lib().SetBroadcast(address, length);
}

int StartLokariService(int mode, int flags, void* reserved)
{
    (void)flags;
    (void)reserved;
    return mode == 1 ? Lib().StartService() : -1;
}

// Stop needs a record that is not null but does not read it; start checks its contents.
int NotifyLokari(int module, int code, void* reserved, int flags, const LokariDiscoveryRecord* record)
{
    (void)module;
    (void)reserved;
    (void)flags;
    if (code == LOKARI_NOTIFY_START_DISCOVERY) {
        return Lib().StartDiscovery(record);
    }
    if (code == LOKARI_NOTIFY_STOP_DISCOVERY && record != nullptr) {
        return Lib().StopDiscovery();
    }
    return -1;
}

int NotifyChannelStatusChange(int module, int status, const char* address, int size)
{
    if (module != LOKARI_MODULE_CHANNEL || status != LOKARI_CHANNEL_UP) {
        return -1;
    }
    return Lib().ChannelUp(address, size);
}

// Affects new connections only; open sessions carry on. While disabled, a phone's connection is
// accepted and closed at once.
int CoapNotifyEnableAcceptNewConnection(bool enable)
{
    Lib().accept = enable;
    return 0;
}

int SendDataOnLokariSession(int32_t sessionId, const unsigned char* data, int32_t length)
{
    return Lib().Send(sessionId, data, length);
}

}  // extern "C"
