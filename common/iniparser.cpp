// Keeps small INI files as parsed maps and writes changes back whole. A getter or setter takes
// mMutex, loads the file again into mConfigs and works on that entry; Save and CheckMapEmpty use
// the entry as it stands, so a load has to come first. Methods ending in Locked expect mMutex to
// be held already. A setter also holds a folder lock from load to rename, which keeps programs
// using the same lock from overwriting each other's changes. Raw lines stay beside the parsed
// values so that untouched entries are written back as they were read.
#define LOG_TAG "UTILS"
#include "iniparser.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"

namespace Nevra {
namespace Config {

namespace {

constexpr off_t MAX_INI_FILE_SIZE = 1048576;
constexpr const char* DEFAULT_SECTION = "default";

bool HasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole file, refusing one that is larger than the limit (also if it grew after the
// size check).
bool ReadWhole(const std::string& path, std::string& content)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so a growing file cannot fill memory. Exactly 1048576 bytes
        // pass and one more is refused, which matches CheckFileSize.
        if (content.size() > static_cast<size_t>(MAX_INI_FILE_SIZE)) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// The parts of one key line.
struct KeyLine {
    std::string key;
    std::string value;
    std::string comment;  // from the first ';' to the end of the line, empty without one
};

// Splits at the first '=' and the first ';'. a=b;c gives key a, value b and comment ;c. When the
// ';' stands before the '=', as in a;b=c, the key is a;b, the value c and the comment ;b=c.
// Without '=', abc is both key and value.
KeyLine SplitKeyLine(const std::string& line)
{
    KeyLine parts;
    size_t equal = line.find('=');
    size_t semicolon = line.find(';');
    parts.key = (equal == std::string::npos) ? line : line.substr(0, equal);
    size_t valueStart = (equal == std::string::npos) ? 0 : equal + 1;
    if (semicolon != std::string::npos) {
        parts.comment = line.substr(semicolon);
        size_t valueEnd = (semicolon < valueStart) ? line.size() : semicolon;
        parts.value = line.substr(valueStart, valueEnd - valueStart);
    } else {
        parts.value = line.substr(valueStart);
    }
    return parts;
}

template <typename Map>
const typename Map::mapped_type* Find(const Map& map, const typename Map::key_type& key)
{
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// The key line for a value: the line as read while it still gives this value, otherwise a new
// line that keeps the old line's comment.
std::string KeyLineFor(const std::string& key, const std::string& value, const std::string* read)
{
    // For a=b;c with the value still b the line comes back untouched; with value d it becomes
    // a=d;c.
    if (read != nullptr && SplitKeyLine(*read).value == value) {
        return *read;
    }
    std::string line = key + "=" + value;
    // A key holding ';' starts its own comment, which the reader rebuilds from the key itself;
    // appending the old one would make it part of the value.
    if (read != nullptr && key.find(';') == std::string::npos) {
        line += SplitKeyLine(*read).comment;
    }
    return line;
}

// Sections and keys come out in the maps' own order, which need not be that of the file. Comments
// are taken from the raw lines and mLeadingComments; mTrailingComments is not consulted.
std::string Serialise(const ConfigFile& config)
{
    std::string out;
    for (const auto& section : config.mSections) {
        // ParseFile numbers a section's leading comments from 0 without gaps, so the first missing
        // index ends the list.
        for (int index = 0;; ++index) {
            auto comment = config.mLeadingComments.find(section.first + std::to_string(index));
            if (comment == config.mLeadingComments.end()) {
                break;
            }
            out += comment->second;
        }
        const std::string* header = Find(config.mHeaderLines, section.first);
        // A section added by a setter has no line to copy and gets a plain header.
        out += header != nullptr ? *header : "[" + section.first + "]";
        out += "\n";
        const auto* readLines = Find(config.mKeyLines, section.first);
        for (const auto& entry : section.second) {
            const std::string* read = readLines != nullptr ? Find(*readLines, entry.first) : nullptr;
            out += KeyLineFor(entry.first, entry.second, read) + "\n";
        }
    }
    return out;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Holds an exclusive lock on the file's folder while a change is loaded, made and written, so
// that the other program's change in between is not overwritten with stale content.
class FolderLock {
public:
    // The lock sits on the folder because a save replaces the file by rename, and a lock on the
    // old file would not cover the new one. flock is advisory: it holds back just those who lock
    // the same folder. Each object opens the folder itself, so a second one for the same folder,
    // even in one thread, would wait for the first forever.
    explicit FolderLock(const std::string& path)
        : mFd(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (mFd >= 0) {
            while (::flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock()
    {
        if (mFd >= 0) {
            ::flock(mFd, LOCK_UN);
            ::close(mFd);
        }
    }
    // A copy would unlock and close the same descriptor twice.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int mFd;
};

} // namespace

IniParser& IniParser::GetInstance()
{
    static IniParser instance;
    return instance;
}

bool IniParser::CheckFileSize(const std::string& path) const
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size <= MAX_INI_FILE_SIZE;
}

// Empty lines and lines such as =x have an empty key and fail, which makes ParseFile refuse the
// file. For a repeated key the last line wins, in both mSections and mKeyLines, so the two stay in
// step.
int IniParser::ParsingKeyValuePairs(ConfigFile& config, const std::string& section,
                                    const std::string& line)
{
    KeyLine parts = SplitKeyLine(line);
    if (section.empty() || parts.key.empty()) {
        return -1;
    }
    if (!parts.comment.empty()) {
        config.mTrailingComments[section + "/" + parts.key] = parts.comment;
    }
    config.mSections[section][parts.key] = parts.value;
    config.mKeyLines[section][parts.key] = line;
    return 0;
}

bool IniParser::IsWritableName(const std::string& section, const std::string& key)
{
    // The header's name ends at the first ']'; the key ends at the first '='; a line that starts
    // with ';' or '[' is not a key line at all.
    return !section.empty() && !key.empty() && !HasLineBreak(section) && !HasLineBreak(key) &&
           section.find(']') == std::string::npos && key.find('=') == std::string::npos &&
           key[0] != ';' && key[0] != '[';
}

// Reads line by line, with section as the current target. Key lines before the first header go to
// DEFAULT_SECTION. Comment lines are held until a header arrives and are then stored under its
// name.
int IniParser::ParseFile(std::istream& in, ConfigFile& config)
{
    std::string section = DEFAULT_SECTION;
    std::vector<std::string> heldComments;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == ';') {
            heldComments.push_back(line + "\n");
            continue;
        }
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            // [net] has its ']' at 4, so 3 characters from position 1 give net; an unclosed [net
            // gives the rest of the line.
            section = (close == std::string::npos) ? line.substr(1) : line.substr(1, close - 1);
            size_t semicolon = line.find(';');
            if (semicolon != std::string::npos) {
                config.mTrailingComments[section] = line.substr(semicolon);
            }
            // Creates the entry, so a section without keys survives a save.
            config.mSections[section];
            config.mHeaderLines.emplace(section, line);
            int index = 0;
            // A repeated header goes on after the comments already stored: if net0 and net1 exist,
            // the next one becomes net2.
            while (config.mLeadingComments.count(section + std::to_string(index)) != 0) {
                ++index;
            }
            for (const auto& comment : heldComments) {
                config.mLeadingComments[section + std::to_string(index++)] = comment;
            }
            heldComments.clear();
            continue;
        }
        if (ParsingKeyValuePairs(config, section, line) != 0) {
            return -1;
        }
    }
    return 0;
}

int IniParser::LoadLocked(const std::string& path)
{
    if (path.empty()) {
        LOG_DEBUG("file path is empty!");
        return -1;
    }
    if (!CheckFileSize(path)) {
        LOG_DEBUG("file oversize!");
        return -1;
    }
    std::string content;
    if (!ReadWhole(path, content)) {
        LOG_DEBUG("file not found!");
        return -1;
    }
    std::istringstream in(content);
    // Parsed aside and moved in at the end, so a file that fails to load leaves the earlier entry
    // in mConfigs as it was.
    ConfigFile fresh;
    if (ParseFile(in, fresh) != 0) {
        LOG_DEBUG("read wrong type ini file! file path: %s", path.c_str());
        return -1;
    }
    mConfigs[path] = std::move(fresh);
    return 0;
}

int IniParser::LoadIniFile(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return LoadLocked(path);
}

bool IniParser::CheckMapEmptyLocked(const std::string& path, const std::string& section)
{
    auto file = mConfigs.find(path);
    if (file == mConfigs.end()) {
        LOG_WARN("filePath %s is invalid!", path.c_str());
        return true;
    }
    if (file->second.mSections.empty()) {
        LOG_WARN("config file %s is empty!", path.c_str());
        return true;
    }
    auto found = file->second.mSections.find(section);
    if (found == file->second.mSections.end()) {
        LOG_WARN("section %s is invalid!", section.c_str());
        return true;
    }
    if (found->second.empty()) {
        LOG_WARN("section %s is empty!", section.c_str());
        return true;
    }
    return false;
}

bool IniParser::CheckMapEmpty(const std::string& path, const std::string& section)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return CheckMapEmptyLocked(path, section);
}

std::string IniParser::GetStringLocked(const std::string& path, const std::string& section,
                                       const std::string& key)
{
    if (LoadLocked(path) != 0 || section.empty() || key.empty()) {
        return "";
    }
    if (CheckMapEmptyLocked(path, section)) {
        return "";
    }
    // Both lookups hit existing entries, because CheckMapEmptyLocked has just found them;
    // operator[] adds nothing here.
    const auto& keys = mConfigs[path].mSections[section];
    auto found = keys.find(key);
    return found == keys.end() ? "" : found->second;
}

std::string IniParser::GetKeyValueString(const std::string& path, const std::string& section,
                                         const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return GetStringLocked(path, section, key);
}

int IniParser::GetKeyValueInt(const std::string& path, const std::string& section, const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::string text = GetStringLocked(path, section, key);
    // A missing or empty value gives -1, the same result as a stored -1. For other text, 12abc
    // gives 12 and abc gives 0.
    if (text.empty()) {
        return -1;
    }
    // Stream extraction: leading blanks skipped, sign allowed, 0 when no number starts the text,
    // the nearest limit when the number is out of range.
    std::istringstream in(text);
    int value = 0;
    in >> value;
    return value;
}

bool IniParser::GetKeyValueBool(const std::string& path, const std::string& section, const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Exact match: True, 1 and a missing key all give false.
    return GetStringLocked(path, section, key) == "true";
}

void IniParser::SetLocked(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& value)
{
    // A line break would split the entry and leave a file that no longer loads.
    if (!IsWritableName(section, key) || HasLineBreak(value)) {
        return;
    }
    // Taken before the load, so no other holder of the lock can change the file between reading
    // and replacing it.
    FolderLock folderLock(path);
    if (LoadLocked(path) != 0) {
        return;
    }
    mConfigs[path].mSections[section][key] = value;
    // Not Save: that would create a second FolderLock on the folder and wait for the one held
    // here.
    SaveLocked(path);
}

void IniParser::SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& value)
{
    if (value.empty()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SetLocked(path, section, key, value);
}

// Without this overload a string literal would pick the bool version, since pointer to bool is a
// standard conversion and ranks above building a std::string.
void IniParser::SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                            const char* value)
{
    if (value == nullptr || value[0] == '\0') {
        return;
    }
    SetKeyValue(path, section, key, std::string(value));
}

void IniParser::SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                            int value)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SetLocked(path, section, key, std::to_string(value));
}

