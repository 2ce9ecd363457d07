// Runs the cast window program from start to exit and carries events both ways between the core
// library and the windows. Init joins the assistant's local socket and registers the core
// callbacks, Start builds the view and the model and publishes them, Stop ends the server, and
// Fini withdraws and deletes the windows. Core events reach the windows through a WindowUse, which
// counts its user so that Fini can wait for it; input from the windows goes on to the core's
// singletons. Constant tables turn error and file codes into model signals. Start needs a
// successful Init before it.
#define LOG_TAG "PIVORA_UI"
#include "PivoraMain.h"

#include <chrono>
#include <functional>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QDesktopWidget>
#include <QScreen>

#include "PivoraScan.h"
#include "PivoraWinModel.h"
#include "PivoraWinView.h"
#include "QUtils.h"
#include "authent/authentservice.h"
#include "bluetooth/bluetoothmgr.h"
#include "btkeyboard/btkeyboardserver.h"
#include "castsink/castsinkservice.h"
#include "castsink/nevmiravoplayer.h"
#include "connclient.h"
#include "connectmngr/heartbeatservice.h"
#include "discovery/deviceinfo.h"
#include "discovery/discoveryservice.h"
#include "diroperator.h"
#include "errorcode.h"
#include "fileshare/filesharemanager.h"
#include "logger.h"
#include "server/nevraserver.h"
#include "utils.h"
#include "videodecoder/videodecoder.h"
#include "wifiap/wifiapmanager.h"

using namespace Nevra;
using namespace Nevra::ErrorCode;
using namespace std::placeholders;

