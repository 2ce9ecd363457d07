#ifndef PIVORA_WINMODEL_H
#define PIVORA_WINMODEL_H

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "videodecoder/displaypace.h"
#include "videodecoder/frameclock.h"
#include "videodecoder/ipicturetarget.h"
#include "wifiap/wirelessdevinfo.h"

// Between the controller, whose callbacks run on core-library threads, and the mirror window on
// the user-interface thread: every event that reaches the windows is one of these signals.
class PivoraWinModel : public QObject, public Nevra::IPictureTarget {
    Q_OBJECT
public:
    static constexpr int EXIT_CHECK_MS = 200;
    // Frames wait in the form the window's backing store holds, so painting one is a plain copy.
    static constexpr QImage::Format FRAME_FORMAT = QImage::Format_RGB32;

    explicit PivoraWinModel(QObject* view);
    ~PivoraWinModel() override;

    // On the decoder's thread: the frame is converted (and scaled to the picture's drawn size) into
    // the mailbox in one step, so the user-interface thread only copies it to the screen.
    // SigShowFrame then carries no bytes, only the waiting frame's size.
    void ShowFrame(const unsigned char* rgb24, int width, int height);
    // The decoder's way in (its scale thread): it writes the decoded picture straight into a
    // buffer of the mailbox, at the picture's drawn size and in FRAME_FORMAT; EndPicture then
    // makes it the waiting frame exactly as ShowFrame does.
    uint8_t* BeginPicture(int& width, int& height, int& stride) override;
    void EndPicture(bool written) override;
    void FirstFrame(int width, int height, int rotation);
    void SetRotation(int rotation);
    void WifiConnect(Nevra::WifiApStatus status, const Nevra::WirelessDevInfo& info);
    void RecreateAp();
    void ShowScanView();
    // Async-signal-safe: only stores a lock-free flag.
    void RequestExit();

    // Frames wait for the window in the order they came and are painted in turn, a burst of them
    // included, by a window that works them off soon enough; one that does not gets the newest
    // (Nevra::FrameBacklogRule, fed as the decoder's queue feeds it), so that the picture stays
    // current. At most this many
    // wait, for the memory they hold (full-screen frames are large).
    static constexpr size_t MOST_WAITING_FRAMES = 8;
    // Swaps the oldest frame not yet taken into `frame`; false (and `frame` kept) when none is
    // waiting. `more` tells whether others wait behind it: the window then takes the next one
    // itself, as no new notice comes for them. The image handed back is no longer shown, and its
    // buffer serves a later frame.
    bool TakeFrame(QImage& frame, bool& more);
    bool TakeFrame(QImage& frame);
    // Where the waiting frames take their time from, for which of them give way (null: the steady
    // clock, as shipped). It must outlive the model's use of it.
    void SetFrameClock(const Nevra::FrameClock* clock);
    // The size at which the window draws the picture (user-interface thread); an empty size
    // keeps the frames' own size.
    void SetPictureSize(const QSize& size);

    // The payload of the scan code; false (and nothing written) when a field holds a separator
    // of the format, which would let it forge or shift the fields after it.
    static bool BuildQrPayload(const Nevra::WirelessDevInfo& info, QString& payload);

    double AspectRatio() const { return mAspectRatio; }
    int RawShortLen() const { return mRawShortLen; }
    int RawLongLen() const { return mRawLongLen; }

signals:
    void SigCreateApSuccess(const QString& data);
    void SigRecreateAp(const QString& data);
    void SigDeviceCome(const QString& devName, int& ret);
    void SigStartShow();
    void SigShowFrame(const QByteArray& imageData, int width, int height);
    void SigSetRotation(int rotation, double aspectRatio, int rawShortLen, int rawLongLen);
    void SigConnectError();
    void SigDirectClose();
    void SigWifiNotCompatible();
    void SigWifiNotSupport();
    void SigNoWifiDevice();
    void SigUpdatePinCode(const QString& code);
    void SigShowBTKTipMassage();
    void SigVersionNotComp();
    void SigHeartbeatTimeout();
    void SigNoResponseErrorBox();
    void SigProcessExit();
    void SigShowScanView();
    void SigBlueToothStartErr();
    void SigNoBlueToothErr();
    void SigWifiClose();
    void SigStartDragReq();
    void SigFileRecvPercent(uint percent);
    void SigProgressBarClose();
    void SigFSMessageBox(const QString& strMsg);
    void SigStorageNotEnough();
    void SigClientStorageNotEnough();
    void SigFileCheckFail();
    void SigClientFileCheckFail();
    void SigFileTransfering();
    void SigFileOverSize();
    void SigDirNotSupport();
    void SigClientFilePath(const QString& clientFilePath);
    void SigNullFileError();
    void SigClientFileError();
    void SigTimeOut();
    void SigNotPerssion();
    void SigFileTransErr();
    void SigCmdSocketErr();
    void SigClientNeedPermission();
    void SigNoPackageDependency();

public slots:
    void SlotExitChecker();

private:
    double mAspectRatio = 1.0;
    int mRawShortLen = 0;
    int mRawLongLen = 0;
    std::atomic<bool> mExitFlag{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "the SIGTERM handler needs a lock-free flag");
    QTimer mExitTimer;

    bool ConvertFrame(const unsigned char* rgb24, int width, int height, QImage& out);
    // The size a frame of width x height is drawn at, and a buffer of that size to write it in.
    QImage TakeBuffer(int width, int height);
    // Makes out the waiting frame and tells the window, once per waiting frame.
    void Publish(QImage& out);

    // Gives the buffer of a frame no longer wanted to mSpare (under mFrameMutex); what it held
    // before goes to unused, to be freed outside the lock.
    void Recycle(QImage& old, QImage& unused);
    // The oldest waiting frames that give way go to unused (under mFrameMutex).
    void TrimWaiting(Nevra::FrameClock::Clock::time_point now, std::deque<QImage>& unused);

    std::mutex mFrameMutex;
    std::deque<QImage> mWaiting;
    // A notice is on its way to the window, or the window is taking the frames waiting.
    bool mNoticeOut = false;
    Nevra::DisplayPace mPace;  // guarded by mFrameMutex
    const Nevra::FrameClock* mFrameClock = &Nevra::FrameClock::Steady();  // guarded by mFrameMutex
    // A buffer no longer on screen, written by the next frame instead of a fresh allocation.
    QImage mSpare;
    // The buffer the decoder writes between BeginPicture and EndPicture.
    QImage mWriting;
    QSize mPictureSize;
    // Scaling works from a full-size converted copy; kept, as frames keep their size.
    std::mutex mScaleMutex;
    QImage mScaleSource;
};

#endif  // PIVORA_WINMODEL_H