void IniParser::SetKeyValue(const std::string& path, const std::string& section, const std::string& key,
                            bool value)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SetLocked(path, section, key, value ? "true" : "false");
}

int IniParser::SaveLocked(const std::string& path)
{
    auto file = mConfigs.find(path);
    if (file == mConfigs.end() || file->second.mSections.empty()) {
        LOG_DEBUG("the config file is empty!");
        return -1;
    }
    LOG_INFO("ready to save %s.", path.c_str());
    std::string content = Serialise(file->second);

    // The new content goes to a private temporary file beside the old one and replaces it in one
    // rename: a reader sees the old or the new file, never a half-written one, and a crash while
    // writing leaves the old file intact.
    std::string temp = path + ".XXXXXX";
    // mkostemp fills the X characters in place, so temp then holds the real name. Being in the
    // same folder keeps it on the same file system, which rename requires.
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("create temporary file for %s failed", path.c_str());
        return -1;
    }
    // fsync comes before the rename, or a crash could leave the final name pointing to data that
    // never reached the disk. The saved file ends up with mode 0600 whatever it had before.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        LOG_ERROR("save %s failed", path.c_str());
        ::unlink(temp.c_str());
        return -1;
    }
    // Syncing the folder makes the rename itself durable. A failure here is not reported, since
    // the new content is already in place.
    int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

int IniParser::Save(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    FolderLock folderLock(path);
    return SaveLocked(path);
}

int IniParser::SaveAll()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<std::string> paths;
    for (const auto& entry : mConfigs) {
        paths.push_back(entry.first);
    }
    for (const auto& path : paths) {
        // Save locks mMutex again, which works because it is recursive. A file that cannot be
        // written does not stop the others.
        Save(path);
    }
    return 0;
}

std::unique_ptr<ConfigFile> IniParser::GetConfig(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (LoadLocked(path) != 0) {
        return nullptr;
    }
    // A copy: changes made to it do not reach the store.
    return std::make_unique<ConfigFile>(mConfigs[path]);
}

} // namespace Config
} // namespace Nevra
