/*
 * Listens on two L2CAP channels, control and interrupt, and treats the pair as one keyboard
 * connection. Accept loops over ListenEpollEvent, which takes in both channels, drains what the
 * phone sends and notices when it leaves; Accept turns the results into state reports and drops
 * the pair when the connection is over. Send writes to the interrupt channel from other threads,
 * so the descriptors are guarded by mFdMutex, with 0 standing for none. To shut down, call Wake,
 * wait for the accepting thread to end, and then call Close.
 */
#include "btkeyboardsocket.h"

#include <algorithm>
#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "errorcode.h"

#define LOG_TAG "PIVORA_BTKEYBOARD"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::BTErrorCode;

namespace {
constexpr int LISTEN_BACKLOG = 1;
// Linux ignores the size but requires it to be positive.
constexpr int EPOLL_SIZE_HINT = 100;
constexpr int MAX_EVENTS = 100;
constexpr size_t DISCARD_LEN = 4096;

std::string CodeText(int code)
{
    return ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(code);
}

std::string Upper(std::string text)
{
    // The unsigned char parameter matters, since toupper is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Resetting the slot to 0 makes a second call do nothing and keeps a reused descriptor number from
// being closed by mistake.
void CloseFd(int& fd)
{
    if (fd > 0) {
        (void)shutdown(fd, SHUT_RDWR);
        (void)close(fd);
    }
    fd = 0;
}
}  // namespace

BTKeyboardSocket::BTKeyboardSocket()
    : mFds(std::make_unique<Descriptors>()),
      mBTKeyboardConnect(false),
      mLastBTKeyboardConnect(false),
      connectCount(false),
      mAddress(nullptr),
      mInterruptAcceptMs(INTERRUPT_ACCEPT_MS)
{
}

BTKeyboardSocket::~BTKeyboardSocket()
{
    Close();
}

void BTKeyboardSocket::RegisterBtConnectStateCallback(const std::function<void(bool)>& cb)
{
    std::lock_guard<std::mutex> lock(mCbMutex);
    mConnectStateCb = cb;
}

void BTKeyboardSocket::RegBluetoothAddress(IBluetoothAddress* address)
{
    std::lock_guard<std::mutex> lock(mFdMutex);
    mAddress = address;
}

bool BTKeyboardSocket::IsCreated() const
{
    std::lock_guard<std::mutex> lock(mFdMutex);
    return mFds->serviceControl > 0;
}

int BTKeyboardSocket::NewSocket()
{
    // SOCK_SEQPACKET keeps the bounds of each report, and SOCK_CLOEXEC keeps the descriptor out of
    // programs this process starts.
    return socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP);
}

int BTKeyboardSocket::Bind(int fd, unsigned short psm)
{
    struct sockaddr_l2 addr {};
    addr.l2_family = AF_BLUETOOTH;
    // Bluetooth expects the channel number in little-endian order, which htobs gives on any host.
    addr.l2_psm = htobs(psm);
    addr.l2_cid = 0;
    // all-zero device address: any local adapter
    int ret = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    if (ret != 0) {
        LOG_ERROR("bluetooth socket bind failed, %s", CodeText(BTK_BIND_FAILED).c_str());
    }
    return ret;
}

// Applied to the listener before listen, so the level is in force when the phone connects.
int BTKeyboardSocket::SecureLink(int fd)
{
    struct bt_security security {};
    security.level = BT_SECURITY_MEDIUM;  // authenticated and encrypted
    return setsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &security, sizeof(security));
}

std::string BTKeyboardSocket::PeerAddress(const sockaddr_storage& addr, socklen_t len)
{
    // The length is checked before the copy. The empty result for other families cannot match a
    // phone's address, so AcceptConn turns such a peer away.
    if (addr.ss_family != AF_BLUETOOTH || len < static_cast<socklen_t>(sizeof(struct sockaddr_l2))) {
        return "";
    }
    struct sockaddr_l2 l2 {};
    std::memcpy(&l2, &addr, sizeof(l2));
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char text[18] = {0};
    // The bytes are stored lowest first, so 66 55 44 33 22 11 in memory reads "11:22:33:44:55:66".
    const uint8_t* b = l2.l2_bdaddr.b;
    (void)snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
    return text;
}

// A failure after the socket was made leaves it in the slot; Create then releases it through
// Close.
int BTKeyboardSocket::OpenListener(int& fd, unsigned short psm)
{
    fd = NewSocket();
    if (fd < 1) {
        // Descriptor 0 is valid to the system but means none in this class, so it is given back
        // and treated as a failure.
        if (fd == 0) {
            (void)close(fd);
        }
        fd = 0;
        return BTK_CREATE_SOC_FAILED;
    }
    int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 || SecureLink(fd) != 0) {
        return BTK_SETOPT_FAILED;
    }
    if (Bind(fd, psm) != 0) {
        return BTK_BIND_FAILED;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        return BTK_LISTEN_FAILED;
    }
    return ACTION_SUCCESS;
}

