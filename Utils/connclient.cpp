// Sends the current status over a local socket, both at each change and from a repeating timer. A
// change is stored in an atomic and passed on by signal, which Qt queues when the caller is on
// another thread, so the socket work stays on this object's thread. Both paths end in
// SendAppStatus, which reconnects when needed. ConnToServer has to run first, as it makes the
// signal connections.
#define LOG_TAG "UTILS"
#include "connclient.h"

#include "appmessage.h"
#include "logger.h"

namespace {
constexpr int CONNECT_WAIT_MS = 1000;
constexpr int RESEND_INTERVAL_MS = 1000;
}

ConnClient::ConnClient(const std::string& name) : mName(QString::fromStdString(name)) {}

int ConnClient::ConnToServer()
{
    connect(&mSocket, &QLocalSocket::disconnected, this, &ConnClient::DisConnect);
    // Connected before the wait, so that after a failed first attempt a later status change still
    // reaches SendStatusOnce and tries again; the timer is not running in that case.
    connect(this, &ConnClient::SendStatusSig, this, &ConnClient::SendStatusOnce);
    mSocket.connectToServer(mName, QIODevice::ReadWrite);
    if (!mSocket.waitForConnected(CONNECT_WAIT_MS)) {
        LOG_ERROR("Connection client connect timeout.");
        return -1;
    }
    LOG_INFO("Connection client connected.");
    connect(&mTimer, &QTimer::timeout, this, &ConnClient::SendCurStatus);
    mTimer.start(RESEND_INTERVAL_MS);
    return 0;
}

void ConnClient::SetStatus(char status)
{
    mStatus.store(status);
    emit SendStatusSig(status);
}

void ConnClient::AppInit()
{
    SetStatus(APP_STATUS_INIT);
    LOG_INFO("App status init.");
}

void ConnClient::AppRun()
{
    SetStatus(APP_STATUS_RUN);
    LOG_INFO("App status running.");
}

void ConnClient::AppStop()
{
    SetStatus(APP_STATUS_STOP);
    LOG_INFO("App status stop.");
}

void ConnClient::Flush(int timeoutMs)
{
    if (mSocket.state() == QLocalSocket::ConnectedState && mSocket.bytesToWrite() > 0) {
        mSocket.waitForBytesWritten(timeoutMs);
    }
}

void ConnClient::DisConnect()
{
    mSocket.disconnectFromServer();
}

void ConnClient::SendStatusOnce(char status)
{
    if (status != APP_STATUS_INIT && status != APP_STATUS_RUN && status != APP_STATUS_STOP) {
        LOG_ERROR("Error message type.");
        return;
    }
    if (SendAppStatus(AppMessage(status).GetAppMsg()) != 0) {
        LOG_ERROR("Send message failed.");
    }
}

void ConnClient::SendCurStatus()
{
    if (SendAppStatus(AppMessage(mStatus.load()).GetAppMsg()) != 0) {
        LOG_ERROR("Send status message failed.");
    }
}

// Returns 0 once the socket has accepted the bytes, not when they have arrived, which is why Flush
// exists. May block this thread for up to CONNECT_WAIT_MS while a connection is being made.
int ConnClient::SendAppStatus(const QByteArray& bytes)
{
    if (mSocket.state() == QLocalSocket::UnconnectedState) {
        mSocket.connectToServer(mName, QIODevice::ReadWrite);
        LOG_INFO("Client start connect.");
    }
    if (mSocket.state() == QLocalSocket::ConnectingState) {
        if (!mSocket.waitForConnected(CONNECT_WAIT_MS)) {
            LOG_ERROR("Connection client connect timeout.");
            return -1;
        }
        LOG_INFO("Connection client connected.");
    }
    if (mSocket.write(bytes) == -1) {
        LOG_ERROR("Send message failed.");
        return -1;
    }
    return 0;
}
