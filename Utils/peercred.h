#ifndef NEVRA_UTILS_PEERCRED_H
#define NEVRA_UTILS_PEERCRED_H

#include <QtGlobal>

// True when the process at the other end of the local socket runs as this process's user.
bool PeerIsSameUser(qintptr socketDescriptor);

#endif
