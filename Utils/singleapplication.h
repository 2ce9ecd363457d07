#ifndef NEVRA_UTILS_SINGLEAPPLICATION_H
#define NEVRA_UTILS_SINGLEAPPLICATION_H

#include <string>

#include <QApplication>
#include <QLocalServer>
#include <QString>

// The application object of both programs. It finds out whether another instance of the same
// user runs; a running instance raises its registered window when a new one knocks.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    SingleApplication(int& argc, char** argv);
    ~SingleApplication() override;

    // A bare name is placed in the per-user folder; call before InitLocalConnect.
    void SetServerName(const std::string& name);
    // 0 when the check is done (either result), -1 when this instance could not set up its server.
    int InitLocalConnect();
    bool IsRunning() const { return mRunning; }
    void SetMainWindow(const QWidget& window) { mMainWindow = &window; }
    // Raises the open modal box when there is one, else the registered window.
    void ActivateWindow() const;
    // The socket path the guard uses ("" when the per-user folder cannot be had).
    QString ServerPath() const;
    // The instance is going away: from now on no knock reaches it, and one that waits unanswered
    // is cut off, so that a new start does not take it for the running instance.
    void Retire();

private slots:
    void NewAppConnected();

private:
    bool IsServerNameValid() const;
    int NewLocalServer();

    const QWidget* mMainWindow = nullptr;
    bool mRunning = false;
    QLocalServer mLocalServer;
    QString mServerName;
};

#endif