namespace {

// Joined to the folder with no separator between them, so the path from GetTavlioDir has to end in
// a slash; main relies on the same for its log file.
const char* const IPC_NAME = "PivoraIpc";
// Long enough for a local socket to take a few bytes, short against the assistant's 3000 ms.
constexpr int STOP_FLUSH_MS = 500;
// Room the decoder leaves for the title and tool bars of a maximised portrait window.
constexpr int FULLSCREEN_BAR_ROOM = 64;
// Limits one round of event delivery in the wait loops of Stop and Fini. The waits themselves have
// no time limit.
constexpr int STOP_POLL_MS = 20;

using ModelSignal = void (PivoraWinModel::*)();

// Ties one core error code to its log text and to the model signal it raises. The signal takes no
// arguments, so an event that carries data cannot be a row here.
struct ErrorRow {
    int code;
    const char* errorLog;
    ModelSignal signal;  // null: the row's own action in DispatchError
};

// One group of rows with its own log line. The format must hold exactly one %s, because
// DispatchError passes it a single string, the text of the code.
struct ErrorTable {
    const char* infoFormat;
    const ErrorRow* rows;
    size_t count;
};

// CREATE_AP_FAILED has no signal because it is answered by work, not by a message: DispatchError
// calls the model's RecreateAp for it.
const ErrorRow WIFI_ROWS[] = {
    {WifiManagerStatus::CHECK_COMPATIBILITY_FAILED, "wifi not compatible", &PivoraWinModel::SigWifiNotCompatible},
    {WifiManagerStatus::GET_IW_INTERFACE_FAILED, "wifi not support", &PivoraWinModel::SigWifiNotSupport},
    {WifiManagerStatus::GET_IW_INTERFACE_NULL, "no wifi device", &PivoraWinModel::SigNoWifiDevice},
    {WifiManagerStatus::CREATE_AP_FAILED, "ap create failed", nullptr},
    {WifiManagerStatus::IS_WIFI_CLOSED, "ap device closed", &PivoraWinModel::SigWifiClose},
    {WifiManagerStatus::WIFI_NOT_RESPONSE, "wifi not response", &PivoraWinModel::SigNoResponseErrorBox},
    {WifiManagerStatus::WIFI_ENV_CHECK_FAILED, "env check failed", &PivoraWinModel::SigNoPackageDependency},
};

// BTMGR_NOT_RESPONSE raises the same signal as WIFI_NOT_RESPONSE, so the two differ for the user
// in nothing but the log.
const ErrorRow BLUETOOTH_ROWS[] = {
    {BTErrorCode::BTK_START_FAILED, "Bluetooth start failed", &PivoraWinModel::SigBlueToothStartErr},
    {BTErrorCode::BTMGR_NO_DEVICE, "No bluetooth device", &PivoraWinModel::SigNoBlueToothErr},
    {BTErrorCode::BTMGR_NOT_RESPONSE, "Bluetooth not response", &PivoraWinModel::SigNoResponseErrorBox},
};

// WIFI_DISCONNECTED has no signal of its own: it takes the last branch of DispatchError, which
// reports a lost connection to the windows and to file sharing.
const ErrorRow DISCOVERY_ROWS[] = {
    {WifiManagerStatus::WIFI_DISCONNECTED, "exist for wifi disconnected", nullptr},
    {TcpErrorCode::TCP_ANDROID_OFFLINE, "exist for Direct closed", &PivoraWinModel::SigProcessExit},
};

// Searched from top to bottom, and the first row with the code wins. A code with the same number
// in two tables would be handled by the upper one alone.
const ErrorTable ERROR_TABLES[] = {
    {"On Wifi error:%s", WIFI_ROWS, std::size(WIFI_ROWS)},
    {"On BlueTooth error:%s", BLUETOOTH_ROWS, std::size(BLUETOOTH_ROWS)},
    {"On discovery error:%s", DISCOVERY_ROWS, std::size(DISCOVERY_ROWS)},
};

struct FileRow {
    int code;
    ModelSignal signal;
};

// Every signal here is connected as a queued link, so reporting a file problem does not hold the
// core thread until the user has closed the box. A new row needs a matching link in
// PivoraWinDelegate, or its signal reaches no slot.
const FileRow FILE_ROWS[] = {
    {FileShareErrorCode::MEMORY_NOT_ENOUGH_TYPE, &PivoraWinModel::SigStorageNotEnough},
    {FileShareErrorCode::CLIENT_MEMORY_NOT_ENOUGH_TYPE, &PivoraWinModel::SigClientStorageNotEnough},
    {FileShareErrorCode::FILE_CHECK_FAIL_TYPE, &PivoraWinModel::SigFileCheckFail},
    {FileShareErrorCode::FILE_CHECK_FAIL_CLIENT_TYPE, &PivoraWinModel::SigClientFileCheckFail},
    {FileShareErrorCode::FILE_TRANSFERING_TYPE, &PivoraWinModel::SigFileTransfering},
    {FileShareErrorCode::FILE_TRANSFER_FAIL_TYPE, &PivoraWinModel::SigFileTransErr},
    {FileShareErrorCode::FILE_OVERSIZE_TYPE, &PivoraWinModel::SigFileOverSize},
    {FileShareErrorCode::DIRPATH_NOT_SUPPORT, &PivoraWinModel::SigDirNotSupport},
    {FileShareErrorCode::NULLFILE_NOT_SUPPORT, &PivoraWinModel::SigNullFileError},
    {FileShareErrorCode::CLIENT_FILE_ERROR, &PivoraWinModel::SigClientFileError},
    {FileShareErrorCode::TIME_OUT, &PivoraWinModel::SigTimeOut},
    {FileShareErrorCode::FILE_NOT_PERMISSION, &PivoraWinModel::SigNotPerssion},
    {FileShareErrorCode::FILE_CMD_SOCKET_ERR, &PivoraWinModel::SigCmdSocketErr},
    {FileShareErrorCode::CLIENT_NEED_PERMISSION, &PivoraWinModel::SigClientNeedPermission},
};

// Negative codes are not looked up: -1 gives "ACTION_FAILED", while 0 and above get their text
// from ErrorInfo.
std::string CodeText(int code)
{
    return code < 0 ? std::string("ACTION_FAILED") : ErrorInfo::Instance().GetErrorCodeInfo(code);
}

// Decodes bytes from the core by the system's locale, unlike the font name and download URL in
// Init, which are read as UTF-8. The result owns its characters, so the core's string need not
// outlive a queued signal.
QString Local8Bit(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<int>(text.size()));
}

}  // namespace

