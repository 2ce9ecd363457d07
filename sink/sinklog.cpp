/*
 * Formats printf-style log calls and passes the finished text to one or two outputs. MiravoLog
 * picks the installed callback for the level, or stdout when that callback is null, and then also
 * calls the function that InitQuolmEnv looked up in a shared library, if there is one. The two
 * global function tables are the shared state; both start empty, so logging works before any
 * setup.
 */
#include "sinklog.h"

#include "voltc.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

LogFunctionGroup g_LogFunc = {nullptr, nullptr, nullptr, nullptr};
QuolmPrintFunc g_quolmPrintFunc = nullptr;

namespace {
const char* const kTag = "Miravo-";
void* g_mhandleQuolm = nullptr;
std::mutex g_quolmLock;

void PrintDefault(const char* level, const char* format, va_list args)
{
    PrintTime(level);
    char buf[256];
    if (memset_s(buf, sizeof(buf), 0, sizeof(buf)) != 0) {
        return;
    }
    int n = vsprintf_s(buf, sizeof(buf), format, args);
    // A message that does not fit is left out whole; the prefix stays on its own.
    if (n < 0) {
        std::fflush(stdout);
        return;
    }
    std::printf("%s\r\n", buf);
    std::fflush(stdout);
}
} // namespace

void SetLogFunction(LogFunctionGroup* group)
{
    if (group == nullptr) {
        ERRDefault("SetLogFunction log is null");
        return;
    }
    // The group is copied, so the caller's structure need not outlive this call. Entries left null
    // fall back to stdout in MiravoLog.
    g_LogFunc = *group;
}

void PrintTime(const char* level)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    // Months count from 0 in struct tm, hence the + 1. Microseconds are cut to milliseconds: 45678
    // prints as .045. No newline is written, so the message continues on this line.
    std::printf("%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %s %s", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                tmv.tm_min, tmv.tm_sec, static_cast<long>(tv.tv_usec / 1000), static_cast<int>(getpid()),
                static_cast<long>(syscall(SYS_gettid)), level, kTag);
}

void DBGDefault(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintDefault("DBG", format, args);
    va_end(args);
}

void ERRDefault(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintDefault("ERR", format, args);
    va_end(args);
}

void MiravoLog(int level, const char* function, const char* format, ...)
{
    MiravoLogFunction fn = nullptr;
    switch (level) {
        case MIRAVO_LOG_DEBUG: fn = g_LogFunc.logDebug; break;
        case MIRAVO_LOG_WARN: fn = g_LogFunc.logWarn; break;
        // Any level other than debug and warn is treated as an error.
        default: fn = g_LogFunc.logError; break;
    }
    char message[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf_s(message, sizeof(message), sizeof(message) - 1, format, args);
    va_end(args);
    // A message that fails to format reaches neither output.
    if (n < 0) {
        return;
    }
    if (fn != nullptr) {
        // The message is already formatted: never hand outside text over as a format.
        fn(kTag, function, "%s", message);
    } else if (level == MIRAVO_LOG_DEBUG) {
        // This path formats again into the 256-byte buffer of PrintDefault, so a long message that
        // a callback would receive whole leaves only its prefix here.
        DBGDefault("%s", message);
    } else {
        ERRDefault("%s", message);
    }
    QuolmPrintFunc quolm = g_quolmPrintFunc;
    if (quolm != nullptr) {
        int quolmLevel = level == MIRAVO_LOG_DEBUG ? 3 : (level == MIRAVO_LOG_WARN ? 5 : 6);
        quolm(3, quolmLevel, 0, "Miravo", "%s", message);
    }
}

void InitQuolmEnv()
{
    // Serialises loading and unloading, so the handle is opened once and closed once.
    std::lock_guard<std::mutex> lock(g_quolmLock);
    if (g_mhandleQuolm != nullptr) {
        MIRAVO_LOGD("Miravo-DftQuolm g_mhandleQuolm had init");
    }
    MIRAVO_LOGD("Miravo-DftQuolm InitQuolmEnv");
    if (g_mhandleQuolm == nullptr) {
        g_mhandleQuolm = dlopen("/app/lib/libquolm.so", RTLD_LAZY);
    }
    if (g_mhandleQuolm != nullptr) {
        // Also runs when the library was loaded earlier: the symbol is looked up again, but no
        // second dlopen needs balancing.
        g_quolmPrintFunc = reinterpret_cast<QuolmPrintFunc>(dlsym(g_mhandleQuolm, "QuolmPrint"));
        if (g_quolmPrintFunc == nullptr) {
            MIRAVO_LOGD("Miravo-DftQuolm g_quolmPrintFunc NULL");
        }
    }
}

void DeInitQuolmEnv()
{
    std::lock_guard<std::mutex> lock(g_quolmLock);
    MIRAVO_LOGD("Miravo-DftQuolm DeInitQuolmEnv");
    if (g_mhandleQuolm != nullptr) {
        // Cleared before dlclose, because the function's code may be unmapped with the library.
        g_quolmPrintFunc = nullptr;
        dlclose(g_mhandleQuolm);
        g_mhandleQuolm = nullptr;
    }
}
