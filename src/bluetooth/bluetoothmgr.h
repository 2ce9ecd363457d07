#ifndef NEVRA_BLUETOOTHMGR_H
#define NEVRA_BLUETOOTHMGR_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btkeyboard/ibluetoothaddress.h"
#include "discovery/ibluetoothmanager.h"
#include "wifiap/wirelessdevinfo.h"

namespace Nevra {

// Prepares the PC's Bluetooth adapter for the phone (unblocked, up, discoverable), reads its
// address and name for the QR code, runs the pairing agent and keeps PulseAudio alive, and at
// stop drops the phone's link and ends the agent.
// One per process: SingletonNew<Nevra::BlueToothManager>::GetInstance().
class BlueToothManager : public IBluetoothManager, public IBluetoothAddress {
public:
    BlueToothManager() = default;
    ~BlueToothManager() override;
    BlueToothManager(const BlueToothManager&) = delete;
    BlueToothManager& operator=(const BlueToothManager&) = delete;

    virtual std::string ExecutePopen(const std::string& command) const;
    virtual int ExecutePopenByDbus(const std::string& command, std::string& reply) const;

    int Start(WirelessDevInfo& info) override;
    int ReStart(WirelessDevInfo& info) override;
    int Stop() override;
    void RegNotifyInfoCb(const std::function<void(int)>& callback);
    void OnInfo(int code) const;

    // The first connected peer, "" when none.
    std::string GetConnectBtMac() const override;
    // Records the peer that connected after the adapter was configured.
    int GetClientMac() override;

    int BlueToothEnable();
    bool IsBlueToothOpen() const;
    bool IsBlueToothPowerUp() const;
    int GetBtMac();
    int GetBtName();
    int SetConfig();
    int ScanConnectedList();
    int DisconnectBtDev();
    void ClearBtInfo();

    WirelessDevInfo mWirelessDevInfo;
    std::function<void(int)> mNotifyInfoCb;
    std::thread mAgentThread;
    std::thread mKeepAliveThread;
    std::atomic<bool> mStopKeepAlive{true};
    std::vector<std::string> mConnectedList{""};

protected:
    // Where the pairing agent and PulseAudio are found: fixed paths, never the search path.
    virtual std::string AgentProgram() const;
    virtual std::string PulseAudioProgram() const;
    // The pid file of the user's PulseAudio server, "" when the session names no runtime folder.
    virtual std::string PulseAudioPidFile() const;

private:
    void RegAgent();
    void ProtectPulseAudioProc();
    // The PulseAudio server that the pid file names, while it runs; -1 otherwise.
    pid_t RunningPulseAudio() const;
    void StopAgent();
    bool SendVerb(const std::string& arguments) const;
    // The connection listing of the adapter, narrowed by the given pipeline.
    std::string ConnectedPeers(const std::string& select) const;
    // Starts the program without a shell, its output discarded and without the ambient
    // capabilities of this process; its id, or -1.
    static pid_t Spawn(const std::vector<std::string>& argv);
    // Runs the program to its end; its exit status, or -1.
    static int RunToEnd(const std::vector<std::string>& argv);

    std::mutex mChildMutex;
    std::condition_variable mWake;
    pid_t mAgentPid = -1;
};

}  // namespace Nevra

#endif  // NEVRA_BLUETOOTHMGR_H