// One use of the windows from outside the user-interface thread's own calls: a core callback on
// any thread, or the SIGTERM handler. It counts itself in before it looks, so that Fini, which
// withdraws the windows before it counts, either finds it inside or is seen to have withdrawn
// them (both sides use sequentially consistent atomics). Lock-free: usable in the handler.
class PivoraMain::WindowUse {
public:
    explicit WindowUse(PivoraMain& main) : mMain(main)
    {
        // The count must rise before the loads. With the loads first, Fini could store null, read
        // a count of zero and delete the windows in between, and this object would hold pointers
        // to deleted windows.
        mMain.mWindowUsers.fetch_add(1);
        model = mMain.mSharedModel.load();
        view = mMain.mSharedView.load();
    }
    // Once the count drops, Fini may delete the windows at once, so neither pointer may be used or
    // kept beyond the life of this object.
    ~WindowUse() { mMain.mWindowUsers.fetch_sub(1); }
    WindowUse(const WindowUse&) = delete;
    WindowUse& operator=(const WindowUse&) = delete;

    // Test each pointer on its own before use. They are loaded one after the other, and Start
    // publishes the view before the model, so a use that begins in between can find a view and no
    // model.
    PivoraWinModel* model;
    PivoraWinView* view;

private:
    PivoraMain& mMain;
};

PivoraMain::PivoraMain() = default;

// After a complete Fini the two window pointers are null and deleting them does nothing; the
// client is deleted nowhere else. The model goes before the view because its links point into the
// view.
PivoraMain::~PivoraMain()
{
    delete mClient;
    delete mModel;
    delete mView;
}

// Fails only when there is no per-user folder. A second call changes nothing, but after a complete
// Fini it runs in full again, with the client that was kept.
bool PivoraMain::Init()
{
    if (mInited) {
        LOG_INFO("PivoraMain ReInit");
        return true;
    }
    const std::string folder = SingletonNew<DirOperator>::GetInstance().GetTavlioDir();
    if (folder.empty()) {
        LOG_ERROR("failed to get tavlio path");
        return false;
    }
    // Fini keeps the client (it goes with the controller): a later Init uses it again.
    if (mClient == nullptr) {
        mClient = new ConnClient(folder + IPC_NAME);
    }
    // Without the assistant the cast works the same: the results are not needed.
    mClient->ConnToServer();
    mClient->AppInit();

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect desk = QApplication::desktop()->geometry();
    // The first value is the height left for a portrait picture: with 1040 usable pixels on the
    // primary screen it is 1040 - 64 = 976. Without a primary screen the desktop's full height is
    // used instead.
    SingletonNew<VideoDecoder>::GetInstance().RegisterInitFullScreenParCallback(
        (screen != nullptr ? screen->availableGeometry().height() : desk.height()) - FULLSCREEN_BAR_ROOM,
        desk.width(), desk.height());
    // The core can call back from here on, before Start has made any window. Such an event finds
    // null pointers in its WindowUse and is dropped.
    RegisterCoreCallbacks();

    QUtils::SetFontName(QString::fromUtf8(SingletonNew<NevraServer>::GetInstance().GetFontName().c_str()));
    QUtils::SetDownloadUrl(QString::fromUtf8(SingletonNew<NevraServer>::GetInstance().GetDownloadUrl().c_str()));
    mInited = true;
    LOG_INFO("PivoraMain Init Ok");
    return true;
}

