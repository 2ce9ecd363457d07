#ifndef NEVRA_COMMON_LOGGER_H
#define NEVRA_COMMON_LOGGER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "singleton.h"

namespace Nevra {

enum LogLevel : int {
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_CRITICAL = 5,
};

// The one log writer of a process, reached through Singleton<Nevra::Logger>::GetInstance().
// One line per call: "[time] [LEVEL] [source:line] TAG: message\n". DEBUG lines are never written.
class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Points the logger at its file: a symbolic link or folder at the path is removed (never
    // followed), then the file is opened for appending with mode 0600. The folder must exist, be
    // no link and be this user's; false when it is refused (nothing is then removed or written).
    bool Init(const std::string& path);

    // printf-style; the format is a plain C string because a variadic function cannot take its
    // last named parameter by reference.
    void WriteLog(int level, const std::string& source, int line, const std::string& tag,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));

private:
    std::string GetLevelString(int level) const;
    std::string GetTimestamp() const;
    int64_t GetCurrentSize() const;
    void SaveAndOpenNewFile();
    int OpenLogFile(bool truncate) const;

    int32_t mMaxSize;
    // The log's folder, held open: every later step on the file (rotation included) is made in
    // the folder that was checked, whatever its path comes to name.
    int mDirFd;
    std::string mFileName;
    int mFd;
    std::mutex mMutex;
};

} // namespace Nevra

// Plain C entry points with the same logger behind them (line number 0), for libraries that take
// log functions as pointers. Nothing is written unless tag, location and format are all given.
extern "C" {
void CLogDebug(const char* tag, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CLogInfo(const char* tag, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CLogWarn(const char* tag, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CLogError(const char* tag, const char* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}

// Call-site macros. Each source file defines LOG_TAG (its module tag) before using them:
//   #define LOG_TAG "PIVORA_TCPMNGR"
//   #include "logger.h"
//   LOG_ERROR("start failed, error code: %s", text.c_str());
#ifdef __FILE_NAME__
#define NEVRA_LOG_SOURCE __FILE_NAME__
#else
#define NEVRA_LOG_SOURCE __FILE__
#endif

#define NEVRA_LOG_AT(level, ...)                                                          \
    do {                                                                                  \
        Nevra::Logger* nevraLogger_ = Singleton<Nevra::Logger>::GetInstance();            \
        if (nevraLogger_ != nullptr) {                                                    \
            nevraLogger_->WriteLog((level), NEVRA_LOG_SOURCE, __LINE__, LOG_TAG, __VA_ARGS__); \
        }                                                                                 \
    } while (0)

#define LOG_DEBUG(...) NEVRA_LOG_AT(Nevra::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) NEVRA_LOG_AT(Nevra::LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_WARN(...) NEVRA_LOG_AT(Nevra::LOG_LEVEL_WARNING, __VA_ARGS__)
#define LOG_ERROR(...) NEVRA_LOG_AT(Nevra::LOG_LEVEL_ERROR, __VA_ARGS__)

#endif
