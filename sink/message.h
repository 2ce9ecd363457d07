#ifndef MIRAVO_MESSAGE_H
#define MIRAVO_MESSAGE_H

#include <chrono>
#include <functional>

// One unit of work for a Handler: a code with two arguments, or a callback.
class Message {
public:
    using Clock = std::chrono::steady_clock;

    Message();
    explicit Message(int what);
    Message(int what, int param1);
    Message(int what, int param1, int param2);
    Message(int what, int param1, int param2, long delayMs);
    virtual ~Message() = default;
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;

    void SetWhen(long delayMs);
    void SetFunction(std::function<void()> callback);

    // Equal when both carry a callback and the same code.
    bool operator==(const Message& other) const;
    // Ordered by time only.
    bool operator<(const Message& other) const;

    int what;
    int param1;
    int param2;
    std::function<void()> callback;
    Clock::time_point when;
    // The sender's session, for handlers that must tell a late word of an ended session from
    // one of the current session.
    unsigned session = 0;
};

#endif
