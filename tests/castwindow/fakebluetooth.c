/* A Bluetooth adapter for the cast program on a machine without one: Bluetooth sockets exist
 * only in the first network namespace, and the cast tests run in a namespace of their own.
 * Preloaded into the program, it turns L2CAP sockets into local sequenced-packet sockets bound to
 * abstract names of this process and PSM, so the keyboard listeners start and wait as on a PC
 * whose phone never connects its keyboard. Everything else goes to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define FAKE_AF_BLUETOOTH 31
#define FAKE_SOL_BLUETOOTH 274

struct fake_sockaddr_l2 {
    sa_family_t l2_family;
    unsigned short l2_psm;
    unsigned char l2_bdaddr[6];
    unsigned short l2_cid;
    unsigned char l2_bdaddr_type;
};

int socket(int domain, int type, int protocol)
{
    int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain == FAKE_AF_BLUETOOTH) {
        return real(AF_UNIX, type, 0);
    }
    return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    int (*real)(int, const struct sockaddr*, socklen_t) =
        (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (addr != NULL && addr->sa_family == FAKE_AF_BLUETOOTH && len >= (socklen_t)sizeof(struct fake_sockaddr_l2)) {
        const struct fake_sockaddr_l2* l2 = (const struct fake_sockaddr_l2*)addr;
        struct sockaddr_un local;
        memset(&local, 0, sizeof(local));
        local.sun_family = AF_UNIX;
        int n = snprintf(local.sun_path + 1, sizeof(local.sun_path) - 1, "fake-l2cap-%d-%u", (int)getpid(),
                         (unsigned)l2->l2_psm);
        return real(fd, (const struct sockaddr*)&local, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n));
    }
    return real(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    int (*real)(int, int, int, const void*, socklen_t) =
        (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    if (level == FAKE_SOL_BLUETOOTH) {
        return 0;
    }
    return real(fd, level, name, value, len);
}
