#include "PivoraWinModel.h"

#include <cstring>
#include <string>

#include <QPainter>

#include <libyuv/convert_argb.h>

#include "PivoraWinDelegate.h"

PivoraWinModel::PivoraWinModel(QObject* view)
{
    PivoraWinDelegate::ConnectSignals(this, view);
    connect(&mExitTimer, &QTimer::timeout, this, &PivoraWinModel::SlotExitChecker);
    mExitTimer.start(EXIT_CHECK_MS);
}

PivoraWinModel::~PivoraWinModel()
{
    mExitTimer.stop();
}

// libyuv's ARGB is Qt's RGB32 byte for byte only on a little-endian machine.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "frames are written in libyuv's ARGB layout");

void PivoraWinModel::ShowFrame(const unsigned char* rgb24, int width, int height)
{
    if (rgb24 == nullptr || width <= 0 || height <= 0) {
        return;
    }
    QImage out = TakeBuffer(width, height);
    // The decoder's buffer is valid only during its callback: this conversion is the one copy on
    // the way to the screen.
    if (out.isNull() || !ConvertFrame(rgb24, width, height, out)) {
        return;
    }
    Publish(out);
}

uint8_t* PivoraWinModel::BeginPicture(int& width, int& height, int& stride)
{
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    QImage out = TakeBuffer(width, height);
    if (out.isNull()) {
        return nullptr;
    }
    width = out.width();
    height = out.height();
    stride = static_cast<int>(out.bytesPerLine());
    mWriting.swap(out);
    return mWriting.bits();
}

void PivoraWinModel::EndPicture(bool written)
{
    QImage out;
    out.swap(mWriting);
    if (written) {
        Publish(out);
    }
}

QImage PivoraWinModel::TakeBuffer(int width, int height)
{
    QSize size;
    QImage out;
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        // A frame that has turned before the window has is kept as it is rather than distorted.
        const bool sameTurn = (mPictureSize.width() > mPictureSize.height()) == (width > height);
        size = !mPictureSize.isEmpty() && sameTurn ? mPictureSize : QSize(width, height);
        out.swap(mSpare);
    }
    // A buffer still shared with a painter, or of another size, is left alone.
    if (out.size() != size || out.format() != FRAME_FORMAT || !out.isDetached()) {
        out = QImage(size, FRAME_FORMAT);
    }
    return out;
}

void PivoraWinModel::Publish(QImage& out)
{
    const QSize size = out.size();
    bool wake = false;
    std::deque<QImage> unused;  // freed once the lock is released
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        mWaiting.emplace_back();
        mWaiting.back().swap(out);
        const auto now = mFrameClock->Now();
        mPace.FrameCame(now);
        TrimWaiting(now, unused);
        // One notice in flight at a time: the window takes what waits behind it by itself.
        wake = !mNoticeOut;
        mNoticeOut = true;
    }
    if (wake) {
        emit SigShowFrame(QByteArray(), size.width(), size.height());
    }
}

void PivoraWinModel::TrimWaiting(Nevra::FrameClock::Clock::time_point now, std::deque<QImage>& unused)
{
    // Fed to the rule as the decoder's queue feeds it: a window that does not work what waits off
    // soon enough gets the newest frames, so that the picture stays current; no more wait than
    // memory allows. The buffer of one that gives way serves the next.
    while (!mWaiting.empty() &&
           mPace.OldestGivesWay(now, mWaiting.size(), MOST_WAITING_FRAMES)) {
        unused.emplace_back();
        Recycle(mWaiting.front(), unused.back());
        mWaiting.pop_front();
    }
}

void PivoraWinModel::Recycle(QImage& old, QImage& unused)
{
    unused.swap(mSpare);
    mSpare.swap(old);
}

bool PivoraWinModel::ConvertFrame(const unsigned char* rgb24, int width, int height, QImage& out)
{
    // The decoder's RGB24 is libyuv's RAW (red first in memory).
    if (out.size() == QSize(width, height)) {
        return libyuv::RAWToARGB(rgb24, width * 3, out.bits(), static_cast<int>(out.bytesPerLine()), width,
                                 height) == 0;
    }
    // The window draws the picture at another size than the decoder's (a screen too small for it,
    // or the frame before a resize reached the decoder): scale here, smoothly, so that the
    // user-interface thread never scales. Qt's bilinear filter keeps flat colours exact.
    std::lock_guard<std::mutex> lock(mScaleMutex);
    if (mScaleSource.size() != QSize(width, height)) {
        mScaleSource = QImage(width, height, FRAME_FORMAT);
        if (mScaleSource.isNull()) {
            return false;
        }
    }
    if (libyuv::RAWToARGB(rgb24, width * 3, mScaleSource.bits(), static_cast<int>(mScaleSource.bytesPerLine()),
                          width, height) != 0) {
        return false;
    }
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(out.rect(), mScaleSource);
    return true;
}

