#ifndef NEVRA_UTILS_CONNCLIENT_H
#define NEVRA_UTILS_CONNCLIENT_H

#include <atomic>
#include <string>

#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

// The cast window program's end of the status link: reports its status to the assistant and,
// once its first connection succeeded, repeats the current status every second.
class ConnClient : public QObject {
    Q_OBJECT
public:
    explicit ConnClient(const std::string& name);
    ~ConnClient() override = default;

    // 0 connected, -1 not connected within 1000 ms.
    int ConnToServer();
    // May be called from any thread: the socket is used only on this object's thread.
    void AppInit();
    void AppRun();
    void AppStop();
    // Pushes what is still buffered onto the socket; needed once the event loop that would
    // write it has ended. User-interface thread only.
    void Flush(int timeoutMs);

signals:
    void SendStatusSig(char status);

private slots:
    void DisConnect();
    void SendCurStatus();
    void SendStatusOnce(char status);

private:
    int SendAppStatus(const QByteArray& bytes);
    void SetStatus(char status);

    QLocalSocket mSocket;
    QString mName;
    std::atomic<char> mStatus{0};
    QTimer mTimer;
};

#endif
