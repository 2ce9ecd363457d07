#ifndef PIVORA_MAIN_H
#define PIVORA_MAIN_H

#include <atomic>
#include <string>

#include "remotectrlevent.h"
#include "wifiap/wirelessdevinfo.h"

class ConnClient;
class PivoraScan;
class PivoraWinModel;
class PivoraWinView;
namespace Nevra {
struct DeviceInfo;
}

// The cast window program's controller: owns its life cycle, joins the core library's callbacks
// to the windows and the windows' input to the core services. One per process.
class PivoraMain {
public:
    PivoraMain();
    ~PivoraMain();
    PivoraMain(const PivoraMain&) = delete;
    PivoraMain& operator=(const PivoraMain&) = delete;

    bool Init();
    bool Start();
    bool ServerStart();
    bool Stop();
    void Fini();
    PivoraScan* GetMainWindow() const { return mMainWindow; }
    // Async-signal-safe. A request that comes before the model exists is kept and handed over
    // as soon as the model is made.
    void RequestExit();
    void SetPid(int pid) { mPid = pid; }

    // Core callbacks.
    void FirstFrameCb(int width, int height, int rotation);
    void ScreenRotateCb(int rotation);
    void WifiConnectCb(Nevra::WifiApStatus status, const Nevra::WirelessDevInfo& info);
    void OnPivoraError(int code);
    void ConnectStatus(int status);
    void UpdatePinCode(std::string pin);
    int DeviceAuthentCb(Nevra::DeviceInfo& device);
    void ChangeBTStateCb(bool connected);
    void HandleTrusted(bool trusted);
    void VersionNotCompCb();
    void HeartbeatTimeoutCb(int code);
    void StartDragCb();
    void FileRecvPercentCb(unsigned percent);
    void ProgressBarCloseCb();
    void FileMsgBoxType(int code);
    void FileMsgBoxString(const std::string& text);
    void ClientFilePathCb(const std::string& path);

    // View callbacks.
    void FullscreenCb(bool fullScreen);
    void VirtualKeyEventCb(int key);
    void TouchEventCb(int x, int y, RemoteCtrlTouchEventType type);
    void MiravoKeyEventCb(unsigned key, unsigned key2, unsigned metaState, RemoteCtrlKeyEventType type,
                          unsigned nativeModifiers);
    void BTKeyEventCb(unsigned key, bool pressed, unsigned nativeModifiers);
    void WheelEventCb(int x, int y, RemoteCtrlWheelEventType type, int direction);
    void APUpdate();
    void FileShareReleaseCb(bool valid);
    void LaunchFileShareCb(const std::string& path, const std::string& mimeType);
    void CancelFileShareCb();
    void TrustDevice();

    // The model side of the dispatchers, usable with any model (null: the event is dropped).
    // DispatchError returns true when a table listed the code.
    static bool DispatchError(PivoraWinModel* model, int code);
    static bool DispatchFileCode(PivoraWinModel* model, int code);
    static int AskTrust(PivoraWinModel* model, Nevra::DeviceInfo& device);

private:
    class WindowUse;
    void RegisterCoreCallbacks();

    PivoraWinView* mView = nullptr;
    PivoraWinModel* mModel = nullptr;
    ConnClient* mClient = nullptr;
    PivoraScan* mMainWindow = nullptr;
    bool mInited = false;
    bool mStarted = false;
    bool mServerStarted = false;
    int mPid = 0;
    // The windows as the core threads and the SIGTERM handler see them: published by Start,
    // withdrawn by Fini, which deletes them only once no callback is inside them any more.
    std::atomic<PivoraWinModel*> mSharedModel{nullptr};
    std::atomic<PivoraWinView*> mSharedView{nullptr};
    std::atomic<int> mWindowUsers{0};
    static_assert(std::atomic<int>::is_always_lock_free, "the SIGTERM handler counts itself in");
    // A stop request that came before the model existed, kept for it.
    std::atomic<bool> mExitPending{false};
    // Set while the core library stops: no new blocking question goes to the windows.
    std::atomic<bool> mClosing{false};
};

#endif  // PIVORA_MAIN_H
