/*
 * Passes accepted sockets between threads through a mutex-guarded list, with an eventfd to wake
 * the taker and a condition variable to hold back the accepters. Push takes ownership of a
 * descriptor, and TakeAll gives it to the caller.
 */
#include "acceptqueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace Nevra {

AcceptQueue::AcceptQueue(int accepters)
    : mAccepters(accepters), mClosed(accepters <= 0), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mClosed) {
        Signal();
    }
}

AcceptQueue::~AcceptQueue()
{
    CloseAll();
    if (mWake >= 0) {
        (void)close(mWake);
    }
}

void AcceptQueue::Signal()
{
    if (mWake >= 0) {
        uint64_t one = 1;
        (void)!write(mWake, &one, sizeof(one));
    }
}

bool AcceptQueue::WaitForPlace()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The place is not reserved: with 7 waiting, two threads can both pass and push, making 9.
    mPlace.wait(lock, [this]() { return mWaiting.size() < CAPACITY || mEnding; });
    return !mEnding;
}

void AcceptQueue::Push(int fd, const std::string& peer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mEnding && !mClosed) {
            mWaiting.push_back(Connection{fd, peer});
            // Later pushes need no signal, since TakeAll empties the list and the eventfd together
            // under this lock.
            if (mWaiting.size() == 1) {
                Signal();
            }
            return;
        }
    }
    (void)close(fd);
}

std::vector<AcceptQueue::Connection> AcceptQueue::TakeAll(const std::string& phone)
{
    std::vector<Connection> taken;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        taken.swap(mWaiting);
        // One read resets the counter to zero; a closed queue skips it to stay readable.
        if (!mClosed && mWake >= 0) {
            uint64_t count = 0;
            (void)!read(mWake, &count, sizeof(count));
        }
    }
    mPlace.notify_all();
    if (!phone.empty()) {
        std::stable_partition(taken.begin(), taken.end(), [&phone](const Connection& c) { return c.peer == phone; });
    }
    return taken;
}

void AcceptQueue::AccepterEnded()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClosed && --mAccepters <= 0) {
        mClosed = true;
        Signal();  // stays readable: the admission sees the end however often it looks
    }
}

bool AcceptQueue::Closed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

// Unlike CloseAll, which only frees places, this makes WaitForPlace return false.
void AcceptQueue::End()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnding = true;
    }
    mPlace.notify_all();
}

void AcceptQueue::CloseAll()
{
    std::vector<Connection> left;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        left.swap(mWaiting);
    }
    mPlace.notify_all();
    for (const Connection& c : left) {
        (void)close(c.fd);
    }
}

}  // namespace Nevra
