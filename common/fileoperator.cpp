// Reads, writes and sizes small files through raw POSIX descriptors and keeps no state between
// calls: an operation opens the path, does its work and closes it again. WriteToFileForce does the
// actual writing, and WriteToFile puts an existence check in front of it. Mode words are turned
// into open flags or refused before the file is opened, so an unknown mode touches nothing. Byte
// transfers resume after short counts and signals.
#define LOG_TAG "UTILS"
#include "fileoperator.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errorcode.h"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode;
using CommonStatus::ACTION_SUCCESS;

namespace {

// Descriptors are always close-on-exec: a shell command started by another thread must not
// inherit a private file.
// A write at an offset updates part of a file (a trust-store record among others): emptying the
// file first would lose everything before the offset, so only a write from the start truncates.
bool WriteFlags(const std::string& mode, unsigned int offset, int& flags)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    if (mode == "out" || mode == "ate" || mode == "binary") {
        flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0) | O_NOFOLLOW | O_CLOEXEC;
        return true;
    }
    if (mode == "app") {
        flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
        return true;
    }
    return false;
}

bool IsReadMode(const std::string& mode)
{
    return mode == "in" || mode == "binary";
}

// In append mode the kernel puts the bytes at the end of the file and offset is ignored. Otherwise
// done shifts the position: if 4 of 10 bytes go in at offset 100, the remaining 6 go to 104.
bool WriteAllAt(int fd, const std::string& data, off_t offset, bool append)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = append ? ::write(fd, data.data() + done, data.size() - done)
                           : ::pwrite(fd, data.data() + done, data.size() - done,
                                      offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FileOperator& FileOperator::GetInstance()
{
    static FileOperator instance;
    return instance;
}

bool FileOperator::IsFileExist(const std::string& path) const
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileOperator::IsLinkExist(std::string path) const
{
    if (!IsFileExist(path)) {
        LOG_WARN("filename:%s not exist!", path.c_str());
        return false;
    }
    char target[1024] = {0};
    // readlink fails on anything but a symbolic link, so success alone answers the question and
    // the target text is not used.
    if (::readlink(path.c_str(), target, sizeof(target)) < 0) {
        LOG_WARN("readlink filename:%s not exist!", path.c_str());
        return false;
    }
    LOG_WARN("readlink filename:%s exist!", path.c_str());
    return true;
}

int FileOperator::WriteToFileForce(const std::string& path, const std::string& data,
                                   unsigned int offset, const std::string& mode,
                                   unsigned int permissions) const
{
    int flags = 0;
    // Refused before the open, which could otherwise create or empty the file for nothing.
    if (data.empty() || !WriteFlags(mode, offset, flags)) {
        return FileOperStatus::WRITE_FILE_FAILED;
    }
    mode_t perms = static_cast<mode_t>(permissions & 07777);
    // Created with its final mode, and an existing file gets it before any data goes in, so the
    // content is never readable by others for a moment.
    int fd = ::open(path.c_str(), flags, perms);
    if (fd < 0) {
        return FileOperStatus::WRITE_FILE_FAILED;
    }
    // The umask may have cleared bits when the file was created, and open ignores the mode for an
    // existing file; fchmod sets it exactly in both cases. If it fails, no data is written.
    bool ok = ::fchmod(fd, perms) == 0;
    ok = ok && WriteAllAt(fd, data, static_cast<off_t>(offset), (flags & O_APPEND) != 0);
    // Some file systems report a delayed write error at close, so it counts as a failed write.
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok ? ACTION_SUCCESS : FileOperStatus::WRITE_FILE_FAILED;
}

int FileOperator::WriteToFile(const std::string& path, const std::string& data, unsigned int offset,
                              const std::string& mode, unsigned int permissions) const
{
    if (!IsFileExist(path)) {
        return FileOperStatus::INVALID_FILE_PATH;
    }
    return WriteToFileForce(path, data, offset, mode, permissions);
}

int FileOperator::ReadFile(const std::string& path, char* buffer, unsigned int length,
                           unsigned int offset, const std::string& mode) const
{
    if (!IsReadMode(mode)) {
        return -1;
    }
    if (buffer == nullptr) {
        LOG_ERROR("buffer is nullptr, read failed.");
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    // Stops at length or at the end of the file: with 10 bytes in the file, offset 4 and length
    // 100, the result is 6.
    while (done < length) {
        ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<int>(done);
}

int FileOperator::ReadFile(const std::string& path, unsigned int count, unsigned int offset,
                           std::vector<std::string>& lines, const std::string& mode) const
{
    if (!IsReadMode(mode)) {
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // From here on the stream owns fd and fclose closes it; only a failed fdopen leaves the
    // descriptor to be closed by hand.
    FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
        return -1;
    }
    if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        std::fclose(file);
        return -1;
    }
    char* line = nullptr;
    size_t capacity = 0;
    // count limits the lines read, not the lines kept: count 3 on a, an empty line, b, c adds just
    // a and b. An offset inside a line makes its remainder the first line.
    for (unsigned int i = 0; i < count; ++i) {
        ssize_t n = ::getline(&line, &capacity, file);
        if (n < 0) {
            break;
        }
        std::string text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        if (!text.empty()) {
            lines.push_back(text);
        }
    }
    // getline reuses and grows one buffer, which must be freed once, even when no line was read.
    std::free(line);
    std::fclose(file);
    return 0;
}

int FileOperator::FileSize(const std::string& path) const
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("ifstream open failed!");
        return -1;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    if (end < 0) {
        LOG_ERROR("ifstream open failed!");
        return -1;
    }
    // A file beyond the int range reports the largest int, never a small or negative size.
    return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

} // namespace Nevra
