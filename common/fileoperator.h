#ifndef NEVRA_COMMON_FILEOPERATOR_H
#define NEVRA_COMMON_FILEOPERATOR_H

#include <string>
#include <vector>

namespace Nevra {

// Small file operations for the system's private files. Mode words: writes take "out"
// (created or emptied), "app" (appended), "ate" (emptied, positioned at the end) or "binary"
// (created or emptied); reads take "in" or "binary".
class FileOperator {
public:
    static FileOperator& GetInstance();

    // The path is a regular file (links followed).
    bool IsFileExist(const std::string& path) const;
    // The path is a symbolic link to a regular file.
    bool IsLinkExist(std::string path) const;

    // Writes data at offset into a file created with the given permissions; a symbolic link at
    // the path is refused. A write at offset 0 replaces the content (except "app"), one at a
    // later offset keeps the bytes around it. 0, or WRITE_FILE_FAILED.
    int WriteToFileForce(const std::string& path, const std::string& data, unsigned int offset,
                         const std::string& mode, unsigned int permissions) const;
    // As WriteToFileForce, for an existing regular file only (INVALID_FILE_PATH otherwise).
    int WriteToFile(const std::string& path, const std::string& data, unsigned int offset,
                    const std::string& mode, unsigned int permissions) const;

    // Bytes read into buffer (not terminated), or -1.
    int ReadFile(const std::string& path, char* buffer, unsigned int length, unsigned int offset,
                 const std::string& mode) const;
    // Appends up to count non-empty lines to lines; 0, or -1.
    int ReadFile(const std::string& path, unsigned int count, unsigned int offset,
                 std::vector<std::string>& lines, const std::string& mode) const;

    // Size in bytes, or -1.
    int FileSize(const std::string& path) const;

private:
    FileOperator() = default;
    ~FileOperator() = default;
    FileOperator(const FileOperator&) = delete;
    FileOperator& operator=(const FileOperator&) = delete;
};

} // namespace Nevra

#endif