bool PivoraWinModel::TakeFrame(QImage& frame, bool& more)
{
    QImage unused;  // freed once the lock is released
    std::deque<QImage> stale;  // likewise
    std::lock_guard<std::mutex> lock(mFrameMutex);
    more = false;
    if (mWaiting.empty()) {
        mNoticeOut = false;
        return false;
    }
    const auto now = mFrameClock->Now();
    TrimWaiting(now, stale);
    QImage shown;
    shown.swap(frame);
    frame.swap(mWaiting.front());
    mWaiting.pop_front();
    Recycle(shown, unused);
    more = !mWaiting.empty();
    // A frame taken while others wait: the time until the next is taken is what the window (with
    // its other events) took for this one.
    mPace.FrameTaken(now, more);
    // Taken to the last: the next frame sends a new notice.
    mNoticeOut = more;
    return true;
}

bool PivoraWinModel::TakeFrame(QImage& frame)
{
    bool more = false;
    return TakeFrame(frame, more);
}

void PivoraWinModel::SetFrameClock(const Nevra::FrameClock* clock)
{
    std::lock_guard<std::mutex> lock(mFrameMutex);
    mFrameClock = clock != nullptr ? clock : &Nevra::FrameClock::Steady();
}

void PivoraWinModel::SetPictureSize(const QSize& size)
{
    std::lock_guard<std::mutex> lock(mFrameMutex);
    mPictureSize = size;
}

void PivoraWinModel::FirstFrame(int width, int height, int rotation)
{
    if (width == 0 || height == 0) {
        return;
    }
    if (rotation == 0) {
        mRawShortLen = width;
        mRawLongLen = height;
        mAspectRatio = static_cast<double>(width) / height;
    } else {
        mRawShortLen = height;
        mRawLongLen = width;
        mAspectRatio = static_cast<double>(height) / width;
    }
    emit SigStartShow();
    SetRotation(rotation);
}

void PivoraWinModel::SetRotation(int rotation)
{
    emit SigSetRotation(rotation, mAspectRatio, mRawShortLen, mRawLongLen);
}

bool PivoraWinModel::BuildQrPayload(const Nevra::WirelessDevInfo& info, QString& payload)
{
    const std::string passphrase(info.mPassphrase, strnlen(info.mPassphrase, sizeof(info.mPassphrase)));
    const std::string* fields[] = {&info.mSsid, &passphrase, &info.mDeviceName, &info.mIp,
                                   &info.mBtMac, &info.mBtName, &info.mPinCode};
    for (const std::string* field : fields) {
        if (field->find_first_of(";:") != std::string::npos) {
            return false;
        }
    }
    std::string text = "WIFI:T:WPA;S:" + info.mSsid + ";P:" + passphrase +
                       ";DeviceName:" + info.mDeviceName +
                       ";Port:" + std::to_string(static_cast<unsigned>(info.mPort)) +
                       ";IP:" + info.mIp + ";BtMac:" + info.mBtMac + ";BtName:" + info.mBtName +
                       ";ControlPort:" + std::to_string(static_cast<unsigned>(info.mControlPort)) +
                       ";PinCode:" + info.mPinCode + ";";
    payload = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    return true;
}

void PivoraWinModel::WifiConnect(Nevra::WifiApStatus status, const Nevra::WirelessDevInfo& info)
{
    QString payload;
    // A refused record shows the scan window's "could not be made" picture, never a forged code.
    BuildQrPayload(info, payload);
    if (status == Nevra::AP_CREATED) {
        emit SigCreateApSuccess(payload);
    } else if (status == Nevra::AP_RECREATED) {
        emit SigRecreateAp(payload);
    }
}

void PivoraWinModel::RecreateAp()
{
    emit SigRecreateAp(QString());
}

void PivoraWinModel::ShowScanView()
{
    emit SigShowScanView();
}

void PivoraWinModel::RequestExit()
{
    mExitFlag.store(true, std::memory_order_relaxed);
}

void PivoraWinModel::SlotExitChecker()
{
    if (mExitFlag.load(std::memory_order_relaxed)) {
        mExitTimer.stop();
        emit SigProcessExit();
    }
}
