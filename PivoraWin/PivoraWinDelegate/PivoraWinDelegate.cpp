/*
 * Joins the model's signals to the view's slots from two constant tables, one for the window and
 * cast events and one for heartbeat and file sharing events. Each row also fixes how a call
 * crosses threads: chosen by Qt from the threads involved, queued, or queued with the sender
 * waiting. ConnectSignals makes both sets of links, ConnectFileShareSignals the second set alone.
 * Signals and slots are matched by their text, so the view can be any QObject with these slots.
 */
#include "PivoraWinDelegate.h"

#define LOG_TAG "PIVORA_UI"
#include "logger.h"

#include "PivoraWinModel.h"

namespace {

// The strings come from SIGNAL and SLOT, and Qt compares them while the program runs. A misspelt
// name or a wrong argument type therefore still compiles, and shows as a Qt warning and a missing
// link.
struct Link {
    const char* signal;
    const char* slot;
    Qt::ConnectionType type;
};

// Blocking links hold a core thread until the user has answered; they are never emitted on the
// user-interface thread.
const Link WINDOW_LINKS[] = {
    {SIGNAL(SigCreateApSuccess(const QString&)), SLOT(SlotCreateApSuccess(const QString&)), Qt::AutoConnection},
    {SIGNAL(SigRecreateAp(const QString&)), SLOT(SlotRecreateAp(const QString&)), Qt::AutoConnection},
    {SIGNAL(SigDeviceCome(const QString&, int&)), SLOT(SlotDeviceCome(const QString&, int&)), Qt::BlockingQueuedConnection},
    {SIGNAL(SigStartShow()), SLOT(SlotStartShow()), Qt::AutoConnection},
    {SIGNAL(SigShowFrame(const QByteArray&, int, int)), SLOT(SlotShowFrame(const QByteArray&, int, int)), Qt::QueuedConnection},
    {SIGNAL(SigSetRotation(int, double, int, int)), SLOT(SlotSetRotation(int, double, int, int)), Qt::AutoConnection},
    {SIGNAL(SigConnectError()), SLOT(SlotConnectError()), Qt::AutoConnection},
    {SIGNAL(SigDirectClose()), SLOT(SlotClose()), Qt::AutoConnection},
    {SIGNAL(SigWifiNotCompatible()), SLOT(SlotWifiNotCompatible()), Qt::QueuedConnection},
    {SIGNAL(SigWifiNotSupport()), SLOT(SlotWifiNotSupport()), Qt::QueuedConnection},
    {SIGNAL(SigNoWifiDevice()), SLOT(SlotNoWifiDevice()), Qt::QueuedConnection},
    {SIGNAL(SigUpdatePinCode(const QString&)), SLOT(SlotUpdatePinCode(const QString&)), Qt::QueuedConnection},
    {SIGNAL(SigShowBTKTipMassage()), SLOT(SlotShowBTKTipMassage()), Qt::QueuedConnection},
    {SIGNAL(SigNoResponseErrorBox()), SLOT(SlotNoResponseErrorBox()), Qt::AutoConnection},
    {SIGNAL(SigProcessExit()), SLOT(SlotProcessClose()), Qt::QueuedConnection},
    {SIGNAL(SigShowScanView()), SLOT(SlotShowScanView()), Qt::QueuedConnection},
    {SIGNAL(SigBlueToothStartErr()), SLOT(SlotBlueToothStartErr()), Qt::QueuedConnection},
    {SIGNAL(SigNoBlueToothErr()), SLOT(SlotNoBlueToothErr()), Qt::QueuedConnection},
    {SIGNAL(SigWifiClose()), SLOT(SlotWifiClose()), Qt::QueuedConnection},
    {SIGNAL(SigFSMessageBox(const QString&)), SLOT(SlotFSMessageBox(const QString&)), Qt::QueuedConnection},
    {SIGNAL(SigNoPackageDependency()), SLOT(SlotNoPackageDependency()), Qt::AutoConnection},
};

// The first two rows hold the sending thread until their slot has returned, so PivoraMain does not
// emit them while the server stops. The others are queued: a transfer reports and goes on without
// waiting for the windows. Changing a row to a blocking type means adding the same mClosing test
// to its sender.
const Link FILE_SHARE_LINKS[] = {
    {SIGNAL(SigVersionNotComp()), SLOT(SlotVersionNotComp()), Qt::BlockingQueuedConnection},
    {SIGNAL(SigHeartbeatTimeout()), SLOT(SlotHeartbeatTimeout()), Qt::BlockingQueuedConnection},
    {SIGNAL(SigStartDragReq()), SLOT(SlotStartDragReq()), Qt::QueuedConnection},
    {SIGNAL(SigFileRecvPercent(uint)), SLOT(SlotFileRecvPercent(uint)), Qt::QueuedConnection},
    {SIGNAL(SigProgressBarClose()), SLOT(SlotProgressBarClose()), Qt::QueuedConnection},
    {SIGNAL(SigStorageNotEnough()), SLOT(SlotStorageNotEnough()), Qt::QueuedConnection},
    {SIGNAL(SigClientStorageNotEnough()), SLOT(SlotClientStorageNotEnough()), Qt::QueuedConnection},
    {SIGNAL(SigFileCheckFail()), SLOT(SlotFileCheckFail()), Qt::QueuedConnection},
    {SIGNAL(SigClientFileCheckFail()), SLOT(SlotClientFileCheckFail()), Qt::QueuedConnection},
    {SIGNAL(SigFileTransfering()), SLOT(SlotFileTransfering()), Qt::QueuedConnection},
    {SIGNAL(SigFileOverSize()), SLOT(SlotFileOverSize()), Qt::QueuedConnection},
    {SIGNAL(SigDirNotSupport()), SLOT(SlotDirNotSupport()), Qt::QueuedConnection},
    {SIGNAL(SigClientFilePath(const QString&)), SLOT(SlotClientFilePath(const QString&)), Qt::QueuedConnection},
    {SIGNAL(SigNullFileError()), SLOT(SlotNullFileError()), Qt::QueuedConnection},
    {SIGNAL(SigClientFileError()), SLOT(SlotClientFileError()), Qt::QueuedConnection},
    {SIGNAL(SigTimeOut()), SLOT(SlotTimeOut()), Qt::QueuedConnection},
    {SIGNAL(SigNotPerssion()), SLOT(SlotNotPerssion()), Qt::QueuedConnection},
    {SIGNAL(SigFileTransErr()), SLOT(SlotFileTransErr()), Qt::QueuedConnection},
    {SIGNAL(SigCmdSocketErr()), SLOT(SlotCmdSocketErr()), Qt::QueuedConnection},
    {SIGNAL(SigClientNeedPermission()), SLOT(SlotClientNeedPermission()), Qt::QueuedConnection},
};

// The array is taken by reference so that its length N comes from its type, and adding a row needs
// no change here.
template <size_t N>
void ConnectAll(PivoraWinModel* model, QObject* view, const Link (&links)[N])
{
    for (const Link& link : links) {
        // The type is passed without Qt::UniqueConnection, so connecting the same pair of objects
        // twice makes each slot run twice per signal.
        QObject::connect(model, link.signal, view, link.slot, link.type);
    }
}

}  // namespace

namespace PivoraWinDelegate {

// Makes the file sharing links as well, so ConnectFileShareSignals must not be called again for
// the same model and view. If either pointer is null, this is logged and nothing is connected.
void ConnectSignals(PivoraWinModel* model, QObject* view)
{
    if (model == nullptr || view == nullptr) {
        LOG_ERROR("model(%p) or view(%p) nullptr!", static_cast<void*>(model), static_cast<void*>(view));
        return;
    }
    ConnectAll(model, view, WINDOW_LINKS);
    ConnectFileShareSignals(model, view);
}

void ConnectFileShareSignals(PivoraWinModel* model, QObject* view)
{
    // Tested again because this function can also be called on its own, without ConnectSignals.
    if (model == nullptr || view == nullptr) {
        return;
    }
    ConnectAll(model, view, FILE_SHARE_LINKS);
}

}  // namespace PivoraWinDelegate
