#ifndef PIVORA_WINVIEW_H
#define PIVORA_WINVIEW_H

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "remotectrlevent.h"

class DragImage;
class FileSharePercent;
class MessageBox;
class PivoraScan;
class PivoraWinModel;
class QPaintEvent;
class QHBoxLayout;
class QLabel;
class Titlebar;
class ToolbarHorizontal;
class ToolbarVertical;

// The mirror window: the phone's screen as the decoder delivers it, sized from the picture's
// aspect ratio and orientation, with its bars; it turns the user's input into calls of the
// callbacks the controller hands it, and shows every message of a cast.
class PivoraWinView : public QDialog {
    Q_OBJECT
public:
    static constexpr int PICTURE_SHORT = 360;
    static constexpr int TOAST_MS = 3000;
    static constexpr int DOUBLE_TAP_MS = 500;

    explicit PivoraWinView(QWidget* parent = nullptr);
    ~PivoraWinView() override;

    void SetFullscreenCb(std::function<void(bool)> cb) { mFullscreenCb = std::move(cb); }
    void SetVirtualKeyCb(std::function<void(int)> cb) { mVirtualKeyCb = std::move(cb); }
    void SetTouchCb(std::function<void(int, int, RemoteCtrlTouchEventType)> cb) { mTouchCb = std::move(cb); }
    void SetKeyCb(std::function<void(unsigned, unsigned, unsigned, RemoteCtrlKeyEventType, unsigned)> cb)
    {
        mKeyCb = std::move(cb);
    }
    void SetBTKeyCb(std::function<void(unsigned, bool, unsigned)> cb) { mBtKeyCb = std::move(cb); }
    void SetWheelCb(std::function<void(int, int, RemoteCtrlWheelEventType, int)> cb) { mWheelCb = std::move(cb); }
    void SetUpdateApCb(std::function<void()> cb) { mUpdateApCb = std::move(cb); }
    void SetDragReleaseCb(std::function<void(bool)> cb) { mDragReleaseCb = std::move(cb); }
    void SetLaunchShareCb(std::function<void(const std::string&, const std::string&)> cb)
    {
        mLaunchShareCb = std::move(cb);
    }
    void SetCancelShareCb(std::function<void()> cb) { mCancelShareCb = std::move(cb); }
    void SetTrustCb(std::function<void()> cb) { mTrustCb = std::move(cb); }
    void SetServerStartCb(std::function<bool()> cb)
    {
        mServerStartCb = std::move(cb);
        mGuideShowing = true;
    }

    PivoraScan* GetScanWindow() const { return mScanWin; }
    void SetBTKeyboardState(bool on) { mBtKeyboardOn.store(on); }
    // Where the current frame is drawn, in picture-label coordinates; input maps through it.
    QRect PictureRect() const;
    QPoint MapToPhone(const QPoint& labelPos) const;
    QWidget* Picture() const;
    QString ToastText() const;
    FileSharePercent* SharePercent() const { return mSharePercent; }
    // Paints done so far.
    quint64 PaintedFrames() const { return mPaintedFrames; }
    // The frame on screen, in the window's format (null before the first).
    const QImage& CurrentFrame() const { return mFrame; }

signals:
    void EnterPin();
    // Emitted after a frame has been drawn on the screen (for timing it).
    void FramePainted();

public slots:
    void SlotCreateApSuccess(const QString& data);
    void SlotRecreateAp(const QString& data);
    void SlotStartShow();
    void SlotShowFrame(const QByteArray& imageData, int width, int height);
    void SlotSetRotation(int rotation, double ratio, int shortLen, int longLen);
    void SlotConnectError();
    void SlotWifiNotCompatible();
    void SlotWifiNotSupport();
    void SlotNoWifiDevice();
    void SlotDeviceCome(const QString& devName, int& ret);
    void SlotUpdatePinCode(const QString& code);
    void SlotScanClose();
    void SlotShowScanView();
    void SlotShowBTKTipMassage();
    void SlotVersionNotComp();
    void SlotHeartbeatTimeout();
    void SlotBlueToothStartErr();
    void SlotNoBlueToothErr();
    void SlotWifiClose();
    void SlotStartDragReq();
    void SlotFileRecvPercent(uint percent);
    void SlotCancelShare();
    void SlotProgressBarClose();
    void SlotAddTrust();
    void SlotFSMessageBox(const QString& strMsg);
    void SlotStorageNotEnough();
    void SlotClientStorageNotEnough();
    void SlotFileCheckFail();
    void SlotClientFileCheckFail();
    void SlotFileTransfering();
    void SlotFileOverSize();
    void SlotDirNotSupport();
    void SlotClientFilePath(const QString& clientFilePath);
    void SlotNullFileError();
    void SlotClientFileError();
    void SlotTimeOut();
    void SlotNotPerssion();
    void SlotFileTransErr();
    void SlotCmdSocketErr();
    void SlotClientNeedPermission();
    void SlotNoPackageDependency();
    void SlotNoResponseErrorBox();
    void SlotMaximize();
    void SlotMinimize();
    void SlotClose();
    void SlotProcessClose();
    void SlotExit();
    void SlotHome();
    void SlotBack();
    void SlotTask();
    void SlotUpdateAp();
    void SlotPinEntered();
    void SlotGuideExit();
    void SlotToastEnd();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum HeldError {
        NO_WIFI_DEVICE = 1, WIFI_NOT_SUPPORT = 2, WIFI_NOT_COMPATIBLE = 3, BT_START = 4, BT_TIP = 5,
        NO_BT = 6, WIFI_CLOSE = 7, NO_PACKAGE = 8, NO_RESPONSE = 9,
    };