int BTKeyboardSocket::Create()
{
    int ret = ACTION_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mFds->serviceControl > 0) {
            return ACTION_SUCCESS;  // the running listeners stay; nothing a thread uses is replaced
        }
        // Takes back an earlier Wake; without it Accept would return after its first event.
        mStopping = false;
        ret = OpenListener(mFds->serviceControl, PSM_CONTROL);
        if (ret == ACTION_SUCCESS) {
            // The interrupt listener is not added to epoll. AcceptConn polls it directly once the
            // control channel is in.
            ret = OpenListener(mFds->serviceInterrupt, PSM_INTERRUPT);
        }
        if (ret == ACTION_SUCCESS) {
            mFds->epollFd = epoll_create(EPOLL_SIZE_HINT);
            // The counter is written by Wake and not read back, so it stays readable and ends
            // every later wait as well, until Close.
            mFds->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (mFds->epollFd <= 0 || mFds->wakeFd <= 0 ||
                AddEpollEvent(mFds->epollFd, mFds->serviceControl, EPOLLIN) != ACTION_SUCCESS ||
                AddEpollEvent(mFds->epollFd, mFds->wakeFd, EPOLLIN) != ACTION_SUCCESS) {
                LOG_ERROR("serviceControl epoll add failed.");
                ret = BTK_EPOLLCTL_FAILED;
            }
        }
    }
    // Runs after the lock is released because Close takes the same mutex. It also undoes a
    // half-finished setup, such as one listener without the other.
    if (ret != ACTION_SUCCESS) {
        Close();
    }
    return ret;
}

int BTKeyboardSocket::AddEpollEvent(int epfd, int fd, int events)
{
    struct epoll_event ev {};
    ev.events = static_cast<uint32_t>(events);
    // ListenEpollEvent gets this value back and tells from it which descriptor is ready.
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? ACTION_SUCCESS : BTK_EPOLLCTL_FAILED;
}

int BTKeyboardSocket::DelEpollEvent(int epfd, int fd, int events)
{
    struct epoll_event ev {};
    ev.events = static_cast<uint32_t>(events);
    ev.data.fd = fd;
    return epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &ev) == 0 ? ACTION_SUCCESS : BTK_EPOLLCTL_FAILED;
}

