#ifndef TAVLIO_ASSISTANT_PIVORAAPP_H
#define TAVLIO_ASSISTANT_PIVORAAPP_H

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

    // A new cast starts only once the teardown after a cut-short one has reached the daemon.
    void Start() override;
    // A waited stop (the assistant's exit) returns only once the teardown after a cast program
    // it had to kill has been answered, so that the daemon's own end does not cut it off.
    void Stop(bool wait) override;

public slots:
    void EventRunning() override;

protected:
    // Has the daemon take down the hotspot that the cast program could not; on a thread of its
    // own, so that the window does not wait for the daemon.
    void EndedCutShort() override;

private:
    void JoinTeardown();

    std::thread mTeardown;
};

#endif
