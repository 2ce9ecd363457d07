// Each test drives a Nevra::Logger at a file in a throwaway folder, then reads the file back and
// compares its lines with the exact text expected. A line is checked in two halves: the time stamp
// by shape alone, since its value changes from run to run, and the rest literally. The tests set
// up what the logger meets at its path (nothing, a file over the size limit, links, folders) and
// check both the log and the bystander files that must stay as they were. All but the last build
// their own logger; that one uses the process-wide instance, and LOG_TAG is the tag its macro line
// carries.
#define LOG_TAG "LOGTEST"
#include "logger.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::ModeOf;
using NevraTest::ReadFile;
using NevraTest::TempDir;
using NevraTest::WriteFile;

// Splits at newlines. The newline that ends the text adds no empty entry, and a last line without
// one is still returned, so a test that cares about the final newline has to look at the raw text.
// Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// "[yy-mm-dd HH:MM:SS.uuuuuu] " with digits where digits belong.
bool HasTimestamp(const std::string& line)
{
    // Only the shape is compared, not the ranges: "[99-99-99 99:99:99.999999] " would pass as
    // well.
    const std::string shape = "[dd-dd-dd dd:dd:dd.dddddd] ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char above 127 can be, hence the
        // cast.
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The line after its time stamp, or "" for a line without a well-formed one.
std::string AfterTimestamp(const std::string& line)
{
    // 27 is the length of the shape in HasTimestamp, trailing space included; the two must change
    // together.
    return HasTimestamp(line) ? line.substr(27) : "";
}

class LoggerFile : public ::testing::Test {
protected:
    // Must stay above path: members are initialised in declaration order, and path is built from
    // dir.
    TempDir dir;
    std::string path = dir / "test.log";
};

TEST_F(LoggerFile, LevelsAndLineFormat)
{
    struct Case {
        int level;
        const char* expected; // nullptr: nothing is written
    };
    // Levels below 2 leave no trace, while 6, one past the highest named level, is still written
    // with a blank in place of the name.
    const Case cases[] = {
        {-3, nullptr},
        {0, nullptr},
        {1, nullptr},
        {2, "[INFO] [src.cpp:12] TAG: value 2"},
        {3, "[WARNING] [src.cpp:12] TAG: value 3"},
        {4, "[ERROR] [src.cpp:12] TAG: value 4"},
        {5, "[CRITICAL] [src.cpp:12] TAG: value 5"},
        {6, "[ ] [src.cpp:12] TAG: value 6"},
    };
    Nevra::Logger logger;
    logger.Init(path);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        logger.WriteLog(c.level, "src.cpp", 12, "TAG", "value %d", c.level);
        if (c.expected != nullptr) {
            expected.push_back(c.expected);
        }
    }
    std::string text = ReadFile(path);
    // Stops here on an empty file, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = Lines(text);
    // Both vectors are indexed by the same i below, so a differing count has to end the test. It
    // also reveals a level that should have been dropped.
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(HasTimestamp(lines[i])) << lines[i];
        EXPECT_EQ(AfterTimestamp(lines[i]), expected[i]);
    }
}

TEST_F(LoggerFile, OverlongMessageIsDroppedWhole)
{
    Nevra::Logger logger;
    logger.Init(path);
    // The limit applies to the formatted message alone: with 4095 characters the line still goes
    // out with its full prefix on top, and one character more loses the entire line instead of
    // cutting it short.
    const std::string fits(4095, 'a');
    const std::string tooLong(4096, 'b');
    logger.WriteLog(2, "s", 1, "T", "%s", fits.c_str());
    logger.WriteLog(2, "s", 2, "T", "%s", tooLong.c_str());
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterTimestamp(lines[0]), "[INFO] [s:1] T: " + fits);
}

TEST_F(LoggerFile, LinesBeforeInitAreLost)
{
    Nevra::Logger logger;
    // Writing before Init must neither crash nor be kept for later: only the second message turns
    // up.
    logger.WriteLog(3, "s", 1, "T", "early");
    logger.Init(path);
    logger.WriteLog(3, "s", 2, "T", "late");
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterTimestamp(lines[0]), "[WARNING] [s:2] T: late");
}

