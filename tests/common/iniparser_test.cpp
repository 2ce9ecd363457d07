/*
 * Tests IniParser through its shared instance: how lines are read, which files and names are
 * refused, and what a save puts on disk. A typical test writes a file by hand, calls a getter or
 * setter with its path, and then looks at the file again, so the parser has to notice content that
 * was replaced behind its back. Setters save at once, and several tests also list the folder to
 * see that no temporary file stays behind. Later tests save repeatedly, compare with another INI
 * reader, and let processes and threads write at the same time.
 */
#include "iniparser.h"

#include <atomic>
#include <climits>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "childprocess.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::Launch;
using NevraTest::ModeOf;
using NevraTest::ReadFile;
using NevraTest::RunProgram;
using NevraTest::TempDir;
using NevraTest::WriteFile;

using Nevra::Config::IniParser;

// One instance serves all tests in the process, so what it holds outlives a single test. The tests
// stay apart because each uses paths in its own temporary folder.
IniParser& Store()
{
    return IniParser::GetInstance();
}

// A folder that cannot be opened gives an empty list. readdir promises no order, so callers
// compare only the number of names or a list with a single name.
std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (struct dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return names;
}

class IniFile : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir has to be declared first: members are initialised in the order of
    // their declaration.
    std::string path = dir / "tavlio.conf";
};

