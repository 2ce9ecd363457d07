#ifndef NEVRA_BTKEYBOARDSOCKET_H
#define NEVRA_BTKEYBOARDSOCKET_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "btkeyboard/ibluetoothaddress.h"

namespace Nevra {

// The PC's side of a Bluetooth HID keyboard: listeners on the HID control and interrupt PSMs,
// the accept loop that follows one phone's connection, and the input reports it sends.
class BTKeyboardSocket {
public:
    static constexpr unsigned short PSM_CONTROL = 17;
    static constexpr unsigned short PSM_INTERRUPT = 19;
    static constexpr int REPORT_LEN = 12;
    static constexpr int KEY_SLOTS = 8;
    static constexpr int INTERRUPT_ACCEPT_MS = 5000;

    struct Descriptors {
        int serviceControl = 0;
        int serviceInterrupt = 0;
        int socketControl = 0;
        int socketInter = 0;
        int epollFd = 0;
        int wakeFd = 0;  // wakes the accept thread's waits on stop
    };

    BTKeyboardSocket();
    virtual ~BTKeyboardSocket();
    BTKeyboardSocket(const BTKeyboardSocket&) = delete;
    BTKeyboardSocket& operator=(const BTKeyboardSocket&) = delete;

    int Create();
    int AddEpollEvent(int epfd, int fd, int events);
    int DelEpollEvent(int epfd, int fd, int events);
    int AcceptConn(int listenFd, int& connFd, int waitMs);
    int ListenEpollEvent(epoll_event* events, int maxEvents);
    void Accept();
    int Send(unsigned char modifier, const unsigned char* keys);
    void CloseSocket();
    void Close();
    // Ends the waits of the accept thread; the descriptors stay open until Close.
    void Wake();
    void RegisterBtConnectStateCallback(const std::function<void(bool)>& cb);
    void RegBluetoothAddress(IBluetoothAddress* address);
    void SetInterruptAcceptMs(int ms) { mInterruptAcceptMs = ms; }
    bool IsCreated() const;

protected:
    // The kind of socket and address: L2CAP here; tests put another sequenced-packet family in.
    virtual int NewSocket();
    virtual int Bind(int fd, unsigned short psm);
    // Asks the kernel for an authenticated, encrypted link on the listener.
    virtual int SecureLink(int fd);
    virtual std::string PeerAddress(const sockaddr_storage& addr, socklen_t len);

private:
    int OpenListener(int& fd, unsigned short psm);
    void Notify(bool state);

    std::unique_ptr<Descriptors> mFds;
    mutable std::mutex mFdMutex;  // guards mFds: no report goes to a descriptor closed and reused
    bool mBTKeyboardConnect;
    bool mLastBTKeyboardConnect;
    std::mutex mCbMutex;
    std::function<void(bool)> mConnectStateCb;
    bool connectCount;
    std::string peerAddress;
    IBluetoothAddress* mAddress;
    int mInterruptAcceptMs;
    std::atomic<bool> mStopping{false};
};

}  // namespace Nevra

#endif  // NEVRA_BTKEYBOARDSOCKET_H
