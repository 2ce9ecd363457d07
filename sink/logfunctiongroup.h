#ifndef MIRAVO_LOGFUNCTIONGROUP_H
#define MIRAVO_LOGFUNCTIONGROUP_H

// Log functions handed to the sink library when its service is created. The
// library copies the record, so the caller's copy may go away afterwards.
// Each entry is printf-like: (tag, function name, format, ...).
typedef void (*MiravoLogFunction)(const char* tag, const char* function, const char* format, ...);

struct LogFunctionGroup {
    MiravoLogFunction logDebug;
    MiravoLogFunction logInfo;   // never called by the library
    MiravoLogFunction logWarn;
    MiravoLogFunction logError;
};

#endif
