// Pivora: the cast launcher. Raises CAP_NET_BIND_SERVICE into every set, ambient included, so
// that it survives the exec, and becomes PivoraCore with the daemon's process id, a chosen
// environment and a clean start.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cleanstart.h"

extern char** environ;

namespace {

const char* const PIVORA_PATH = "/opt/apps/com.velmora.tavlio/files/pivora/bin/Pivora";
const char* const PIVORA_CORE_PATH = "/opt/apps/com.velmora.tavlio/files/pivora/bin/PivoraCore";
const char* const PIVORA_CORE_NAME = "PivoraCore";
// putenv keeps using the text itself, so it must live as long as the process.
char g_libraryPath[] = "LD_LIBRARY_PATH=/opt/apps/com.velmora.tavlio/files/pivora/lib";

// What the cast window program, a desktop program, gets of its caller's environment: the
// display and its cookie, home and user, locale, runtime folder, session bus, input method,
// accessibility, search path and the look below. Nothing else: no variable that has Qt or the loader take code
// from a folder of the user's (QT_PLUGIN_PATH, QT_QPA_*PLUGIN*, LD_*, GCONV_PATH, ...) reaches a
// program that holds a raised capability.
const char* const PASSED_NAMES[] = {
    "DISPLAY", "XAUTHORITY", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS", "QT_IM_MODULE", "XMODIFIERS", "GTK_IM_MODULE", "QT_ACCESSIBILITY",
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "PATH",
#ifdef PIVORA_PASS_SANITIZER_OPTIONS
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
#endif
};
const char* const PASSED_PREFIX = "LC_";
// What only sizes or shapes what is drawn, so that the cast window is drawn as the rest of the
// desktop: scale, font resolution, cursor size and theme. Each is passed only while its value
// names no path: a cursor theme is looked up by name in the system's folders. What names a
// desktop whose theme plugin Qt would load (XDG_CURRENT_DESKTOP, DESKTOP_SESSION) stays out.
const char* const LOOK_NAMES[] = {
    "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING",
    "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_FONT_DPI", "XCURSOR_SIZE", "XCURSOR_THEME",
};

constexpr unsigned CAP_MASK = 1U << CAP_NET_BIND_SERVICE;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_EXEC_FAILED = 255;

// The daemon's process id: argument 1 read as a leading decimal integer; -1 when the launcher
// was not started by its install path with exactly one argument.
int CheckLaunchArgs(int argc, char** argv)
{
    if (argc != 2 || argv[0] == nullptr || std::strcmp(argv[0], PIVORA_PATH) != 0) {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return -1;
    }
    return static_cast<int>(value);
}

// The user who starts the cast from a terminal sees why it did not start, in one line.
void Tell(const char* what, int error)
{
    std::fprintf(stderr, "Pivora: cannot start %s: %s: %s\n", PIVORA_CORE_PATH, what, std::strerror(error));
}

int SetCapability(unsigned mask)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_1, ::getpid()};
    struct __user_cap_data_struct data = {0, 0, 0};
    if (::syscall(SYS_capget, &header, &data) != 0) {
        int error = errno;
        syslog(LOG_DEBUG, "get capability failed : %s\n", std::strerror(error));
        Tell("reading its capabilities", error);
        return 1;
    }
    data.effective |= mask;
    data.permitted |= mask;
    data.inheritable |= mask;
    if (::syscall(SYS_capset, &header, &data) != 0) {
        int error = errno;
        syslog(LOG_DEBUG, "set capability failed : %s\n", std::strerror(error));
        Tell("raising its capability (is the launcher installed with its file capabilities?)", error);
        return 1;
    }
    return 0;
}

int SetAmbientCapability(int cap)
{
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
        int error = errno;
        syslog(LOG_DEBUG, "ambient set capability cap:%d failed : %s\n", cap, std::strerror(error));
        Tell("raising its ambient capability", error);
        return 1;
    }
    return 0;
}

bool IsNamed(const char* entry, size_t length, const char* name)
{
    return std::strlen(name) == length && std::strncmp(entry, name, length) == 0;
}

bool IsPassed(const char* entry)
{
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr) {
        return false;
    }
    const size_t length = static_cast<size_t>(eq - entry);
    for (const char* name : PASSED_NAMES) {
        if (IsNamed(entry, length, name)) {
            return true;
        }
    }
    for (const char* name : LOOK_NAMES) {
        if (IsNamed(entry, length, name)) {
            return std::strchr(eq + 1, '/') == nullptr;
        }
    }
    return std::strncmp(entry, PASSED_PREFIX, std::strlen(PASSED_PREFIX)) == 0;
}

// The environment of the cast window program: the passed entries and the cast side's library
// path, in the order they stand.
std::vector<char*> ChosenEnvironment()
{
    std::vector<char*> chosen;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (*entry == g_libraryPath || IsPassed(*entry)) {
            chosen.push_back(*entry);
        }
    }
    chosen.push_back(nullptr);
    return chosen;
}

} // namespace

int main(int argc, char** argv)
{
    // The default facility, named: given 0, the C library would file the lines as the kernel's.
    openlog("PivoraLaunch", LOG_CONS | LOG_PID, LOG_USER);
    int status = EXIT_FAILED;
    if (CheckLaunchArgs(argc, argv) < 0) {
        std::fprintf(stderr, "Pivora: expected to be started as %s with the daemon's process id\n", PIVORA_PATH);
        closelog();
        return status;
    }
    if (::putenv(g_libraryPath) != 0) {
        int error = errno;
        syslog(LOG_DEBUG, "set env failed : %s\n", std::strerror(error));
        Tell("setting its library path", error);
        closelog();
        return status;
    }
    if (SetCapability(CAP_MASK) != 0 || SetAmbientCapability(CAP_NET_BIND_SERVICE) != 0) {
        closelog();
        return status;
    }
    closelog();
    int cleanError = CleanStart();
    if (cleanError != 0) {
        openlog("PivoraLaunch", LOG_CONS | LOG_PID, LOG_USER);
        syslog(LOG_DEBUG, "clean start failed : %s\n", std::strerror(cleanError));
        Tell("leaving the caller's folder, limits and descriptors behind", cleanError);
        closelog();
        return status;
    }
    char* coreArgv[] = {const_cast<char*>(PIVORA_CORE_NAME), argv[1], nullptr};
    std::vector<char*> environment = ChosenEnvironment();
    ::execve(PIVORA_CORE_PATH, coreArgv, environment.data());
    openlog("PivoraLaunch", LOG_CONS | LOG_PID, LOG_USER);
    int error = errno;
    syslog(LOG_DEBUG, "exec PivoraCore failed : %s\n", std::strerror(error));
    Tell("exec", error);
    status = EXIT_EXEC_FAILED;
    closelog();
    return status;
}