// Accepts one channel into the slot (socketControl or socketInter). waitMs < 0 waits until a
// connection or a stop; the interrupt channel is waited for only so long.
int BTKeyboardSocket::AcceptConn(int listenFd, int& connFd, int waitMs)
{
    int wakeFd = 0;
    IBluetoothAddress* address = nullptr;
    {
        // Copied so that the poll below runs without the lock, which Send and Wake need in the
        // meantime.
        std::lock_guard<std::mutex> lock(mFdMutex);
        wakeFd = mFds->wakeFd;
        address = mAddress;
    }
    struct pollfd pfds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = 0;
    // An interrupted poll starts again with the full waitMs.
    do {
        ready = poll(pfds, 2, waitMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout, a stop or an error on the listener ends the attempt. The stop is tested before
    // the listener, so it wins over a connection that arrives at the same moment.
    if (ready <= 0 || (pfds[1].revents & POLLIN) != 0 || (pfds[0].revents & POLLIN) == 0) {
        LOG_ERROR("Bluetooth socket accept failed, %s", CodeText(BTK_ACCEPT_FAILED).c_str());
        return BTK_ACCEPT_FAILED;
    }
    struct sockaddr_storage peer {};
    socklen_t peerLen = sizeof(peer);
    int conn = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (conn < 0) {
        LOG_ERROR("Bluetooth socket accept failed, %s", CodeText(BTK_ACCEPT_FAILED).c_str());
        return BTK_ACCEPT_FAILED;
    }
    // Only the phone that the Bluetooth manager reports as connected may type on the PC's behalf.
    std::string phone = address != nullptr ? address->GetConnectBtMac() : std::string();
    std::string from = PeerAddress(peer, peerLen);
    // Case is evened out because the two addresses come from different sources. When the manager
    // reports no phone, the peer is refused even if its own address is readable.
    if (phone.empty() || Upper(from) != Upper(phone)) {
        LOG_ERROR("bluetooth peer %s is not the connected phone", from.c_str());
        (void)close(conn);
        return BTK_ACCEPT_FAILED;
    }
    std::lock_guard<std::mutex> lock(mFdMutex);
    // A channel left in the slot is taken out of epoll and closed first, or its descriptor would
    // leak when overwritten.
    if (connFd > 0) {
        (void)DelEpollEvent(mFds->epollFd, connFd, EPOLLIN);
        CloseFd(connFd);
    }
    connFd = conn;
    LOG_INFO("Accept Connection: %d", conn);
    // If this fails the new channel stays in its slot, where CloseSocket finds it.
    return AddEpollEvent(mFds->epollFd, conn, EPOLLIN);
}

// Waits for one batch of events and handles it. BTK_WAIT_CONNECT means wait again, ACTION_SUCCESS
// means the connection may stand, and other codes make Accept end it unless connectCount is still
// set.
int BTKeyboardSocket::ListenEpollEvent(epoll_event* events, int maxEvents)
{
    int epfd = 0;
    {
        std::lock_guard<std::mutex> lock(mFdMutex);
        epfd = mFds->epollFd;
    }
    int count = epoll_wait(epfd, events, maxEvents, -1);
    if (count == 0 || (count < 0 && errno == EINTR)) {
        LOG_INFO("epoll_wait timeout ...");
        return BTK_WAIT_CONNECT;
    }
    if (count < 0) {
        LOG_ERROR("epoll_wait error ...");
        return BTK_ACCEPT_FAILED;
    }
    LOG_INFO("epoll_count:%d ...", count);
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        int serviceControl = 0;
        int serviceInterrupt = 0;
        int wakeFd = 0;
        {
            std::lock_guard<std::mutex> lock(mFdMutex);
            serviceControl = mFds->serviceControl;
            serviceInterrupt = mFds->serviceInterrupt;
            wakeFd = mFds->wakeFd;
        }
        // The code alone does not say that this is a stop; Accept learns that from mStopping.
        if (fd == wakeFd) {
            return BTK_ACCEPT_FAILED;
        }
        // A hang-up or error without readable data ends the connection.
        if ((events[i].events & EPOLLIN) == 0) {
            LOG_ERROR("Bluetooth socket connect failed, %s, bluetooth event:%ld", CodeText(BTK_CONNECT_FAILED).c_str(),
                      static_cast<long>(events[i].events));
            connectCount = false;
            return BTK_CONNECT_FAILED;
        }
        if (fd == serviceControl && !connectCount) {
            LOG_INFO("Bluetooth service connect success, connectState:%d", connectCount ? 1 : 0);
            // The control listener is already readable, so the unlimited wait normally returns at
            // once. The second wait is limited, so a phone that opens just the control channel
            // cannot hold the thread.
            if (AcceptConn(serviceControl, mFds->socketControl, -1) == ACTION_SUCCESS &&
                AcceptConn(serviceInterrupt, mFds->socketInter, mInterruptAcceptMs) == ACTION_SUCCESS) {
                connectCount = true;
                continue;
            }
            LOG_ERROR("serviceControl epoll add failed.");
            return BTK_EPOLLCTL_FAILED;
        }
        if (fd == serviceControl) {
            // A further connection while the phone's channels are open: it is not kept, and
            // taking it off the queue keeps the listener from waking every wait.
            int extra = accept4(serviceControl, nullptr, nullptr, SOCK_CLOEXEC);
            if (extra >= 0) {
                (void)close(extra);
            }
            LOG_INFO("bluetooth: further connection closed");
            return ACTION_SUCCESS;
        }
        LOG_INFO("epoll_wait EPOLLIN socketControl...");
        char discard[DISCARD_LEN];
        // What the phone sends is read only to empty the socket, since epoll would otherwise
        // report it again at once. MSG_DONTWAIT keeps the thread from blocking if nothing is there
        // after all.
        ssize_t got = recv(fd, discard, sizeof(discard), MSG_DONTWAIT);
        LOG_INFO("socketControl recv recvRes %d, epoll case:%x", static_cast<int>(got),
                 static_cast<unsigned>(events[i].events));
        connectCount = false;
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            // The phone closed a channel: the connection is over (it would stay readable forever).
            return BTK_CONNECT_FAILED;
        }
        return ACTION_SUCCESS;
    }
    return ACTION_SUCCESS;
}

// Calls a copy outside the lock, so the callback can take its time or register a successor.
void BTKeyboardSocket::Notify(bool state)
{
    std::function<void(bool)> cb;
    {
        std::lock_guard<std::mutex> lock(mCbMutex);
        cb = mConnectStateCb;
    }
    if (cb) {
        cb(state);
    }
}