    void UpdateLayout();
    void UpdateVertical();
    void UpdateHorizontal();
    void Apply(const QRect& rect);
    bool HoldBack(int code, bool bluetooth);
    void ShowBox(const QString& text, QWidget* parent, bool onScan);
    void FileBox(const char* text);
    // Closes every open box of the program.
    void CloseBoxes();
    void MouseToTouch(QEvent* event);
    void WheelToPhone(QEvent* event);
    void TrackDragOut(QEvent* event);
    void PaintPicture(const QPaintEvent* event);
    void TellPictureSize();
    // The picture's rectangle, or the frame's own where the picture has none yet.
    QRect DrawnRect() const;
    void ShowHoverBars(QEvent* event);
    bool InsideContent(const QPoint& global) const;
    bool IsDropPosValid(const QPoint& global) const;
    QRect AvailableArea() const;

    QWidget* mContainer;
    QHBoxLayout* mShadowLayout = nullptr;
    // The visible content ("widget_bg"): the window less its frame or shadow margin.
    QWidget* mPanel;
    // The bars and the picture, kept on the panel's rectangle.
    QWidget* mContent = nullptr;
    Titlebar* mTitlebar;
    QLabel* mScreenShower;
    ToolbarHorizontal* mHToolbar;
    ToolbarVertical* mVToolbar;
    QWidget* mToast;
    QLabel* mToastText;
    QTimer mToastTimer;
    PivoraScan* mScanWin;
    // Full-screen landscape shows no docked bars: these float at the screen edges on hover.
    Titlebar* mFloatTitlebar;
    ToolbarHorizontal* mFloatToolbar;

    std::function<void(bool)> mFullscreenCb;
    std::function<void(int)> mVirtualKeyCb;
    std::function<void(int, int, RemoteCtrlTouchEventType)> mTouchCb;
    std::function<void(unsigned, unsigned, unsigned, RemoteCtrlKeyEventType, unsigned)> mKeyCb;
    std::function<void(unsigned, bool, unsigned)> mBtKeyCb;
    std::function<void()> mUpdateApCb;
    std::function<bool()> mServerStartCb;
    std::function<void(int, int, RemoteCtrlWheelEventType, int)> mWheelCb;
    std::function<void()> mTrustCb;
    std::function<void(bool)> mDragReleaseCb;
    std::function<void(const std::string&, const std::string&)> mLaunchShareCb;
    std::function<void()> mCancelShareCb;

    int mRotation = 2;  // 2: no picture yet, so the first real value counts as a change
    bool mMaximized = false;
    double mRatio = 1.0;
    int mShortLen = 0;
    int mLongLen = 0;
    int mPicShort = PICTURE_SHORT;  // the picture's short side in window pixels
    bool mTitleDragging = false;
    QPoint mDragOffset;
    bool mLeftPressed = false;
    std::chrono::steady_clock::time_point mLastReleaseTime{};
    int mLastTouchType = 2;
    std::atomic<bool> mBtKeyboardOn{false};

    bool mGuideShowing = false;
    bool mScanShown = false;
    bool mWifiBoxShown = false;
    int mPendingWifiError = 0;
    int mPendingBtError = 0;
    bool mConnectErrorShowing = false;
    bool mExitRequested = false;
    bool mScanClosed = false;
    MessageBox* mErrorBox = nullptr;
    MessageBox* mExitBox = nullptr;
    // Phones the user allowed in this run, and whether they are to be trusted.
    QSet<QString> mAllowedPhones;
    QSet<QString> mTrustedPhones;
    // The phone whose question is open, if one is.
    bool mAsking = false;
    QString mAskingPhone;
    bool mTrusted = false;

    bool mDragPressed = false;
    bool mDragOutActive = false;
    DragImage* mDragImage;
    FileSharePercent* mSharePercent;
    bool mProgressPlaced = false;

    // Takes the model's oldest waiting frame and paints it.
    void ShowWaitingFrame();
    void PaintFrameNow();

    QImage mFrame;  // the frame on screen, as the model made it
    QRect mDrawnRect;  // where the last paint put it
    // The model whose frames are shown: it scales them to the drawn size before they come.
    QPointer<PivoraWinModel> mFrameSource;
    quint64 mPaintedFrames = 0;
};

#endif  // PIVORA_WINVIEW_H
