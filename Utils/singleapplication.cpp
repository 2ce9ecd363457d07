#define LOG_TAG "UTILS"
#include "singleapplication.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <QLocalSocket>
#include <QWidget>

#include "diroperator.h"
#include "logger.h"
#include "localsockets.h"
#include "rawxwindowopt.h"

namespace {
constexpr int KNOCK_WAIT_MS = 500;
// What a running instance answers a knock with, once its window is raised.
const char KNOCK_ANSWER[] = "1";

// Neither program draws with OpenGL, yet Qt's X11 plugin probes GLX when it starts, which loads
// a GL driver (with a software renderer, tens of megabytes). A user's own choice is kept. Read
// by the plugin while the application object is made, so it is set before that.
int& WithoutGlIntegration(int& argc)
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    return argc;
}
}

SingleApplication::SingleApplication(int& argc, char** argv)
    : QApplication(WithoutGlIntegration(argc), argv), mServerName("TavlioServer")
{
}

SingleApplication::~SingleApplication()
{
    mLocalServer.close();
}

void SingleApplication::SetServerName(const std::string& name)
{
    mServerName = QString::fromStdString(name);
}

QString SingleApplication::ServerPath() const
{
    if (mServerName.contains('/')) {
        return mServerName;
    }
    // Never a bare name: that would be a socket in the shared temporary folder that any user
    // could take first.
    std::string dir = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioDir();
    if (dir.empty()) {
        return QString();
    }
    return QString::fromStdString(dir) + mServerName;
}

bool SingleApplication::IsServerNameValid() const
{
    return !mServerName.isEmpty() && !ServerPath().isEmpty();
}

int SingleApplication::InitLocalConnect()
{
    if (!IsServerNameValid()) {
        return -1;
    }
    mRunning = false;
    QLocalSocket socket;
    socket.connectToServer(ServerPath(), QIODevice::ReadWrite);
    if (socket.waitForConnected(KNOCK_WAIT_MS)) {
        LOG_INFO("Application already running.");
        mRunning = true;
        return 0;
    }
    return NewLocalServer();
}

int SingleApplication::NewLocalServer()
{
    connect(&mLocalServer, &QLocalServer::newConnection, this, &SingleApplication::NewAppConnected,
            Qt::UniqueConnection);
    mLocalServer.setSocketOptions(QLocalServer::UserAccessOption);
    return ListenOrTakeOver(mLocalServer, ServerPath());
}

void SingleApplication::Retire()
{
    if (mLocalServer.isListening()) {
        LOG_INFO("The instance is going away: knocks are no longer answered.");
        mLocalServer.close();
    }
}

void SingleApplication::NewAppConnected()
{
    QLocalSocket* conn = mLocalServer.nextPendingConnection();
    if (conn == nullptr) {
        LOG_ERROR("No connection.");
        return;
    }
    bool sameUser = PeerIsSameUser(conn->socketDescriptor());
    if (sameUser) {
        LOG_INFO("Active application.");
        ActivateWindow();
        // The answer tells a knocker that waits for it (the suite's launcher) that this instance
        // runs on and was raised; a knocker that does not wait has gone, and that is all. Sent on
        // the descriptor itself: the launcher shuts its sending side at once, and the socket
        // class, seeing that end before it writes, would drop the answer with the connection.
        if (::send(static_cast<int>(conn->socketDescriptor()), KNOCK_ANSWER, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            LOG_WARN("The knock could not be answered: %s", std::strerror(errno));
        }
    }
    delete conn;
    if (!sameUser) {
        LOG_ERROR("Refused a knock of another user.");
    }
}

void SingleApplication::ActivateWindow() const
{
    // An open box comes first: it waits for the user, who cannot answer what stays hidden, and it
    // may be all the program shows (the cast window's start-up errors come without the window).
    const QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr) {
        window = mMainWindow;
    }
    if (window != nullptr) {
        RawxWindowOpt::ActivexWindow(static_cast<int>(window->window()->winId()));
    }
}