// Serves one connection, from waiting for it to closing its channels, and then returns with the
// listeners still open so that it can be called again.
void BTKeyboardSocket::Accept()
{
    // Starts as true and is taken back on failure. Nothing is reported before the first event, so
    // this assumption is not visible outside.
    mBTKeyboardConnect = true;
    epoll_event events[MAX_EVENTS];
    while (true) {
        int r = ListenEpollEvent(events, MAX_EVENTS);
        if (r == BTK_WAIT_CONNECT) {
            continue;
        }
        bool stopping = mStopping.load();
        IBluetoothAddress* address = nullptr;
        {
            std::lock_guard<std::mutex> lock(mFdMutex);
            address = mAddress;
        }
        if (stopping) {
            // No state is reported on this path.
            CloseSocket();
            return;
        }
        if (r == ACTION_SUCCESS) {
            std::string mac = address != nullptr ? address->GetConnectBtMac() : std::string();
            // The first success stores the phone's address. If a later one finds a different
            // address, or none, the connection counts as lost.
            if (peerAddress.empty()) {
                peerAddress = mac;
            } else if (mac != peerAddress) {
                connectCount = false;
                mBTKeyboardConnect = false;
            }
        } else if (!connectCount) {
            mBTKeyboardConnect = false;
        }
        LOG_INFO("mLastBTKeyboardConnect:%d mBTKeyboardConnect:%d, connectCount:%d", mLastBTKeyboardConnect ? 1 : 0,
                 mBTKeyboardConnect ? 1 : 0, connectCount ? 1 : 0);
        // Only changes are reported: a refused peer while the last state was false causes no
        // callback, whereas losing an established connection causes one call with false.
        if (mBTKeyboardConnect != mLastBTKeyboardConnect) {
            Notify(mBTKeyboardConnect);
            mLastBTKeyboardConnect = mBTKeyboardConnect;
        }
        if (!mBTKeyboardConnect) {
            CloseSocket();
            return;
        }
    }
}

void BTKeyboardSocket::Wake()
{
    // Set before the write, so the thread that the write wakes already sees it.
    mStopping = true;
    std::lock_guard<std::mutex> lock(mFdMutex);
    if (mFds->wakeFd > 0) {
        uint64_t one = 1;
        (void)write(mFds->wakeFd, &one, sizeof(one));
    }
}

int BTKeyboardSocket::Send(unsigned char modifier, const unsigned char* keys)
{
    // Two fixed bytes, the modifier bits and a zero are followed by the key slots from offset 4.
    // With null keys the slots stay zero, which means no key is down.
    unsigned char report[REPORT_LEN] = {0xA1, 0x01, modifier, 0x00};
    if (keys != nullptr) {
        std::memcpy(report + 4, keys, KEY_SLOTS);
    }
    // Held during the send so that CloseSocket cannot close the channel, and its number be reused,
    // in between.
    std::lock_guard<std::mutex> lock(mFdMutex);
    ssize_t sent = -1;
    if (mFds->socketInter > 0) {
        // Never blocks the window's thread on a phone that stopped reading.
        sent = send(mFds->socketInter, report, sizeof(report), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Covers a missing connection as well, where sent is still -1.
    if (sent != REPORT_LEN) {
        LOG_ERROR("bluetooth socket send failed, %s", CodeText(BTK_SEND_FAILED).c_str());
        return BTK_SEND_FAILED;
    }
    return ACTION_SUCCESS;
}

// Drops the phone's two channels and leaves the listeners. Each is taken out of epoll before it is
// closed, and a failed removal is logged without stopping the close.
void BTKeyboardSocket::CloseSocket()
{
    std::lock_guard<std::mutex> lock(mFdMutex);
    if (mFds->epollFd > 0) {
        if (mFds->socketControl > 0 && DelEpollEvent(mFds->epollFd, mFds->socketControl, EPOLLIN) != ACTION_SUCCESS) {
            LOG_ERROR("socketControl del failed. ");
        }
        if (mFds->socketInter > 0 && DelEpollEvent(mFds->epollFd, mFds->socketInter, EPOLLIN) != ACTION_SUCCESS) {
            LOG_ERROR("socketInter del failed. ");
        }
    }
    CloseFd(mFds->socketControl);
    CloseFd(mFds->socketInter);
}

void BTKeyboardSocket::Close()
{
    // Called before the lock below because it takes mFdMutex itself.
    CloseSocket();
    std::lock_guard<std::mutex> lock(mFdMutex);
    // The zeroed slots let Close run repeatedly, as when the destructor follows an explicit call,
    // and let it clean up after a partial Create.
    if (mFds->epollFd > 0) {
        if (mFds->serviceControl > 0 &&
            DelEpollEvent(mFds->epollFd, mFds->serviceControl, EPOLLIN) != ACTION_SUCCESS) {
            LOG_ERROR("serviceControl del failed. ");
        }
        (void)close(mFds->epollFd);
        mFds->epollFd = 0;
    }
    if (mFds->wakeFd > 0) {
        (void)close(mFds->wakeFd);
        mFds->wakeFd = 0;
    }
    CloseFd(mFds->serviceControl);
    CloseFd(mFds->serviceInterrupt);
}

}  // namespace Nevra
