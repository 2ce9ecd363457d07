// Accepts local socket connections, cuts their bytes into JSON messages and emits a signal when
// the reported status changes. OnNewConnect wires each accepted socket to RecvMsg, which passes
// complete messages to ParseMsg. A socket carries its own unfinished bytes as a dynamic property,
// while the last status is shared by all connections.
#define LOG_TAG "UTILS"
#include "connserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QVariant>

#include "appmessage.h"
#include "logger.h"
#include "localsockets.h"

namespace {
// Per-connection bytes of a message that has not fully arrived yet.
const char* const PENDING_PROPERTY = "statusPending";
}

ConnServer::ConnServer(const std::string& name, QObject* parent)
    : QObject(parent), mName(QString::fromStdString(name)), mServer(this)
{
}

ConnServer::~ConnServer()
{
    mServer.close();
}

int ConnServer::ServerStart()
{
    // The unique connection keeps a repeated call from running OnNewConnect twice for one signal.
    connect(&mServer, &QLocalServer::newConnection, this, &ConnServer::OnNewConnect, Qt::UniqueConnection);
    return ListenOrTakeOver(mServer, mName);
}

void ConnServer::OnNewConnect()
{
    while (QLocalSocket* conn = mServer.nextPendingConnection()) {
        // Only the user's own cast window program may change what the assistant shows.
        if (!PeerIsSameUser(conn->socketDescriptor())) {
            LOG_ERROR("Refused a status connection of another user.");
            conn->abort();
            conn->deleteLater();
            continue;
        }
        // Wired only after the user check, so RecvMsg is never called for a refused peer.
        connect(conn, &QLocalSocket::readyRead, this, &ConnServer::RecvMsg);
        connect(conn, &QLocalSocket::disconnected, this, &ConnServer::RemoveConn);
        LOG_INFO("New application connected.");
    }
}

void ConnServer::RecvMsg()
{
    auto* conn = qobject_cast<QLocalSocket*>(sender());
    if (conn == nullptr) {
        LOG_ERROR("ConnServer local is nullptr.");
        return;
    }
    QByteArray buffer = conn->property(PENDING_PROPERTY).toByteArray() + conn->readAll();
    const QList<QByteArray> messages = AppMessage::TakeMessages(buffer);
    for (const QByteArray& message : messages) {
        ParseMsg(message);
    }
    // What is left starts with an opening brace that was never closed, so parsing it fails and
    // logs the error. A rest of 4096 bytes is still kept, one of 4097 is dropped.
    if (buffer.size() > MAX_PENDING_BYTES) {
        ParseMsg(buffer);  // reported as the broken text it is
        buffer.clear();
    }
    conn->setProperty(PENDING_PROPERTY, buffer);
}

void ConnServer::ParseMsg(const QByteArray& data)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG_ERROR("Json parse error %s", error.errorString().toUtf8().constData());
        return;
    }
    QJsonValue value = doc.object().value("status");
    // The object of a document that holds none is empty, so the value could be read before this
    // check. The message {} ends here too, as it has no status.
    if (!doc.isObject() || !value.isString()) {
        LOG_ERROR("Message error");
        return;
    }
    QString status = value.toString();
    // The reports run, run, stop emit AppRunning once and then AppStoped. An unknown word emits
    // nothing and leaves the last status unchanged.
    if (status == mLastStatus) {
        return;
    }
    if (status == "init") {
        mLastStatus = status;
        emit AppInited();
    } else if (status == "run") {
        mLastStatus = status;
        emit AppRunning();
    } else if (status == "stop") {
        mLastStatus = status;
        emit AppStoped();
    }
}

void ConnServer::RemoveConn()
{
    LOG_INFO("App close the connect.");
    if (auto* conn = qobject_cast<QLocalSocket*>(sender())) {
        // Deleted later because the socket is still emitting the signal that led here; its pending
        // bytes go with it.
        conn->deleteLater();
    }
}