TEST_F(IniFile, LineSyntax)
{
    WriteFile(path,
             "top=1\n"
             "[S]\n"
             "a=b=c\n"
             "a b = c d\n"
             "k=v;note\n"
             "alone\n"
             "n1=12abc\n"
             "n2=abc\n"
             "n3=-5\n"
             "n4= 7\n"
             "n5=99999999999\n"
             "t1=true\n"
             "t2=True\n"
             "dup=first\n"
             "dup=second\n"
             "[Empty]\n");
    struct Case {
        const char* section;
        const char* key;
        const char* text;
        int number;
        bool flag;
    };
    // The key ends at the first "=", so "a=b=c" gives "b=c", and blanks on both sides of it are
    // kept. A ";" cuts off the rest, and a line without "=" is its own value. For numbers, leading
    // digits count ("12abc" is 12), text without any gives 0, and a value too large is held at
    // INT_MAX. A missing key gives -1 instead. Only the exact text "true" is true, and of two
    // equal keys the last one wins.
    const Case cases[] = {
        {"default", "top", "1", 1, false},
        {"S", "a", "b=c", 0, false},
        {"S", "a b ", " c d", 0, false},
        {"S", "k", "v", 0, false},
        {"S", "alone", "alone", 0, false},
        {"S", "n1", "12abc", 12, false},
        {"S", "n2", "abc", 0, false},
        {"S", "n3", "-5", -5, false},
        {"S", "n4", " 7", 7, false},
        {"S", "n5", "99999999999", INT_MAX, false},
        {"S", "t1", "true", 0, true},
        {"S", "t2", "True", 0, false},
        {"S", "dup", "second", 0, false},
        {"S", "missing", "", -1, false},
        {"Empty", "x", "", -1, false},
        {"Nowhere", "x", "", -1, false},
        {"", "a", "", -1, false},
        {"S", "", "", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(Store().GetKeyValueString(path, c.section, c.key), c.text);
        EXPECT_EQ(Store().GetKeyValueInt(path, c.section, c.key), c.number);
        EXPECT_EQ(Store().GetKeyValueBool(path, c.section, c.key), c.flag);
    }
    EXPECT_FALSE(Store().CheckMapEmpty(path, "S"));
    // A section without keys and one that does not exist give the same answer.
    EXPECT_TRUE(Store().CheckMapEmpty(path, "Empty"));
    EXPECT_TRUE(Store().CheckMapEmpty(path, "Nowhere"));
}

TEST_F(IniFile, UnreadableFilesGiveDefaultsAndAreNeverWritten)
{
    struct Case {
        const char* what;
        std::string content;
    };
    // One bad line spoils the whole file: the first case has a valid k=v before the blank line,
    // and it must still not be returned.
    const Case cases[] = {
        {"blank line", "[S]\nk=v\n\nj=w\n"},
        {"line starting with =", "[S]\n=v\n"},
        {"key under an empty section name", "[]\nk=v\n"},
        {"too large", "[S]\nk=v\n;" + std::string(1048576, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.content);
        EXPECT_EQ(Store().LoadIniFile(path), -1);
        EXPECT_EQ(Store().GetKeyValueString(path, "S", "k"), "");
        EXPECT_EQ(Store().GetKeyValueInt(path, "S", "k"), -1);
        // Saving now would replace the content with the little the parser knows, so the setter has
        // to leave a file it could not load alone.
        Store().SetKeyValue(path, "S", "k", std::string("new"));
        EXPECT_EQ(ReadFile(path), c.content);
    }
    EXPECT_EQ(Store().LoadIniFile(""), -1);
    const std::string missing = dir / "missing.conf";
    // A setter does not create a missing file either, which is why other tests write an empty one
    // first.
    Store().SetKeyValue(missing, "S", "k", 5);
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(FolderEntries(dir.Path()).size(), 1u); // no temporary file left behind either
}

TEST_F(IniFile, SizeLimitIsOneMebibyte)
{
    const std::string head = "[S]\nk=v\n;";
    // The head is 9 bytes, so 1048576 - 9 - 1 = 1048566 fillers and the newline reach the limit
    // exactly.
    std::string content = head + std::string(1048576 - head.size() - 1, 'x') + "\n";
    ASSERT_EQ(content.size(), 1048576u);
    WriteFile(path, content);
    EXPECT_EQ(Store().GetKeyValueString(path, "S", "k"), "v");
    // One byte more is refused, and the "v" read a moment ago must not be returned from memory.
    WriteFile(path, content + "x");
    EXPECT_EQ(Store().GetKeyValueString(path, "S", "k"), "");
}

TEST_F(IniFile, SettersAndRewrite)
{
    WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // An empty file loads without error, unlike a missing one.
    EXPECT_EQ(Store().LoadIniFile(path), 0);
    EXPECT_EQ(Store().GetKeyValueString(path, "Pivora", "devicename"), "");
    Store().SetKeyValue(path, "Pivora", "devicename", std::string("my pc"));
    EXPECT_EQ(ReadFile(path), "[Pivora]\ndevicename=my pc\n");
    // Saving keeps the 0600 set above, so a private file does not become readable to others when
    // it is rewritten.
    EXPECT_EQ(ModeOf(path), 0600u);

    // Each of these calls must be ignored: empty and null values, values with a line break that
    // would spill into another line, and an empty section or key.
    Store().SetKeyValue(path, "Pivora", "devicename", std::string(""));
    Store().SetKeyValue(path, "Pivora", "devicename", static_cast<const char*>(nullptr));
    Store().SetKeyValue(path, "Pivora", "devicename", "");
    Store().SetKeyValue(path, "Pivora", "devicename", std::string("two\nlines"));
    Store().SetKeyValue(path, "Pivora", "devicename", std::string("cr\rhere"));
    Store().SetKeyValue(path, "", "k", std::string("v"));
    Store().SetKeyValue(path, "Pivora", "", std::string("v"));
    EXPECT_EQ(ReadFile(path), "[Pivora]\ndevicename=my pc\n");

    // Zero has to be stored as the number "0" and read back as 0, not be mistaken for a missing
    // value.
    Store().SetKeyValue(path, "TavlioServer", "trustNum", 0);
    Store().SetKeyValue(path, "Pivora", "firstFlag", true);
    // A string literal converts to bool more readily than to std::string, so without a char
    // pointer overload this would be stored as a flag.
    Store().SetKeyValue(path, "Pivora", "showFont", "big");
    EXPECT_EQ(Store().GetKeyValueString(path, "TavlioServer", "trustNum"), "0");
    EXPECT_EQ(Store().GetKeyValueInt(path, "TavlioServer", "trustNum"), 0);
    EXPECT_TRUE(Store().GetKeyValueBool(path, "Pivora", "firstFlag"));
    EXPECT_EQ(Store().GetKeyValueString(path, "Pivora", "showFont"), "big");
    EXPECT_EQ(Store().Save(path), 0);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string> {"tavlio.conf"});

    auto copy = Store().GetConfig(path);
    ASSERT_NE(copy, nullptr);
    // Only the two sections that were set are there; no "default" section is added when no key
    // stands outside a header.
    EXPECT_EQ(copy->mSections.size(), 2u);
    EXPECT_EQ(Store().GetConfig(dir / "missing"), nullptr);
}

TEST_F(IniFile, CommentsFollowTheirHeader)
{
    WriteFile(path,
             "top=1\n"
             ";about the server\n"
             ";second line\n"
             "[TavlioServer];header note\n"
             "statement=1;why\n"
             "[Pivora]\n"
             "udid=abc\n"
             ";dropped at the next save\n");
    // Changing one key writes the whole file anew, so the checks below show what happens to the
    // lines that were not touched. Comments stay with the header that follows them, and one with
    // no header after it is lost.
    Store().SetKeyValue(path, "Pivora", "Hostapd", std::string("x"));
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find(";about the server\n;second line\n[TavlioServer];header note\n"), std::string::npos) << text;
    EXPECT_NE(text.find("statement=1;why\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    EXPECT_NE(text.find("[default]\ntop=1\n"), std::string::npos) << text; // keys before any header
    EXPECT_EQ(Store().GetKeyValueString(path, "Pivora", "udid"), "abc");
    EXPECT_EQ(Store().GetKeyValueString(path, "TavlioServer", "statement"), "1");
}

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// Copies the parsed sections into sorted maps, so that two states can be compared with ==. A
// section without keys still gets an entry. A file that does not load gives an empty map, which
// callers must tell apart from a loaded one.
Sections ValuesOf(const std::string& path)
{
    Sections values;
    auto config = Store().GetConfig(path);
    if (config != nullptr) {
        for (const auto& section : config->mSections) {
            values[section.first].insert(section.second.begin(), section.second.end());
        }
    }
    return values;
}

// Matches whole lines only: "k=v" is not found in "k=v;note". The newline put in front lets the
// first line match too, and a last line without its newline does not count.
bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Lines whose parts, put together again, would read back differently: each save must write
// them as they were read, so neither the values nor the file change with repeated saves.
TEST_F(IniFile, UnchangedEntriesWrittenBackAsRead)
{
    struct Case {
        const char* file;
        std::vector<std::string> keptLines;
    };
    // The second file has no final newline, so the save has to add one for the line to be found.
    // In the last file the two [a] parts are merged, and j=3 moves up to the first.
    const Case cases[] = {
        {"[s]\nk;x=v\n", {"[s]", "k;x=v"}},
        {"O;G&", {"O;G&"}},
        {"[s]\nk=v;note\nalone\nk2=a=b\n", {"k=v;note", "alone", "k2=a=b"}},
        {"[s;note\nk=v\n", {"[s;note"}},
        {"[s;x];y\nk;=;\n", {"[s;x];y", "k;=;"}},
        {"[s]tail\nk=v\r\n", {"[s]tail", "k=v\r"}},
        {"[s]\ndup=first\ndup=second;c\n", {"dup=second;c"}},
        {"[a]\nk=1\n[b]\nk=2\n[a]\nj=3\n", {"[a]", "k=1", "j=3", "k=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(path, c.file);
        const Sections before = ValuesOf(path);
        ASSERT_FALSE(before.empty());
        std::string firstSave;
        for (int round = 0; round < 3; ++round) {
            // Setting a key in a section of its own forces a save without touching the entries
            // under test.
            Store().SetKeyValue(path, "Other", "unrelated", round);
            Sections after = ValuesOf(path);
            EXPECT_EQ(after["Other"]["unrelated"], std::to_string(round));
            // The added key is taken out again, and so is its section once empty, since before was
            // read without them.
            after["Other"].erase("unrelated");
            if (after["Other"].empty()) {
                after.erase("Other");
            }
            EXPECT_EQ(after, before) << "round " << round;
            const std::string text = ReadFile(path);
            for (const auto& line : c.keptLines) {
                EXPECT_TRUE(HasLine(text, line)) << line << " in\n" << text;
            }
            if (round == 0) {
                firstSave = text;
            } else {
                // The texts differ in the value of unrelated, so only the sizes are compared. This
                // works while the round number has a single digit.
                EXPECT_EQ(text.size(), firstSave.size()) << text;
            }
        }
    }
}

// A changed entry is written so that it reads back as set, and keeps its comment.
TEST_F(IniFile, ChangedEntriesReadBackAsSet)
{
    WriteFile(path, "[s]\nk=v;note\nk;x=v\nO;G&\n");
    Store().SetKeyValue(path, "s", "k", std::string("new"));
    // The new value contains both ";" and "=", yet must come back whole, although in a line like
    // "k=v;note" the ";" starts a comment.
    Store().SetKeyValue(path, "s", "k;x", std::string("w;z=1"));
    // This line had no "=" and served as its own value; it now has to carry a value different from
    // its key.
    Store().SetKeyValue(path, "s", "O;G&", std::string("Z"));
    const std::string text = ReadFile(path);
    EXPECT_TRUE(HasLine(text, "k=new;note")) << text;
    EXPECT_EQ(Store().GetKeyValueString(path, "s", "k"), "new");
    EXPECT_EQ(Store().GetKeyValueString(path, "s", "k;x"), "w;z=1");
    EXPECT_EQ(Store().GetKeyValueString(path, "s", "O;G&"), "Z");
}

// Names that a header or key line could not carry whole are refused; the file stays as it was.
TEST_F(IniFile, SetterRefusesNamesThatWouldNotReadBack)
{
    struct Case {
        const char* section;
        const char* key;
        bool accepted;
    };
    // "a]b" would end the header early and "a=b" would end the key early. A key starting with ";"
    // would read as a comment and one with "[" as a header, and a line break would split the line.
    // The same characters are harmless elsewhere, as in "s;x" or "k]".
    const Case cases[] = {
        {"s", "k", true},       {"s;x", "k", true},  {"s", "k;x", true},   {"s[", "k]", true},
        {"a]b", "k", false},    {"]", "k", false},   {"s", "a=b", false},  {"s", "=", false},
        {"s", ";k", false},     {"s", "[k", false},  {"s\n", "k", false}, {"s", "k\r", false},
        {"", "k", false},       {"s", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " / " + c.key);
        WriteFile(path, "[Pivora]\nudid=1\n");
        // The public check and the setter must agree, so each case is tried on both.
        EXPECT_EQ(IniParser::IsWritableName(c.section, c.key), c.accepted);
        Store().SetKeyValue(path, c.section, c.key, std::string("v"));
        if (c.accepted) {
            EXPECT_EQ(Store().GetKeyValueString(path, c.section, c.key), "v");
        } else {
            EXPECT_EQ(ReadFile(path), "[Pivora]\nudid=1\n");
        }
    }
}

// A save that cannot replace the file says so, and leaves no temporary file behind.
TEST_F(IniFile, FailedSaveIsReported)
{
    WriteFile(path, "[S]\nk=v\n");
    // Loaded while the file is still good, so that the save below has content to write and fails
    // only at replacing the path. The last check covers a path that was never loaded.
    ASSERT_EQ(Store().LoadIniFile(path), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A folder with something in it cannot be replaced by a file, not even by root, so the failure
    // does not depend on who runs the test.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    WriteFile(path + "/inside", "x");
    EXPECT_EQ(Store().Save(path), -1);
    EXPECT_EQ(ReadFile(path + "/inside"), "x");
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string> {"tavlio.conf"});
    EXPECT_EQ(Store().Save(dir / "never-loaded.conf"), -1);
}

// Another INI reader sees exactly the sections, keys and values we wrote.
TEST_F(IniFile, WrittenFileReadsBackInPythonsParser)
{
    WriteFile(path, "");
    // Some values hold characters that INI readers may treat specially, such as "=", ":" and "%",
    // as well as blanks and bytes outside ASCII.
    const std::map<std::string, std::map<std::string, std::string>> expected = {
        {"Pivora", {{"devicename", "Living room PC"}, {"udid", std::string(64, 'f')}, {"firstFlag", "true"},
                    {"fileStorePath", "/home/u/Desktop/My Files"}, {"downloadUrl", "https://x.example/a?b=c"},
                    {"Hostapd", "ssid:pass"}, {"showFont", "100%"}, {"name", "\xe5\xae\xa2\xe5\x8e\x85"}}},
        {"TavlioServer", {{"statement", "1"}, {"trustNum", "3"}}},
    };
    for (const auto& section : expected) {
        for (const auto& kv : section.second) {
            Store().SetKeyValue(path, section.first, kv.first, kv.second);
        }
    }
    std::string want;
    for (const auto& section : expected) {
        for (const auto& kv : section.second) {
            // The comparison is on plain text, so order matters: sections and keys come in the
            // sorted order of std::map, one tab-separated line for each key.
            want += section.first + "\t" + kv.first + "\t" + kv.second + "\n";
        }
    }
    std::string got;
    Launch dump;
    dump.argv = {"/usr/bin/python3", NEVRA_SOURCE_DIR "/tests/common/ini_dump.py", path};
    ASSERT_EQ(RunProgram(dump, &got), 0) << ReadFile(path);
    EXPECT_EQ(got, want);
}

// Two processes, and threads in each, change different keys at once: no change is lost, and a
// reader never meets a file that does not load.
TEST_F(IniFile, ConcurrentWritersLoseNothing)
{
    WriteFile(path, "[Start]\nk=v\n");
    const int processes = 2;
    const int threadsPerProcess = 2;
    const int keysPerThread = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        // The children are forked before this test starts any thread, and each starts its own
        // threads afterwards.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::thread> threads;
            for (int t = 0; t < threadsPerProcess; ++t) {
                // p and t are copied, because the loops go on changing them while the threads run.
                // Both threads of a process write to the same section, with key names such as
                // "p1t0k24" that do not collide.
                threads.emplace_back([this, p, t] {
                    for (int k = 0; k < keysPerThread; ++k) {
                        const std::string key = "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
                        IniParser::GetInstance().SetKeyValue(path, p == 0 ? "Pivora" : "TavlioServer", key, k);
                    }
                });
            }
            for (auto& th : threads) {
                th.join();
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int failedLoads = 0;
    int running = processes;
    while (running > 0) {
        // The parent keeps loading while the children save, so a half-written file would show up
        // as a failed load.
        if (Store().LoadIniFile(path) != 0) {
            ++failedLoads;
        }
        for (auto& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // Zero marks a child as collected. The pid > 0 test is then needed, because
                // waitpid with 0 would wait for any child in the process group.
                pid = 0;
                --running;
            }
        }
    }
    EXPECT_EQ(failedLoads, 0);
    for (int p = 0; p < processes; ++p) {
        for (int t = 0; t < threadsPerProcess; ++t) {
            for (int k = 0; k < keysPerThread; ++k) {
                const std::string key = "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
                // All 2 * 2 * 25 = 100 keys must be there. A writer that saved from an outdated
                // copy would have dropped keys another one had just added.
                EXPECT_EQ(Store().GetKeyValueInt(path, p == 0 ? "Pivora" : "TavlioServer", key), k) << key;
            }
        }
    }
    EXPECT_EQ(Store().GetKeyValueString(path, "Start", "k"), "v");
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string> {"tavlio.conf"});
}

} // namespace
