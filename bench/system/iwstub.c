/*
 * A compiled stand-in for iw on the benchmark's machine, so that an idle program's station
 * queries cost what they would with the real tool: one executable started per query that loads
 * the real tool's netlink libraries and, as it does, opens a generic netlink socket and looks up
 * the nl80211 family before it asks. "dev IFACE station dump" answers from the link's state (a
 * station while the hotspot's link is up); anything else goes on to the whole-system test's iw,
 * whose path is compiled in (FALLBACK_IW). The link is asked for by ioctl, which answers for the
 * caller's network namespace.
 */
#include <ctype.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* libnl-genl-3, which iw links; declared here as the bench needs no development package. */
struct nl_sock;
struct nl_sock *nl_socket_alloc(void);
void nl_socket_free(struct nl_sock *sock);
int genl_connect(struct nl_sock *sock);
int genl_ctrl_resolve(struct nl_sock *sock, const char *name);

static int word(const char *name)
{
    if (*name == '\0' || strlen(name) > 15) {
        return 0;
    }
    for (; *name != '\0'; ++name) {
        if (!isalnum((unsigned char)*name) && *name != '_') {
            return 0;
        }
    }
    return 1;
}

/* The link's flags; -1 when there is no such link. */
static int link_flags(const char *name)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        return -1;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    int ok = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    close(sock);
    return ok ? (unsigned short)request.ifr_flags : -1;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "dev") == 0 && strcmp(argv[3], "station") == 0 &&
        strcmp(argv[4], "dump") == 0 && word(argv[2])) {
        /* The family's number is what the real tool asks first; a machine without Wi-Fi has none. */
        struct nl_sock *sock = nl_socket_alloc();
        if (sock != NULL) {
            if (genl_connect(sock) == 0) {
                (void)genl_ctrl_resolve(sock, "nl80211");
            }
            nl_socket_free(sock);
        }
        int flags = link_flags(argv[2]);
        if (flags < 0) {
            fprintf(stderr, "command failed: No such device (-19)\n");
            return 237;
        }
        /* Running: the far end of the link (the phone's) is up. */
        if (flags & IFF_RUNNING) {
            printf("Station 02:00:00:00:00:02 (on %s)\n\tinactive time:\t10 ms\n", argv[2]);
        }
        return 0;
    }
    execv(FALLBACK_IW, argv);
    perror("iw");
    return 1;
}