// Each callback is bound to the bare controller pointer, and Fini removes none of them, so the
// controller must outlive the core's use of them. After Fini they still run, but find the windows
// withdrawn.
void PivoraMain::RegisterCoreCallbacks()
{
    VideoDecoder& decoder = SingletonNew<VideoDecoder>::GetInstance();
    decoder.RegisterFirstFrameCallback(std::bind(&PivoraMain::FirstFrameCb, this, _1, _2, _3));
    decoder.RegisterWidthHeightCallback(std::bind(&PivoraMain::ScreenRotateCb, this, _1));
    DiscoveryService& discovery = SingletonNew<DiscoveryService>::GetInstance();
    discovery.RegOnUpdateWifiInfoCb(std::bind(&PivoraMain::WifiConnectCb, this, _1, _2));
    discovery.RegNotifyErrorCb(std::bind(&PivoraMain::OnPivoraError, this, _1));
    SingletonNew<WifiAPManager>::GetInstance().RegNotifyInfoCb(std::bind(&PivoraMain::OnPivoraError, this, _1));
    SingletonNew<BlueToothManager>::GetInstance().RegNotifyInfoCb(std::bind(&PivoraMain::OnPivoraError, this, _1));
    SingletonNew<NevMiravoPlayer>::GetInstance().RegOnUpdateConnedtStatusCb(
        std::bind(&PivoraMain::ConnectStatus, this, _1));
    AuthentService* authent = Singleton<AuthentService>::GetInstance();
    // This singleton is handed out as a pointer, so it is tested. Without the service neither the
    // pin code nor the trust result reaches the windows, and the rest still works.
    if (authent != nullptr) {
        authent->mPinCodeCb = std::bind(&PivoraMain::UpdatePinCode, this, _1);
    }
    discovery.RegOnDeviceAuthentCb(std::bind(&PivoraMain::DeviceAuthentCb, this, _1));
    SingletonNew<BTKeyboardServer>::GetInstance().RegisterChangeBTStateCb(
        std::bind(&PivoraMain::ChangeBTStateCb, this, _1));
    if (authent != nullptr) {
        authent->mTrustedCb = std::bind(&PivoraMain::HandleTrusted, this, _1);
    }
    HeartbeatService& heartbeat = SingletonNew<HeartbeatService>::GetInstance();
    heartbeat.RegNotifyVersionCb(std::bind(&PivoraMain::VersionNotCompCb, this));
    heartbeat.RegHeartBeatTimeoutCb(std::bind(&PivoraMain::HeartbeatTimeoutCb, this, _1));
    // SetPid has to be called before Init: otherwise the initial 0 is passed on here.
    Utils::SetDbusServerPid(mPid);

    FileShareManager& files = SingletonNew<FileShareManager>::GetInstance();
    files.RegisterStartDragCb(std::bind(&PivoraMain::StartDragCb, this));
    files.RegisterFilePercentCb(std::bind(&PivoraMain::FileRecvPercentCb, this, _1));
    files.RegProgressBarCloseCb(std::bind(&PivoraMain::ProgressBarCloseCb, this));
    files.RegisterMsgBoxTypeCb(std::bind(&PivoraMain::FileMsgBoxType, this, _1));
    files.RegisterMsgBoxStringCb(std::bind(&PivoraMain::FileMsgBoxString, this, _1));
    files.RegisterClientFilePathCb(std::bind(&PivoraMain::ClientFilePathCb, this, _1));
}

