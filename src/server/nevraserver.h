#ifndef NEVRA_NEVRASERVER_H
#define NEVRA_NEVRASERVER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "fileshare/isavefolder.h"
#include "server/pivorasetting.h"
#include "singleton.h"
#include "tcpmngr/iservice.h"

namespace Nevra {

class IHotspotManager;
class IBluetoothManager;

// The core library's entry service: starts and stops the whole library in order, owns the
// library's keys of the per-user INI file and answers the save folder for received files.
// One instance per process: SingletonNew<Nevra::NevraServer>::GetInstance().
class NevraServer : public IService, public ISaveFolder {
public:
    NevraServer();
    ~NevraServer() override;

    int Start() override;
    int Stop() override;
    bool IsFirstRuning();
    void AddTrustNum();
    std::string GetFontName();
    std::string GetDownloadUrl();
    std::string GetFileStorePath() override;
    std::string GetDefaultStorePath() override;
    std::shared_ptr<PivoraSetting> GetSetting() { return mSetting; }

    // Where the hotspot and Bluetooth managers join the library: the discovery service drives
    // them and the heartbeat's link watch asks the hotspot for stations.
    void RegLinkManagers(IHotspotManager* hotspot, IBluetoothManager* bluetooth);

    // A torn read of the INI file looks like a missing identity: it is read this many times more,
    // this far apart, before a new identity replaces it.
    static inline std::atomic<int> sIdentityRereads{5};
    static inline std::atomic<int> sIdentityRereadMs{40};

private:
    void LoadSetting();
    std::string LoadIdentity(const std::string& conf);
    void WireNeighbours();

    std::shared_ptr<PivoraSetting> mSetting;
    std::mutex mIniMutex;  // one INI access at a time from this facade's callers
};

}  // namespace Nevra

#endif  // NEVRA_NEVRASERVER_H
