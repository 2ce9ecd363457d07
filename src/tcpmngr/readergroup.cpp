/*
 * Counts running readers under a mutex and lets a stopping thread wait for them, within a time
 * limit.
 */
#include "readergroup.h"

namespace Nevra {

namespace {
thread_local const ReaderGroup* t_readerOf = nullptr;
}  // namespace

void ReaderGroup::Enter()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
}

void ReaderGroup::Leave()
{
    std::lock_guard<std::mutex> lock(mMutex);
    --mCount;
    mIdle.notify_all();
}

void ReaderGroup::MarkCurrentThread() const
{
    t_readerOf = this;
}

bool ReaderGroup::WaitIdle(std::chrono::milliseconds timeout)
{
    // A reader stopping its own server is still counted itself, so it waits for 1, not 0.
    const int own = t_readerOf == this ? 1 : 0;
    std::unique_lock<std::mutex> lock(mMutex);
    return mIdle.wait_for(lock, timeout, [this, own] { return mCount <= own; });
}

}  // namespace Nevra
