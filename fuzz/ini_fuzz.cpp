// The INI store on arbitrary files. Property: for a file the store accepts, setting one unrelated
// key (which saves the whole file) and reading the file again gives every other key its value,
// save after save.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "fuzzsupport.h"
#include "iniparser.h"

namespace {

using Values = std::map<std::string, std::map<std::string, std::string>>;

class TempFolder {
public:
    TempFolder()
    {
        // A memory-backed folder where there is one: every save syncs the file.
        char pattern[] = "/dev/shm/nevra-ini-fuzz-XXXXXX";
        char fallback[] = "/tmp/nevra-ini-fuzz-XXXXXX";
        char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            made = ::mkdtemp(fallback);
        }
        FUZZ_CHECK(made != nullptr, "no temporary folder");
        mPath = made;
    }
    ~TempFolder()
    {
        ::unlink(File().c_str());
        ::rmdir(mPath.c_str());
    }
    std::string File() const { return mPath + "/tavlio.conf"; }

private:
    std::string mPath;
};

bool Load(Nevra::Config::IniParser& store, const std::string& path, Values& out)
{
    auto config = store.GetConfig(path);
    if (config == nullptr) {
        return false;
    }
    out.clear();
    for (const auto& section : config->mSections) {
        out[section.first].insert(section.second.begin(), section.second.end());
    }
    return true;
}

void WriteWhole(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write %s", path.c_str());
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0, "short write of %s", path.c_str());
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempFolder folder;
    const std::string path = folder.File();
    Nevra::Config::IniParser& store = Nevra::Config::IniParser::GetInstance();
    WriteWhole(path, data, size);
    Values before;
    if (!Load(store, path, before)) {
        return 0;
    }
    // A section the file does not have, so that nothing of the file's own changes.
    std::string section = "unrelated";
    while (before.count(section) != 0) {
        section += "_";
    }
    for (int round = 0; round < 2; ++round) {
        const std::string value = std::to_string(round);
        store.SetKeyValue(path, section, "key", value);
        Values after;
        FUZZ_CHECK(Load(store, path, after), "the saved file no longer loads (round %d)", round);
        FUZZ_CHECK(after[section]["key"] == value, "the set value did not read back (round %d)", round);
        after.erase(section);
        FUZZ_CHECK(after == before, "a saved file reads back other values (round %d)", round);
    }
    return 0;
}
