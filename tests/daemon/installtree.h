#ifndef NEVRA_TESTS_DAEMON_INSTALLTREE_H
#define NEVRA_TESTS_DAEMON_INSTALLTREE_H

#include <sys/types.h>

#include <string>

namespace NevraTest {

// The suite's install folders, private to this test process: it moves into a mount namespace of
// its own and lays a tmpfs over /opt, so the programs find each other at their real paths while
// the host's /opt stays untouched.
class InstallTree {
public:
    static constexpr const char* ROOT = "/opt/apps/com.velmora.tavlio/files";

    // Once per process. False, with the reason, when it cannot be done (it needs root).
    static bool Enter(std::string& why);
    static bool MakeDir(const std::string& path, mode_t mode = 0755);
    // Copies a file to its place (folders made as needed) with the given mode.
    static bool Install(const std::string& source, const std::string& target, mode_t mode = 0755);
    // Sets file capabilities, e.g. "cap_net_bind_service=p"; an empty text removes them.
    static bool SetCaps(const std::string& path, const std::string& caps);
    // After Enter: lays a /dev of this process's own over the host's, with the same devices
    // reached through links, and a system-log socket at /dev/log that every user may write to.
    // Returns the socket (non-blocking), or -1 with the reason.
    static int CatchSystemLog(std::string& why);
};

// The suite's programs at their installed paths.
namespace Installed {
inline const std::string ROOT = InstallTree::ROOT;
inline const std::string PIVORA = ROOT + "/pivora/bin/Pivora";
inline const std::string CORE = ROOT + "/pivora/bin/PivoraCore";
inline const std::string DAEMON = ROOT + "/pivora/bin/tavliod";
inline const std::string NETWORK_SCRIPT = ROOT + "/pivora/bin/tavlio_network";
inline const std::string LAUNCHER = ROOT + "/tavlio/bin/tavlio-launcher";
inline const std::string TAVLIO = ROOT + "/tavlio/bin/Tavlio";
} // namespace Installed

} // namespace NevraTest

#endif
