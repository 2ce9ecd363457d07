#ifndef NEVRA_COUNTINGSEMAPHORE_H
#define NEVRA_COUNTINGSEMAPHORE_H

#include <condition_variable>
#include <mutex>

namespace Nevra {

// Hand-over between the scale thread and the lower-half thread: Post adds one and wakes a
// waiter, Wait takes one, blocking until a Post has made one available.
class CountingSemaphore {
public:
    CountingSemaphore() = default;
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    void Post();
    void Wait();

private:
    int mCount = 0;
    std::mutex mMutex;
    std::condition_variable mCond;
};

}  // namespace Nevra

#endif  // NEVRA_COUNTINGSEMAPHORE_H
