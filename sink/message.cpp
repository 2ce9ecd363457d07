/*
 * Builds work items for the Handler, each with a due time on the steady clock, so changes to the
 * wall clock can't move them.
 */
#include "message.h"

#include <utility>

Message::Message() : Message(0, 0, 0, 0) {}
Message::Message(int what) : Message(what, 0, 0, 0) {}
Message::Message(int what, int param1) : Message(what, param1, 0, 0) {}
Message::Message(int what, int param1, int param2) : Message(what, param1, param2, 0) {}

Message::Message(int what, int param1, int param2, long delayMs)
    : what(what), param1(param1), param2(param2), when(Clock::now() + std::chrono::milliseconds(delayMs))
{
}

void Message::SetWhen(long delayMs)
{
    when = Clock::now() + std::chrono::milliseconds(delayMs);
}

void Message::SetFunction(std::function<void()> fn)
{
    callback = std::move(fn);
}

bool Message::operator==(const Message& other) const
{
    // std::function can't be compared, so two different callbacks under one code count as equal.
    return what == other.what && callback && other.callback;
}

bool Message::operator<(const Message& other) const
{
    return when < other.when;
}