// Returns true once the windows exist, even if the server failed to start: that failure is shown
// to the user as an error and does not end the program.
bool PivoraMain::Start()
{
    if (!mInited) {
        LOG_ERROR("PivoraMain not Inited while starting");
        return false;
    }
    if (mStarted) {
        LOG_INFO("PivoraMain ReStart");
        return true;
    }
    mView = new PivoraWinView(nullptr);
    mModel = new PivoraWinModel(mView);
    // From these two stores on, core threads and the SIGTERM handler can reach the windows, so
    // both objects must be fully built first.
    mSharedView.store(mView);
    mSharedModel.store(mModel);
    // Pictures go from the decoded frame straight into the window's frame store, converted once
    // to its pixel format at the size it draws them.
    SingletonNew<VideoDecoder>::GetInstance().SetPictureTarget(mModel);
    // A stop request that came while there was no model yet.
    if (mExitPending.load()) {
        // RequestExit stores the flag and then loads the model, while Start stores the model and
        // then loads the flag. At least one side therefore sees the other's store and no request
        // is lost. Both may see it, and the model then gets the request twice.
        mModel->RequestExit();
    }
    // Belongs to the view. It is valid from here until Fini deletes the view, and main asks for it
    // only after Start has succeeded.
    mMainWindow = mView->GetScanWindow();

    mView->SetFullscreenCb(std::bind(&PivoraMain::FullscreenCb, this, _1));
    mView->SetVirtualKeyCb(std::bind(&PivoraMain::VirtualKeyEventCb, this, _1));
    mView->SetTouchCb(std::bind(&PivoraMain::TouchEventCb, this, _1, _2, _3));
    mView->SetKeyCb(std::bind(&PivoraMain::MiravoKeyEventCb, this, _1, _2, _3, _4, _5));
    mView->SetBTKeyCb(std::bind(&PivoraMain::BTKeyEventCb, this, _1, _2, _3));
    mView->SetWheelCb(std::bind(&PivoraMain::WheelEventCb, this, _1, _2, _3, _4));
    mView->SetUpdateApCb(std::bind(&PivoraMain::APUpdate, this));
    mView->SetDragReleaseCb(std::bind(&PivoraMain::FileShareReleaseCb, this, _1));
    mView->SetLaunchShareCb(std::bind(&PivoraMain::LaunchFileShareCb, this, _1, _2));
    mView->SetCancelShareCb(std::bind(&PivoraMain::CancelFileShareCb, this));
    mView->SetTrustCb(std::bind(&PivoraMain::TrustDevice, this));

    // On a first run the server waits: the view is given ServerStart to call later, and for now
    // only UdevInit runs on the hotspot manager. On other runs the server starts before the scan
    // view is shown.
    if (!SingletonNew<NevraServer>::GetInstance().IsFirstRuning()) {
        ServerStart();
    } else {
        mView->SetServerStartCb(std::bind(&PivoraMain::ServerStart, this));
        SingletonNew<WifiAPManager>::GetInstance().UdevInit();
    }
    mModel->ShowScanView();
    mStarted = true;
    LOG_INFO("PivoraMain Start Ok");
    return true;
}

// Can be reached from Start or from the view, and the flag keeps the server from being started
// twice. The result is true on every path; a failure travels through OnPivoraError instead.
bool PivoraMain::ServerStart()
{
    if (mServerStarted) {
        LOG_INFO("MuitiServerStart");
        return true;
    }
    // Set first, so that a failed start is still stopped at exit.
    mServerStarted = true;
    int code = SingletonNew<NevraServer>::GetInstance().Start();
    if (code != 0) {
        // The windows are already published when this runs, which is what lets an error during the
        // start reach the user instead of being dropped.
        OnPivoraError(code);
    }
    return true;
}

