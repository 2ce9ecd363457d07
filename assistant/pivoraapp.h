#ifndef TAVLIO_ASSISTANT_PIVORAAPP_H
#define TAVLIO_ASSISTANT_PIVORAAPP_H

#include "baseapp.h"
#include "singleton.h"

// The cast program: the cast launcher, started with the daemon's process id, which becomes the
// cast window program. Reached through Singleton<PivoraApp>::GetInstance().
class PivoraApp : public BaseApp {
    Q_OBJECT
public:
    PivoraApp();

public slots:
    void EventRunning() override;
};

#endif
