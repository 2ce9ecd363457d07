#ifndef TAVLIO_ASSISTANT_PIVORAAPP_H
#define TAVLIO_ASSISTANT_PIVORAAPP_H

#include <atomic>
#include <thread>

#include "baseapp.h"
#include "singleton.h"

// The cast program: the cast launcher, started with the daemon's process id, which becomes the
// cast window program. Reached through Singleton<PivoraApp>::GetInstance().
class PivoraApp : public BaseApp {
    Q_OBJECT
public:
    PivoraApp();
    ~PivoraApp() override;

    // While the teardown after the last cast is still under way, the start waits for its try in
    // flight (a teardown that ran after the new build would take the new hotspot down) and calls
    // off further tries: the program starts once that try has been answered, has run out of
    // time, or has found the daemon gone.
    void Start() override;
    // Calls off a start that waits. A waited stop (the assistant's exit) returns only once the
    // teardown's try in flight has ended, so that the daemon's own end, which follows and takes
    // the hotspot down anyway, does not cut it off; it is not tried again.
    void Stop(bool wait) override;
    // Once a new daemon serves: it takes down first whatever an earlier one left, and a cast
    // start waits for that as for the teardown after a cast, through a teardown call of ours
    // queued behind it, rather than have its first calls time out behind it.
    void FollowStartTeardown() { LastEnded(); }

public slots:
    void EventRunning() override;

protected:
    // Has the daemon take down whatever the cast left, on a thread of its own so that the
    // window does not wait for the daemon.
    void LastEnded() override;

private:
    void TeardownEnded();
    void JoinTeardown();

    std::thread mTeardown;
    std::atomic<bool> mTearingDown{false};
    std::atomic<bool> mCallOff{false};
    bool mStartWaits = false;
};

#endif
