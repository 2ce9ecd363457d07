#ifndef NEVRA_COMMON_INIPARSER_H
#define NEVRA_COMMON_INIPARSER_H

#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Nevra {
namespace Config {

// Parsed content of one INI file.
struct ConfigFile {
    // section -> key -> value
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> mSections;
    // section, or section + "/" + key -> end-of-line comment from its ';'
    std::unordered_map<std::string, std::string> mTrailingComments;
    // section + index -> whole comment line (with its line feed) written before the header
    std::unordered_map<std::string, std::string> mLeadingComments;
    // Lines as they were read, written back as they were while their entry is unchanged: a line
    // rebuilt from its parts would not always read back the same.
    // section -> its first header line
    std::unordered_map<std::string, std::string> mHeaderLines;
    // section -> key -> the key line that gave the key its value
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> mKeyLines;
};

// Store of small INI files. Every getter and setter re-reads the file; every change rewrites it
// whole (through a temporary file renamed over it). The store never creates a missing file.
// Files over 1 MiB, missing files and files with an empty line are refused as a whole.
class IniParser {
public:
    static IniParser& GetInstance();

    int LoadIniFile(const std::string& path);
    std::string GetKeyValueString(const std::string& path, const std::string& section,
                                  const std::string& key);
    int GetKeyValueInt(const std::string& path, const std::string& section, const std::string& key);
    bool GetKeyValueBool(const std::string& path, const std::string& section, const std::string& key);

    // Setters do nothing for a file that does not load, an empty value or a value holding a line
    // break, and for a section or key name that would not read back whole (see IsWritableName).
    // They return nothing, like the rest of the store's users expect.
    void SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                     const std::string& value);
    void SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                     const char* value);
    void SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                     int value);
    void SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                     bool value);

    // 0, or -1 when there is nothing to write or the file cannot be written.
    int Save(const std::string& path);
    int SaveAll();
    std::unique_ptr<ConfigFile> GetConfig(const std::string& path);
    bool CheckMapEmpty(const std::string& path, const std::string& section);
    bool CheckFileSize(const std::string& path) const;
    static int ParseFile(std::istream& in, ConfigFile& config);
    static int ParsingKeyValuePairs(ConfigFile& config, const std::string& section,
                                    const std::string& line);
    // True when a setter may write this section and key: the header and key line it writes
    // read back as the same names.
    static bool IsWritableName(const std::string& section, const std::string& key);

private:
    IniParser() = default;
    ~IniParser() = default;
    IniParser(const IniParser&) = delete;
    IniParser& operator=(const IniParser&) = delete;

    int LoadLocked(const std::string& path);
    std::string GetStringLocked(const std::string& path, const std::string& section,
                                const std::string& key);
    bool CheckMapEmptyLocked(const std::string& path, const std::string& section);
    void SetLocked(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& value);
    int SaveLocked(const std::string& path);

    std::unordered_map<std::string, ConfigFile> mConfigs;
    std::recursive_mutex mMutex;
};

} // namespace Config
} // namespace Nevra

#endif
