/*
 * Declares the logging entry points and the global function tables behind them; code normally logs
 * through the three macros, which add the calling function's name and a level to MiravoLog.
 */
#ifndef MIRAVO_SINKLOG_H
#define MIRAVO_SINKLOG_H

#include "logfunctiongroup.h"

extern "C" {
typedef void (*QuolmPrintFunc)(int module, int level, int flags, const char* tag, const char* format, ...);
}

extern LogFunctionGroup g_LogFunc;
extern QuolmPrintFunc g_quolmPrintFunc;

void SetLogFunction(LogFunctionGroup* group);
void PrintTime(const char* level);
void DBGDefault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRDefault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void InitQuolmEnv();
void DeInitQuolmEnv();

enum MiravoLogLevel { MIRAVO_LOG_DEBUG = 0, MIRAVO_LOG_WARN = 2, MIRAVO_LOG_ERROR = 3 };
/* The attribute lets the compiler check the arguments from the fourth on against the format, the
   third. */
void MiravoLog(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define MIRAVO_LOGD(fmt, ...) MiravoLog(MIRAVO_LOG_DEBUG, __func__, fmt, ##__VA_ARGS__)
#define MIRAVO_LOGW(fmt, ...) MiravoLog(MIRAVO_LOG_WARN, __func__, fmt, ##__VA_ARGS__)
#define MIRAVO_LOGE(fmt, ...) MiravoLog(MIRAVO_LOG_ERROR, __func__, fmt, ##__VA_ARGS__)

#endif
