/*
 * A count under a mutex; a Post made before any Wait is kept, not lost.
 */
#include "countingsemaphore.h"

namespace Nevra {

void CountingSemaphore::Post()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
    }
    mCond.notify_one();
}

void CountingSemaphore::Wait()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mCount > 0; });
    --mCount;
}

}  // namespace Nevra