TEST_F(LoggerFile, RotatesOnlyOnceLargerThanThreshold)
{
    // 32 * 1024 * 1024 bytes. A file of exactly this size is not yet rotated.
    const off_t threshold = 33554432;
    WriteFile(path, "");
    // Extends the empty file to the threshold without writing 32 MiB of data.
    ASSERT_EQ(::truncate(path.c_str(), threshold), 0);
    // An older backup, and a link at the backup name: rotation replaces the name, never the target.
    const std::string victim = dir / "victim";
    WriteFile(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".old").c_str()), 0);

    Nevra::Logger logger;
    logger.Init(path);
    // The size equals the threshold, so this line is appended and pushes the file just past it.
    // The next write is the one that rotates.
    logger.WriteLog(2, "s", 1, "T", "at threshold");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const off_t grown = st.st_size;
    EXPECT_GT(grown, threshold);
    EXPECT_EQ(ReadFile(victim), "keep me");

    // Rotation comes before the write, so the new file holds this line alone and the backup keeps
    // the full grown size.
    logger.WriteLog(2, "s", 2, "T", "after rotation");
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(AfterTimestamp(lines[0]), "[INFO] [s:2] T: after rotation");

    struct stat old {};
    // lstat looks at the name itself; stat would follow a link left there and report on the
    // victim.
    ASSERT_EQ(::lstat((path + ".old").c_str(), &old), 0);
    EXPECT_TRUE(S_ISREG(old.st_mode));
    EXPECT_EQ(old.st_size, grown);
    EXPECT_EQ(old.st_mode & 07777, 0600u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(LoggerFile, FileIsPrivateWhateverItWasBefore)
{
    // With the mask cleared, nothing but the logger can narrow the mode of the new file to 0600.
    // The mask belongs to the whole process, so it is put back below.
    mode_t oldMask = ::umask(0);
    {
        Nevra::Logger logger;
        logger.Init(path);
        logger.WriteLog(2, "s", 1, "T", "new");
    }
    EXPECT_EQ(ModeOf(path), 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        // A second logger meets the file already there and widened to 0644: it has to tighten the
        // mode and still keep the first line.
        Nevra::Logger logger;
        logger.Init(path);
        logger.WriteLog(2, "s", 2, "T", "kept");
    }
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(Lines(ReadFile(path)).size(), 2u); // appended, not emptied
}

TEST_F(LoggerFile, WhatStandsAtThePathIsReplacedNeverFollowed)
{
    const std::string victim = dir / "victim.txt";
    const std::string victimDir = dir / "victimdir";
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0700), 0);
    WriteFile(victimDir + "/inside", "inside");

    struct Case {
        const char* what;
        // Run inside the loop, not when the table is built, since all four use the same path and
        // each needs it cleared by the unlink that ends the round before.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a file", [&] { WriteFile(victim, "secret"); ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0); }},
        {"link to a folder", [&] { ASSERT_EQ(::symlink(victimDir.c_str(), path.c_str()), 0); }},
        {"folder with content", [&] {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0700), 0);
             WriteFile(path + "/sub/f", "x");
             // A recursive removal has to delete this link itself. Descending through it would
             // empty victimdir, which the last check would notice.
             ASSERT_EQ(::symlink(victimDir.c_str(), (path + "/sub/link").c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        Nevra::Logger logger;
        logger.Init(path);
        logger.WriteLog(4, "s", 7, "T", "line");
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::vector<std::string> lines = Lines(ReadFile(path));
        // Exactly one line also shows that no content of a link's target ended up in the log.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(AfterTimestamp(lines[0]), "[ERROR] [s:7] T: line");
        ::unlink(path.c_str());
    }
    EXPECT_EQ(ReadFile(victim), "secret");
    // Opening a dangling link for creation would make its target, so the absence of "nowhere"
    // proves that the link was not followed.
    EXPECT_FALSE(::access((dir / "nowhere").c_str(), F_OK) == 0);
    EXPECT_EQ(ReadFile(victimDir + "/inside"), "inside");
}

// The log's folder reached through a link, or another user's: refused, and nothing in it is
// removed or written, whatever stands at the file's name there.
TEST_F(LoggerFile, FolderThatIsALinkOrAnotherUsersIsRefused)
{
    const std::string victimDir = dir / "victimdir";
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0755), 0);
    // A folder with content at the log's name would be cleared away if the parent were accepted,
    // as the previous test shows, so its survival proves that the refusal comes first.
    ASSERT_EQ(::mkdir((victimDir + "/app.log").c_str(), 0700), 0);
    WriteFile(victimDir + "/app.log/inside", "inside");
    const std::string linked = dir / "linked";
    ASSERT_EQ(::symlink(victimDir.c_str(), linked.c_str()), 0);
    std::vector<std::string> folders = {linked};
    // Only root can give a folder to another user.
    if (::geteuid() == 0) {
        const std::string others = dir / "others";
        ASSERT_EQ(::mkdir(others.c_str(), 0777), 0);
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(::chown(others.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        folders.push_back(others);
    }
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        Nevra::Logger logger;
        EXPECT_FALSE(logger.Init(folder + "/app.log"));
        // After a refused Init the logger can still be called, and the line goes nowhere.
        logger.WriteLog(4, "s", 7, "T", "line");
    }
    EXPECT_EQ(ReadFile(victimDir + "/app.log/inside"), "inside");
    // The counterpart: a plain folder of our own is accepted, so the refusals above are due to the
    // folder.
    Nevra::Logger logger;
    EXPECT_TRUE(logger.Init(path));
}

