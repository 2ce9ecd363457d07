#ifndef NEVRA_UTILS_CONNSERVER_H
#define NEVRA_UTILS_CONNSERVER_H

#include <string>

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

// The assistant's end of the status link: turns the status reports of the cast window program
// into signals. Repeats of the last status are ignored.
class ConnServer : public QObject {
    Q_OBJECT
public:
    ConnServer(const std::string& name, QObject* parent);
    ~ConnServer() override;

    // 0, or -1 when listening failed after the retry.
    int ServerStart();

    // An unfinished message longer than this is dropped: nothing on the link is that large.
    static constexpr int MAX_PENDING_BYTES = 4096;

signals:
    void AppInited();
    void AppRunning();
    void AppStoped();

private slots:
    void OnNewConnect();
    void RecvMsg();
    void RemoveConn();

private:
    void ParseMsg(const QByteArray& data);

    QString mName;
    QLocalServer mServer;
    QString mLastStatus;
};

#endif
