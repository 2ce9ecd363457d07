#ifndef NEVRA_READERGROUP_H
#define NEVRA_READERGROUP_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Nevra {

// The detached reader threads of one server's sessions. A reader can outlive its session's
// place in the server (a phone that hangs up is forgotten at once); the server's stop waits here
// for the last of them, so that none is still running when the process ends.
class ReaderGroup {
public:
    void Enter();
    // Called by the reader itself, after it has let go of its session.
    void Leave();
    // Marks the calling thread as a reader of this group, for as long as it runs.
    void MarkCurrentThread() const;
    // Waits until no reader is left but the caller (a reader may stop its own server). False
    // when the time ran out first.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    std::mutex mMutex;
    std::condition_variable mIdle;
    int mCount = 0;
};

}  // namespace Nevra

#endif  // NEVRA_READERGROUP_H
