#ifndef NEVRA_COMMON_UTILS_H
#define NEVRA_COMMON_UTILS_H

#include <cstdint>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace Nevra {

// Process id of the daemon whose bus replies this process trusts; 0 until set. Inline, so that a
// program and the library it links share one variable.
inline int g_tavliodPid = 0;

inline const char* const KERNEL_VERSION_44 = "4.4";
inline const char* const KERNEL_VERSION_54 = "5.4";
inline const char* const KERNEL_VERSION_OTHER = "other";

class Utils {
public:
    Utils() = delete;

    // Runs the command through the shell; its output with the final line feed removed and
    // leading and trailing blanks trimmed. "" when refused, failed or ended by a signal.
    static std::string ExecutePopenAndReturn(const std::string& command);

    static void SetDbusServerPid(int pid);
    // Asks the daemon to run the command line. Negative: failure (errorMessage holds the bus
    // error's message; "Connection timed out" after 5 s, after 60 s for the verbs that take the
    // hotspot, its rules or a port down). Zero or more: result is the reply.
    static int ExecutePopenAndReturnByDbus(const std::string& command, std::string& result,
                                           std::string& errorMessage);
    static int DBusProcess(const std::string& command, std::string& result,
                           std::string& errorMessage);
    // Opens the bus and builds the call, addressed to the daemon's own connection once its name
    // is found to be owned by the daemon we were told of; reason, when given, gets the bus's
    // message for a name without an owner.
    static int DBusProcessInit(sd_bus** bus, sd_bus_message** message, const std::string& command,
                               std::string* reason = nullptr);

    // Whether the command line's verb (the word after the script's path) takes the hotspot, its
    // firewall rules or a port down.
    static bool IsTakedownLine(const std::string& command);
    // Sends the daemon its exit command ("tavliod --exit"), which it obeys without a reply, and
    // keeps this connection until the daemon's connection has left the bus, at most waitUsec:
    // the daemon checks the sender of the command, which must still be there when it does.
    // 0 once the daemon is gone; negative otherwise.
    static int TellDaemonToEnd(uint64_t waitUsec);

    static std::string GenerateUUID();
    static std::string DeleteSubStr(std::string text, std::string sub);
    static std::string String2HexString(const std::string& bytes);
    static std::vector<std::string> Split(std::string text, std::string separator);
    // "4.4", "5.4" or "other".
    static std::string GetKernelVersion();
    // Decision on a /proc/version text.
    static std::string KernelVersionFromText(const std::string& versionText);

    static bool IsIpValid(const std::string& text);
    static bool IsMacValid(const std::string& text);
    static bool IsValidUDID(const std::string& text);
    static bool IsStringAndNumberOnly(const std::string& text);
    static bool IsNumberOnly(const std::string& text);
};

} // namespace Nevra

#endif
