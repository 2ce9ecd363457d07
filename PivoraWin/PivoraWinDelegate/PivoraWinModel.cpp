#include "PivoraWinModel.h"

#include <cstring>
#include <string>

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

void PivoraWinModel::ShowFrame(const unsigned char* rgb24, int width, int height)
{
    if (rgb24 == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // The decoder's buffer is valid only during its callback: this is the one copy on the way.
    QByteArray bytes(reinterpret_cast<const char*>(rgb24), width * height * 3);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        mFrame = bytes;
        mFrameWidth = width;
        mFrameHeight = height;
        // One notification in flight at a time: a later frame just replaces the waiting one.
        wake = !mFrameWaiting;
        mFrameWaiting = true;
    }
    if (wake) {
        emit SigShowFrame(bytes, width, height);
    }
}

bool PivoraWinModel::TakeFrame(QByteArray& data, int& width, int& height)
{
    std::lock_guard<std::mutex> lock(mFrameMutex);
    if (!mFrameWaiting) {
        return false;
    }
    data = mFrame;
    width = mFrameWidth;
    height = mFrameHeight;
    mFrame = QByteArray();
    mFrameWaiting = false;
    return true;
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
