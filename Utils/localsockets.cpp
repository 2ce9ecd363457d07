// Claims a socket name for a server, with a second try if the name is in use, and tells whether a
// connected peer runs under this user.
#define LOG_TAG "UTILS"
#include "localsockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>

#include "logger.h"

bool PeerIsSameUser(qintptr socketDescriptor)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof(cred)) {
        // A peer whose ids cannot be read counts as another user, so an invalid descriptor gives
        // false.
        return false;
    }
    return cred.uid == ::getuid();
}

int ListenOrTakeOver(QLocalServer& server, const QString& name)
{
    if (server.listen(name)) {
        return 0;
    }
    if (server.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(name);
        if (!server.listen(name)) {
            LOG_ERROR("Start localserver failed.");
            return -1;
        }
    }
    return 0;
}
