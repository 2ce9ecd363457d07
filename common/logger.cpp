/*
 * Writes log lines to one file inside a folder held open by descriptor, and rotates the file once
 * it has grown past a limit. Init must come first: until it has opened the file, mFd is -1 and
 * WriteLog drops what it gets. WriteLog formats outside the lock, then checks the size, rotates if
 * needed and writes under mMutex; the size and rotation helpers rely on that lock. The C functions
 * at the end format their arguments and pass the finished text to WriteLog.
 */
#include "logger.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "diroperator.h"
#include "voltc.h"

namespace Nevra {

namespace {
constexpr int32_t LOG_MAX_SIZE = 0x2000000; // 32 MiB
constexpr size_t MESSAGE_BUFFER_SIZE = 4096;
constexpr size_t MESSAGE_MAX_CHARS = MESSAGE_BUFFER_SIZE - 1;

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}
} // namespace

Logger::Logger() : mMaxSize(LOG_MAX_SIZE), mDirFd(-1), mFd(-1) {}

Logger::~Logger()
{
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (mDirFd >= 0) {
        ::close(mDirFd);
        mDirFd = -1;
    }
}

int Logger::OpenLogFile(bool truncate) const
{
    // Never follow a link planted at the log path, and keep the descriptor out of child processes.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (truncate) {
        flags |= O_TRUNC;
    }
    // Opened relative to mDirFd, so the file is made in the folder Init checked even if its path
    // now leads elsewhere.
    int fd = ::openat(mDirFd, mFileName.c_str(), flags, 0600);
    if (fd < 0) {
        return -1;
    }
    // Tested on the open descriptor, which is the very file that will be written; a device or pipe
    // at the name is refused. The fchmod below also sets the mode of a file that already existed,
    // which openat leaves alone.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fchmod(fd, 0600);
    return fd;
}

// May be called again: the old descriptors are closed first, and a refused path leaves logging
// off.
bool Logger::Init(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (mDirFd >= 0) {
        ::close(mDirFd);
        mDirFd = -1;
    }
    // /x/a.log splits into /x and a.log, /a.log into / and a.log, and a plain a.log into . and
    // a.log. A path ending in '/' leaves an empty name, which is refused below.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    mFileName = slash == std::string::npos ? path : path.substr(slash + 1);

    // The folder itself is not taken through a link, and must be this user's: what is removed
    // or written below happens in it alone.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dirFd < 0 || ::fstat(dirFd, &st) != 0 || st.st_uid != ::geteuid() || mFileName.empty()) {
        if (dirFd >= 0) {
            ::close(dirFd);
        }
        return false;
    }
    mDirFd = dirFd;
    // Looks at the entry itself, not at a link's target. A link or directory is removed to make
    // room for a file; a regular file stays and is appended to.
    if (::fstatat(mDirFd, mFileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            ::unlinkat(mDirFd, mFileName.c_str(), 0);
        } else if (S_ISDIR(st.st_mode)) {
            SingletonNew<DirOperator>::GetInstance().RemoveDirAt(mDirFd, mFileName);
        }
    }
    mFd = OpenLogFile(false);
    return true;
}

void Logger::WriteLog(int level, const std::string& source, int line, const std::string& tag,
                      const char* format, ...)
{
    if (level <= LOG_LEVEL_DEBUG || format == nullptr) {
        return;
    }
    char message[MESSAGE_BUFFER_SIZE] = {0};
    va_list args;
    va_start(args, format);
    int len = vsnprintf_s(message, sizeof(message), MESSAGE_MAX_CHARS, format, args);
    va_end(args);
    if (len < 0) {
        // Too long or unformattable: the whole line is dropped rather than cut.
        return;
    }

    std::lock_guard<std::mutex> lock(mMutex);
    if (mFd < 0) {
        return;
    }
    // The size is taken before the write, so the file can pass the limit by one line. A failed
    // size check gives -1, which is below the limit and causes no rotation.
    if (GetCurrentSize() > mMaxSize) {
        SaveAndOpenNewFile();
        if (mFd < 0) {
            return;
        }
    }

    std::string text;
    text.reserve(static_cast<size_t>(len) + source.size() + tag.size() + 64);
    text.append("[").append(GetTimestamp()).append("] ");
    text.append("[").append(GetLevelString(level)).append("] ");
    text.append("[").append(source).append(":").append(std::to_string(line)).append("] ");
    text.append(tag).append(": ");
    text.append(message, static_cast<size_t>(len));
    text.append("\n");
    // One write per line on an O_APPEND descriptor keeps every line whole in the file.
    WriteAll(mFd, text);
}