// False means that the server reported an error while stopping. Both started flags then stay set,
// so a later call tries the stop again. If the server never ran, only the flags are reset.
bool PivoraMain::Stop()
{
    if (!mStarted) {
        LOG_INFO("PivoraMain not Started");
        return true;
    }
    if (mServerStarted) {
        // A core thread may be waiting on a blocking signal to this thread, and stopping joins
        // that thread: stop on a helper while this thread keeps delivering events, so such a
        // wait ends (the closing windows answer at once) instead of blocking both for good.
        mClosing.store(true);
        // Only this flag is shared while the helper runs. The plain int beside it is written
        // before the flag is set and read after the join, so the two threads never touch it at the
        // same time.
        std::atomic<bool> done{false};
        int code = 0;
        std::thread stopper([&] {
            code = SingletonNew<NevraServer>::GetInstance().Stop();
            done.store(true);
        });
        // processEvents returns as soon as nothing is pending, so the short sleep keeps this loop
        // from using a whole processor core while the server stops.
        while (!done.load()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, STOP_POLL_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Needed even though the work is done: destroying a std::thread that was not joined ends
        // the process, and the helper refers to local variables of this function.
        stopper.join();
        if (code != 0) {
            return false;
        }
    }
    mServerStarted = false;
    mStarted = false;
    return true;
}

// Undoes Start and Init in a fixed order: stop the server, tell the assistant, withdraw the
// windows, wait for their last users, delete them. Without an Init it only logs.
void PivoraMain::Fini()
{
    if (mStarted && !Stop()) {
        LOG_ERROR("PivoraMain Fini Error");
        // The assistant still hears of the stop, but the windows stay published and alive, because
        // after a failed stop core threads may still be using them.
        if (mClient != nullptr) {
            mClient->AppStop();
            mClient->Flush(STOP_FLUSH_MS);
        }
        return;
    }
    if (!mInited) {
        LOG_INFO("PivoraMain not Inited");
        return;
    }
    // No null test is needed: mInited is set only after Init has made the client, and the client
    // is not deleted before the destructor.
    mClient->AppStop();
    // The event loop has ended: nothing else would write the buffered "stop".
    mClient->Flush(STOP_FLUSH_MS);
    // Must come before the count is read below. A use that starts after these stores gets null
    // pointers, so only uses that began earlier have to be waited for.
    mSharedModel.store(nullptr);
    mSharedView.store(nullptr);
    // The decoder holds its own pointer to the model, which the count of window users does not
    // cover, so it is taken back separately before the model is deleted.
    SingletonNew<VideoDecoder>::GetInstance().SetPictureTarget(nullptr);
    // A thread of the core library may still be inside the windows (a transfer's last progress or
    // report): they go once it has left. A blocking question among them is answered by the
    // events delivered meanwhile (the closed windows answer at once).
    while (mWindowUsers.load() != 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, STOP_POLL_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The model goes first: its links point into the view.
    delete mModel;
    // Cleared so that the destructor does not delete the model a second time; the same holds for
    // the view below.
    mModel = nullptr;
    delete mView;
    mView = nullptr;
    mMainWindow = nullptr;
    mInited = false;
    LOG_INFO("PivoraMain Fini Ok");
}

// Runs inside the SIGTERM handler, so everything it calls, the model's RequestExit included, must
// keep to async-signal-safe work: no locks, no allocation, no logging.
void PivoraMain::RequestExit()
{
    mExitPending.store(true);
    WindowUse use(*this);
    if (use.model != nullptr) {
        use.model->RequestExit();
    }
}

// The inner block ends the window use before the log and the socket are touched, so Fini does not
// wait for them. The client needs no such guard, since Fini keeps it.
void PivoraMain::FirstFrameCb(int width, int height, int rotation)
{
    {
        WindowUse use(*this);
        if (use.model != nullptr) {
            use.model->FirstFrame(width, height, rotation);
        }
    }
    LOG_INFO("send running status to tavlio server");
    if (mClient != nullptr) {
        mClient->AppRun();
    }
}

void PivoraMain::ScreenRotateCb(int rotation)
{
    WindowUse use(*this);
    if (use.model != nullptr) {
        use.model->SetRotation(rotation);
    }
}

void PivoraMain::WifiConnectCb(WifiApStatus status, const WirelessDevInfo& info)
{
    WindowUse use(*this);
    if (use.model != nullptr) {
        use.model->WifiConnect(status, info);
    }
}

// For BTMGR_NO_DEVICE the Wi-Fi rows do not match, the second Bluetooth row does: its text is
// logged, SigNoBlueToothErr is emitted, the code's own text is logged and true is returned. A null
// model or an unlisted code gives false.
bool PivoraMain::DispatchError(PivoraWinModel* model, int code)
{
    if (model == nullptr) {
        return false;
    }
    for (const ErrorTable& table : ERROR_TABLES) {
        for (size_t i = 0; i < table.count; ++i) {
            const ErrorRow& row = table.rows[i];
            if (row.code != code) {
                continue;
            }
            LOG_ERROR("%s", row.errorLog);
            if (row.signal != nullptr) {
                emit (model->*row.signal)();
            } else if (code == WifiManagerStatus::CREATE_AP_FAILED) {
                model->RecreateAp();
            } else {
                // Reached by every row without a signal except CREATE_AP_FAILED. A new row with a
                // null signal is thus treated as a lost connection unless it gets a branch of its
                // own above.
                emit model->SigConnectError();
                SingletonNew<FileShareManager>::GetInstance().NetConnError();
            }
            LOG_INFO(table.infoFormat, CodeText(code).c_str());
            return true;
        }
    }
    return false;
}

void PivoraMain::OnPivoraError(int code)
{
    // Stopping ends the cast and the hotspot itself: their errors raise no box that waits for
    // the user while the stop waits for them.
    WindowUse use(*this);
    // A null model makes DispatchError drop the code. The window use lasts until the dispatch has
    // returned, so the model cannot be deleted under it.
    DispatchError(mClosing.load() ? nullptr : use.model, code);
}

// Only status 0 counts, as a lost connection. File sharing is told after the window use has ended,
// and is not told at all when there is no model.
void PivoraMain::ConnectStatus(int status)
{
    if (status != 0 || mClosing.load()) {
        return;
    }
    {
        WindowUse use(*this);
        if (use.model == nullptr) {
            return;
        }
        LOG_ERROR("exist for ConnectStatus disconnected");
        emit use.model->SigConnectError();
    }
    SingletonNew<FileShareManager>::GetInstance().NetConnError();
}

void PivoraMain::UpdatePinCode(std::string pin)
{
    WindowUse use(*this);
    if (use.model != nullptr) {
        emit use.model->SigUpdatePinCode(Local8Bit(pin));
    }
}

// The slot writes its answer through the int reference. This works because SigDeviceCome is a
// blocking link: emit returns only after the slot has run. Without a model the answer stays 0, and
// it is stored in the device as well as returned.
int PivoraMain::AskTrust(PivoraWinModel* model, DeviceInfo& device)
{
    int answer = 0;
    if (model != nullptr) {
        emit model->SigDeviceCome(Local8Bit(device.remoteName), answer);
    }
    device.trustType = answer;
    return answer;
}

// Holds its window use for as long as the user takes to answer, and Fini waits for that. While
// stopping, the answer is 0 with no question asked.
int PivoraMain::DeviceAuthentCb(DeviceInfo& device)
{
    // While stopping no new question goes to windows that are closing.
    WindowUse use(*this);
    return AskTrust(mClosing.load() ? nullptr : use.model, device);
}

void PivoraMain::ChangeBTStateCb(bool connected)
{
    {
        WindowUse use(*this);
        if (use.view != nullptr) {
            use.view->SetBTKeyboardState(connected);
        }
    }
    LOG_INFO("Bluetooth connect state change");
}

// Only a refusal has an effect: it makes the view ask for the pin. A trusted device needs nothing
// from the windows here.
void PivoraMain::HandleTrusted(bool trusted)
{
    WindowUse use(*this);
    if (!trusted && use.view != nullptr) {
        emit use.view->EnterPin();
    }
}

// The link behind this signal blocks, so the calling core thread waits until the slot has
// returned. That is why nothing is emitted while the server stops.
void PivoraMain::VersionNotCompCb()
{
    WindowUse use(*this);
    if (use.model != nullptr && !mClosing.load()) {
        LOG_INFO("PC heartbeat version is lower than phone.");
        emit use.model->SigVersionNotComp();
    }
}

// Codes other than TCP_TIME_OUT are ignored. This link blocks its sender too, hence the same test
// of mClosing.
void PivoraMain::HeartbeatTimeoutCb(int code)
{
    WindowUse use(*this);
    if (use.model != nullptr && !mClosing.load() && code == TcpErrorCode::TCP_TIME_OUT) {
        LOG_INFO("Heartbeat time out.");
        emit use.model->SigHeartbeatTimeout();
    }
}

void PivoraMain::StartDragCb()
{
    {
        WindowUse use(*this);
        if (use.model != nullptr) {
            emit use.model->SigStartDragReq();
        }
    }
    LOG_INFO("start drag request");
}

// Progress is still passed on while stopping: the link is queued, so it cannot hold up the core
// thread that the stop is waiting for.
void PivoraMain::FileRecvPercentCb(unsigned percent)
{
    WindowUse use(*this);
    if (use.model != nullptr) {
        emit use.model->SigFileRecvPercent(percent);
    }
}

void PivoraMain::ProgressBarCloseCb()
{
    {
        WindowUse use(*this);
        if (use.model != nullptr) {
            emit use.model->SigProgressBarClose();
        }
    }
    LOG_INFO("file share, progress bar close");
}

// Works like DispatchError with a single table and no logging: FILE_OVERSIZE_TYPE emits
// SigFileOverSize and returns true, while an unlisted code or a null model returns false.
bool PivoraMain::DispatchFileCode(PivoraWinModel* model, int code)
{
    if (model == nullptr) {
        return false;
    }
    for (const FileRow& row : FILE_ROWS) {
        if (row.code == code) {
            emit (model->*row.signal)();
            return true;
        }
    }
    return false;
}

void PivoraMain::FileMsgBoxType(int code)
{
    WindowUse use(*this);
    DispatchFileCode(use.model, code);
}

void PivoraMain::FileMsgBoxString(const std::string& text)
{
    WindowUse use(*this);
    if (use.model != nullptr) {
        emit use.model->SigFSMessageBox(Local8Bit(text));
    }
}

void PivoraMain::ClientFilePathCb(const std::string& path)
{
    {
        WindowUse use(*this);
        if (use.model != nullptr) {
            emit use.model->SigClientFilePath(Local8Bit(path));
        }
    }
    LOG_INFO("file share, get client file save path");
}

void PivoraMain::FullscreenCb(bool fullScreen)
{
    SingletonNew<VideoDecoder>::GetInstance().FullScreenSignalScale(fullScreen);
}

// The cast checks no range, so the view has to pass a value of RemoteCtrlVirtualKeyEventType.
void PivoraMain::VirtualKeyEventCb(int key)
{
    SingletonNew<NevraSinkService>::GetInstance().SendVirtualKeyEvent(
        static_cast<RemoteCtrlVirtualKeyEventType>(key));
}

void PivoraMain::TouchEventCb(int x, int y, RemoteCtrlTouchEventType type)
{
    SingletonNew<NevraSinkService>::GetInstance().SendTouchEvent(x, y, type);
}

void PivoraMain::MiravoKeyEventCb(unsigned key, unsigned key2, unsigned metaState, RemoteCtrlKeyEventType type,
                                  unsigned nativeModifiers)
{
    SingletonNew<NevraSinkService>::GetInstance().SendKeyEvent(key, key2, metaState, type, nativeModifiers);
}

// Bluetooth keys go to the keyboard server, not to the cast's own control channel as in
// MiravoKeyEventCb. A non-zero result is logged and the key is not sent again.
void PivoraMain::BTKeyEventCb(unsigned key, bool pressed, unsigned nativeModifiers)
{
    int ret = SingletonNew<BTKeyboardServer>::GetInstance().Send(key, pressed, nativeModifiers);
    if (ret != 0) {
        LOG_INFO("Keyboard Send failed:%s", CodeText(ret).c_str());
    }
}

void PivoraMain::WheelEventCb(int x, int y, RemoteCtrlWheelEventType type, int direction)
{
    SingletonNew<NevraSinkService>::GetInstance().SendWheelEvent(x, y, type, direction);
}

// Asks the discovery service for the restart, not the hotspot manager.
void PivoraMain::APUpdate()
{
    SingletonNew<DiscoveryService>::GetInstance().ManualReStart();
}

void PivoraMain::FileShareReleaseCb(bool valid)
{
    SingletonNew<FileShareManager>::GetInstance().StartShareCmd(valid);
}

void PivoraMain::LaunchFileShareCb(const std::string& path, const std::string& mimeType)
{
    SingletonNew<FileShareManager>::GetInstance().LaunchFileShareReq(path, mimeType);
}

void PivoraMain::CancelFileShareCb()
{
    SingletonNew<FileShareManager>::GetInstance().CancelShare();
}

void PivoraMain::TrustDevice()
{
    SingletonNew<NevraServer>::GetInstance().AddTrustNum();
}
