#ifndef NEVRA_UTILS_LOCALSOCKETS_H
#define NEVRA_UTILS_LOCALSOCKETS_H

#include <QString>
#include <QtGlobal>

class QLocalServer;

// True when the process at the other end of the local socket runs as this process's user.
bool PeerIsSameUser(qintptr socketDescriptor);

// Listens on the name; a socket file left by a process that ended without closing it is removed
// and listened on again. 0, or -1 when that second try fails (other errors are not retried and
// count as 0, as the servers' callers expect).
int ListenOrTakeOver(QLocalServer& server, const QString& name);

#endif
