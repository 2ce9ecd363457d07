/*
 * Runs queued messages and callbacks one at a time on a worker thread that starts in the
 * constructor. Senders insert under the lock into a queue sorted by time and wake the worker,
 * which takes the message with the smallest time value and dispatches it with the lock released.
 * Two flags under the same lock end the loop: quitting drops what is queued, draining runs it
 * first.
 */
#include "handler.h"

#include <algorithm>

#include "sinklog.h"

Handler::Handler()
{
    mThread = std::thread(&Handler::Loop, this);
}

Handler::~Handler()
{
    StopThread();
    MIRAVO_LOGD("~Handler thraed is done.");
}

void Handler::StopThread()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mQuit = true;
    }
    mCond.notify_all();
    // A thread cannot join itself, so a stop requested from within a handler only sets the flag.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
        MIRAVO_LOGD("End thread:%d", 0);
    }
    std::lock_guard<std::mutex> lock(mLock);
    mQueue.clear();
}

void Handler::HandleMessage(Message&) {}

void Handler::InsertLocked(const Message& message, bool replaceEqual)
{
    // Sending a message equal to a waiting one replaces it instead of queuing it twice.
    if (replaceEqual) {
        auto it = std::find(mQueue.begin(), mQueue.end(), message);
        if (it != mQueue.end()) {
            mQueue.erase(it);
        }
    }
    // Latest first; a new message goes before those with the same time, so that
    // messages of equal time run in the order they were sent.
    auto pos = std::find_if(mQueue.begin(), mQueue.end(),
                            [&message](const Message& m) { return !(message.when < m.when); });
    // With times 30, 20, 10 queued, a new 20 gives 30, new 20, 20, 10; the worker takes from the
    // back.
    mQueue.insert(pos, message);
}

int Handler::SendMessage(Message& message)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        InsertLocked(message, true);
    }
    mCond.notify_one();
    return 1;
}

int Handler::SendMessageAtTime(Message& message, long delayMs)
{
    if (delayMs < 0) {
        return 0;
    }
    message.SetWhen(delayMs);
    return SendMessage(message);
}

int Handler::SendEmptyMessage(int what, long delayMs)
{
    if (what < 0 || delayMs < 0) {
        return 0;
    }
    Message message(what, 0, 0, delayMs);
    return SendMessage(message);
}

int Handler::SendEmptyMessage(int what)
{
    return SendEmptyMessage(what, 0);
}

// Callbacks are queued without the equality check, because they all carry the same what of 0 and
// could otherwise replace each other.
int Handler::PostAtTime(std::function<void()> callback, long delayMs)
{
    if (!callback || delayMs < 0) {
        return 0;
    }
    Message message(0, 0, 0, delayMs);
    message.SetFunction(std::move(callback));
    {
        std::lock_guard<std::mutex> lock(mLock);
        InsertLocked(message, false);
    }
    mCond.notify_one();
    return 1;
}

int Handler::Post(std::function<void()> callback)
{
    return PostAtTime(std::move(callback), 0);
}

void Handler::RemoveMessages(int what)
{
    if (what < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = std::find_if(mQueue.begin(), mQueue.end(), [what](const Message& m) { return m.what == what; });
        if (it != mQueue.end()) {
            mQueue.erase(it);
        }
    }
    mCond.notify_one();
}

void Handler::RemoveCallbackAndMessages()
{
    std::lock_guard<std::mutex> lock(mLock);
    mQueue.clear();
}

void Handler::StopSafty(bool drain)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (drain) {
            mDrain = true;
        } else {
            mQuit = true;
        }
    }
    mCond.notify_all();
}

bool Handler::IsQuiting()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mQuit || mDrain;
}

void Handler::DispatchMessage(Message& message)
{
    // A callback takes precedence, and HandleMessage is then not called.
    if (message.callback) {
        message.callback();
    } else if (message.what >= 0) {
        HandleMessage(message);
    }
}

void Handler::Loop()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait(lock, [this] { return !mQueue.empty() || mQuit || mDrain; });
        if (mQuit) {
            mQueue.clear();
            return;
        }
        // An empty queue here means draining has finished.
        if (mQueue.empty()) {
            return;
        }
        Message message = mQueue.back();
        mQueue.pop_back();
        // Unlocking first lets a handler send messages itself without deadlocking.
        lock.unlock();
        DispatchMessage(message);
    }
}
