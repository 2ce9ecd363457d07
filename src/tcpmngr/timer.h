#ifndef NEVRA_TIMER_H
#define NEVRA_TIMER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "threadstart.h"

// Delay helper kept as a member of its owner. StartLoop is a watchdog that calls the owner's
// function each time a whole interval passes without a Feed; StartOnce calls it once after a
// delay unless cancelled. The threads are detached, but the destructor waits for them, so a
// thread never touches a destroyed timer or owner. A start returns false (and logs) when no
// thread could be made: nothing is then watched or delayed.
class Timer {
public:
    Timer() : mArmed(true), mExpired(true) {}
    ~Timer()
    {
        std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
        if (!InCallback()) {
            lock.lock();
        }
        DisarmLocked();
        if (lock.owns_lock()) {
            mDone.wait(lock, [this]() { return mThreads == 0; });
        }
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    template <typename F, typename... Args>
    bool StartLoop(int intervalMs, F&& f, Args&&... args)
    {
        std::function<void()> fn = std::bind(std::forward<F>(f), std::forward<Args>(args)...);
        uint64_t generation = Register();
        return Launch("timer loop", [this, intervalMs, fn, generation]() { LoopBody(intervalMs, fn, generation); });
    }

    template <typename F, typename... Args>
    bool StartOnce(int delayMs, F&& f, Args&&... args)
    {
        std::function<void()> fn = std::bind(std::forward<F>(f), std::forward<Args>(args)...);
        uint64_t generation = Register();
        return Launch("timer delay", [this, delayMs, fn, generation]() { OnceBody(delayMs, fn, generation); });
    }

    // Owner actions.
    void Arm()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed = true;
        mExpired = true;
    }
    void Feed()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mExpired = false;
        mCond.notify_all();
    }
    // Stops a watchdog or cancels a delay; a thread started before never calls its function
    // again, even when the owner starts a new one at once. Callable from the timer's own function.
    void Disarm()
    {
        std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
        if (!InCallback()) {
            lock.lock();
        }
        DisarmLocked();
    }
    // Whether the calling thread is running this timer's function (and so holds mMutex in a loop).
    bool InCallback() const { return tl_firing == this; }

    bool mArmed;
    bool mExpired;
    std::condition_variable mCond;
    std::mutex mMutex;

private:
    uint64_t Register()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mThreads;
        return mGeneration;
    }

    bool Launch(const char* what, std::function<void()> body)
    {
        std::thread thread;
        if (!Nevra::StartThread(thread, what, std::move(body))) {
            std::lock_guard<std::mutex> lock(mMutex);
            --mThreads;
            mDone.notify_all();
            return false;
        }
        thread.detach();
        return true;
    }

    void Unregister(std::unique_lock<std::mutex>& lock)
    {
        --mThreads;
        mDone.notify_all();
        lock.unlock();
    }

    bool Live(uint64_t generation) const { return mArmed && generation == mGeneration; }

    // Called with mMutex held (or from the timer's own function): started threads end unfired.
    void DisarmLocked()
    {
        mArmed = false;
        ++mGeneration;
        mCond.notify_all();
    }

    void LoopBody(int intervalMs, const std::function<void()>& fn, uint64_t generation)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (Live(generation)) {
            std::cv_status status = mCond.wait_for(lock, std::chrono::milliseconds(intervalMs));
            if (status == std::cv_status::timeout && Live(generation) && mExpired) {
                tl_firing = this;
                fn();
                tl_firing = nullptr;
            }
            mExpired = true;
        }
        Unregister(lock);
    }

    void OnceBody(int delayMs, const std::function<void()>& fn, uint64_t generation)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait_for(lock, std::chrono::milliseconds(delayMs), [this, generation]() { return !Live(generation); });
        if (Live(generation)) {
            lock.unlock();
            fn();
            lock.lock();
        }
        Unregister(lock);
    }

    std::condition_variable mDone;
    unsigned int mThreads = 0;
    uint64_t mGeneration = 0;
    static inline thread_local const Timer* tl_firing = nullptr;
};

#endif  // NEVRA_TIMER_H