std::string Logger::GetLevelString(int level) const
{
    switch (level) {
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_WARNING:
            return "WARNING";
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_CRITICAL:
            return "CRITICAL";
        default:
            return " ";
    }
}

std::string Logger::GetTimestamp() const
{
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    struct tm local {};
    time_t seconds = tv.tv_sec;
    if (::localtime_r(&seconds, &local) == nullptr) {
        return "";
    }
    char buffer[32] = {0};
    // Six two-digit fields and five separators make 17 characters, which is where the fraction is
    // put. 678 microseconds become .000678, 7 more characters.
    if (std::strftime(buffer, sizeof(buffer), "%y-%m-%d %H:%M:%S", &local) != 17) {
        return "";
    }
    if (snprintf_s(buffer + 17, sizeof(buffer) - 17, 14, ".%06ld", static_cast<long>(tv.tv_usec)) < 0) {
        return "";
    }
    return buffer;
}

int64_t Logger::GetCurrentSize() const
{
    struct stat st {};
    if (mFd < 0 || ::fstat(mFd, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// Needs mMutex held and mFd open. One backup is kept: a.log moves to a.log.old. After a successful
// move the name is free and the open creates an empty file; otherwise O_TRUNC empties the old one.
void Logger::SaveAndOpenNewFile()
{
    ::close(mFd);
    mFd = -1;
    // The full file becomes the backup in one step (replacing an older one, never following a
    // link there); only if that fails is the log emptied so that it stays below the threshold.
    std::string backup = mFileName + ".old";
    bool moved = (::renameat(mDirFd, mFileName.c_str(), mDirFd, backup.c_str()) == 0);
    mFd = OpenLogFile(!moved);
}

} // namespace Nevra

namespace {
void CLogWrite(int level, const char* tag, const char* location, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

void CLogWrite(int level, const char* tag, const char* location, const char* format, va_list args)
{
    // WriteLog takes tag and location as std::string, which must not be built from a null pointer.
    if (tag == nullptr || location == nullptr || format == nullptr) {
        return;
    }
    char message[4096] = {0};
    if (vsnprintf_s(message, sizeof(message), sizeof(message) - 1, format, args) < 0) {
        return;
    }
    Nevra::Logger* logger = Singleton<Nevra::Logger>::GetInstance();
    if (logger != nullptr) {
        // Passed through %s, so percent signs in the finished text are not taken as formats again.
        // Both buffers hold 4096 bytes, so what fitted here fits there too.
        logger->WriteLog(level, location, 0, tag, "%s", message);
    }
}
} // namespace

extern "C" {

// A variadic function cannot hand its ... on directly, so each generated function turns it into a
// va_list for CLogWrite.
#define NEVRA_DEFINE_CLOG(name, level)                                            \
    void name(const char* tag, const char* location, const char* format, ...)     \
    {                                                                             \
        va_list args;                                                             \
        va_start(args, format);                                                   \
        CLogWrite((level), tag, location, format, args);                          \
        va_end(args);                                                             \
    }

NEVRA_DEFINE_CLOG(CLogDebug, Nevra::LOG_LEVEL_DEBUG)
NEVRA_DEFINE_CLOG(CLogInfo, Nevra::LOG_LEVEL_INFO)
NEVRA_DEFINE_CLOG(CLogWarn, Nevra::LOG_LEVEL_WARNING)
NEVRA_DEFINE_CLOG(CLogError, Nevra::LOG_LEVEL_ERROR)

#undef NEVRA_DEFINE_CLOG
}
