#ifndef MIRAVO_HANDLER_H
#define MIRAVO_HANDLER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "message.h"

// A message loop with its own worker thread: other threads queue messages and
// the worker runs them one at a time through HandleMessage.
class Handler {
public:
    Handler();
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    virtual void HandleMessage(Message& message);

    int SendMessage(Message& message);
    int SendMessageAtTime(Message& message, long delayMs);
    int SendEmptyMessage(int what, long delayMs);
    int SendEmptyMessage(int what);
    int PostAtTime(std::function<void()> callback, long delayMs);
    int Post(std::function<void()> callback);
    void RemoveMessages(int what);
    void RemoveCallbackAndMessages();
    void StopSafty(bool drain);
    bool IsQuiting();
    void DispatchMessage(Message& message);

protected:
    // Ends the worker and joins it; queued messages are dropped. A derived class
    // calls it before its own members go away, since the worker uses them.
    void StopThread();

private:
    void Loop();
    void InsertLocked(const Message& message, bool replaceEqual);

    std::vector<Message> mQueue;   // sorted latest first: the earliest is the last element
    std::mutex mLock;
    std::condition_variable mCond;
    bool mQuit = false;
    bool mDrain = false;
    std::thread mThread;
};

#endif
