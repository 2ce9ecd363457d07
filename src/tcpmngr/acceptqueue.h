#ifndef NEVRA_ACCEPTQUEUE_H
#define NEVRA_ACCEPTQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Nevra {

// Connections taken from the listening socket, handed from the threads that only accept to the
// one that admits. Taking them from the kernel at once keeps its queue from filling, where it
// would drop handshakes (the phone's among them) while the admission is busy or waits for the
// processor. Bounded: while it is full the accept threads wait and the kernel's queue holds the
// rest; no connection is closed for want of a place. Whatever is left when it is dropped is
// closed.
class AcceptQueue {
public:
    // Connections waiting at most, give or take one per accept thread. The admission takes them
    // all at each look, and the accept threads close those whose peer hung up: a few places keep
    // the kernel's queue empty, and every place is a descriptor out of the program's budget.
    static constexpr size_t CAPACITY = 8;

    struct Connection {
        int fd;
        std::string peer;
    };

    // accepters: the threads that hand connections on; once each has ended, the queue is closed.
    explicit AcceptQueue(int accepters);
    ~AcceptQueue();
    AcceptQueue(const AcceptQueue&) = delete;
    AcceptQueue& operator=(const AcceptQueue&) = delete;

    // Readable while connections wait or once the queue is closed: what the admission waits on.
    int WakeFd() const { return mWake; }
    // An accept thread's wait until a connection it accepts next has a place: false once the
    // queue ends.
    bool WaitForPlace();
    void Push(int fd, const std::string& peer);
    // Every waiting connection, those from phone (the phone's address, or empty) first, the rest
    // in the order they came.
    std::vector<Connection> TakeAll(const std::string& phone);
    // An accept thread has ended; after the last one no more connections come.
    void AccepterEnded();
    bool Closed() const;
    // The server stops: waits for a place end, and what is pushed from now on is closed.
    void End();
    // Closes every waiting connection.
    void CloseAll();

private:
    void Signal();
    mutable std::mutex mMutex;
    std::vector<Connection> mWaiting;  // guarded by mMutex
    int mAccepters;                    // guarded by mMutex
    bool mClosed = false;              // guarded by mMutex
    bool mEnding = false;              // guarded by mMutex
    std::condition_variable mPlace;    // a place came free, or the queue ends
    int mWake = -1;
};

}  // namespace Nevra

#endif  // NEVRA_ACCEPTQUEUE_H