TEST_F(LoggerFile, ConcurrentWritersKeepEveryLineWhole)
{
    Nevra::Logger logger;
    logger.Init(path);
    const int threads = 8;
    const int perThread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while workers run; the logger is
        // shared by reference and outlives them, as they are joined below.
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i) {
                // Lengths vary so that a torn or interleaved line cannot look whole by accident.
                std::string pad(static_cast<size_t>(1 + (i * 37 + t * 11) % 300), static_cast<char>('a' + t));
                logger.WriteLog(2, "w", t, "T", "%d-%d %s", t, i, pad.c_str());
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::set<std::string> seen;
    for (const auto& line : Lines(ReadFile(path))) {
        std::string rest = AfterTimestamp(line);
        ASSERT_EQ(rest.rfind("[INFO] [w:", 0), 0u) << line;
        int t = -1;
        int i = -1;
        char tail[400] = {0};
        // The result is 3, not 4, because %*d is skipped and not counted. The 399 leaves room for
        // the terminator in tail, and pads reach at most 300, so a longer, merged one would show.
        ASSERT_EQ(std::sscanf(rest.c_str(), "[INFO] [w:%*d] T: %d-%d %399s", &t, &i, tail), 3) << line;
        // The pad is recomputed from the numbers read: t = 2, i = 10 gives 1 + 392 % 300 = 93
        // times 'c'. Keep the formula equal to the writer's.
        std::string pad(static_cast<size_t>(1 + (i * 37 + t * 11) % 300), static_cast<char>('a' + t));
        EXPECT_EQ(std::string(tail), pad) << line;
        EXPECT_TRUE(seen.insert(std::to_string(t) + "-" + std::to_string(i)).second) << line;
    }
    // Duplicates fail above, so 8 * 400 = 3200 distinct pairs mean that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

// The C entry points and the call-site macros write through the process's one logger.
TEST_F(LoggerFile, CFunctionsAndMacrosUseTheSharedLogger)
{
    Nevra::Logger* shared = Singleton<Nevra::Logger>::GetInstance();
    ASSERT_NE(shared, nullptr);
    shared->Init(path);

    // These calls have no source line to give: the function name takes the file's place and the
    // number is 0. Of the six calls, the debug one and those with a null tag, function or format
    // write nothing.
    CLogWarn("TAG", "Fn", "%d", 5);
    CLogDebug("TAG", "Fn", "%d", 1);
    CLogInfo(nullptr, "Fn", "x");
    CLogError("TAG", nullptr, "x");
    CLogError("TAG", "Fn", nullptr);
    CLogError("TAG", "Fn", "%s", "percent %d stays");
    // Has to stay directly above LOG_INFO: anything put between them, even a comment, shifts the
    // line number expected below.
    const int line = __LINE__ + 1;
    LOG_INFO("from macro %s", "ok");
    LOG_DEBUG("never");

    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(AfterTimestamp(lines[0]), "[WARNING] [Fn:0] TAG: 5");
    EXPECT_EQ(AfterTimestamp(lines[1]), "[ERROR] [Fn:0] TAG: percent %d stays");
    EXPECT_EQ(AfterTimestamp(lines[2]), "[INFO] [logger_test.cpp:" + std::to_string(line) + "] LOGTEST: from macro ok");
}

} // namespace
