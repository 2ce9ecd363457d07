/*
 * Exercises DirOperator and FileOperator on a real file system, with each test working in a
 * temporary folder of its own. The HomeTree tests point HOME at that folder, so the per-user
 * folders are built there and can be checked by path and mode. The other tests cover link
 * handling, tree removal, and writes and reads at offsets, and compare both the returned status
 * and what is left on disk. HOME, PATH, the umask and the file-size limit belong to the whole
 * process, so they are either put back afterwards or changed in a forked child.
 */
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diroperator.h"
#include "errorcode.h"
#include "fileoperator.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::ModeOf;
using NevraTest::ReadFile;
using NevraTest::TempDir;
using NevraTest::WriteFile;

using Nevra::DirOperator;
using Nevra::FileOperator;
using namespace Nevra::ErrorCode;

// Uses lstat, so a dangling link counts as existing; stat would follow it and find nothing. The
// removal tests need this to see that a link itself is gone.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives each test an empty home folder and puts the former HOME back afterwards. The members are
// built before SetUp runs, so ops exists before HOME changes, and the tests count on it looking at
// HOME when a method is called.
class HomeTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        if (home != nullptr) {
            // Copied, because the pointer from getenv may no longer be valid once setenv has
            // changed HOME.
            mSavedHome = home;
            mHadHome = true;
        }
        ::setenv("HOME", dir.Path().c_str(), 1);
    }
    void TearDown() override
    {
        if (mHadHome) {
            ::setenv("HOME", mSavedHome.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    TempDir dir;
    DirOperator ops;

private:
    std::string mSavedHome;
    // Tells an unset HOME from an empty one, so that TearDown can unset it again instead of
    // leaving an empty value.
    bool mHadHome = false;
};

TEST_F(HomeTree, PerUserFoldersAreCreatedPrivate)
{
    const std::string home = dir.Path();
    EXPECT_EQ(ops.GetTavlioDir(), home + "/Tavlio/");
    EXPECT_EQ(ModeOf(home + "/Tavlio"), 0700u);
    // The second call finds the folder already there and must give the same path, trailing slash
    // included. The log folder below comes without that slash.
    EXPECT_EQ(ops.GetTavlioDir(), home + "/Tavlio/");

    EXPECT_EQ(ops.GetTavlioLogDir(), home + "/Tavlio/log");
    EXPECT_EQ(ModeOf(home + "/Tavlio/log"), 0700u);

    // Asking for these folders while they are missing gives an empty string and must not create
    // Pivora as a side effect; only CreateOthersDir does that.
    EXPECT_EQ(ops.GetOthersDir(), "");
    EXPECT_EQ(ops.GetConfDir(), "");
    EXPECT_FALSE(Exists(home + "/Tavlio/Pivora"));
    EXPECT_EQ(ops.CreateOthersDir(), 0);
    EXPECT_EQ(ops.GetOthersDir(), home + "/Tavlio/Pivora/others/");
    EXPECT_EQ(ModeOf(home + "/Tavlio/Pivora"), 0700u);
    EXPECT_EQ(ModeOf(home + "/Tavlio/Pivora/others"), 0700u);
    EXPECT_EQ(ops.CreateOthersDir(), 0);
}

TEST_F(HomeTree, LogFolderAloneCreatesBothLevels)
{
    // No earlier call has made the Tavlio folder here, so the parent level has to be created with
    // the private mode as well, not just the last one.
    EXPECT_EQ(ops.GetTavlioLogDir(), dir.Path() + "/Tavlio/log");
    EXPECT_EQ(ModeOf(dir.Path() + "/Tavlio"), 0700u);
}

TEST_F(HomeTree, UnusableHomeGivesNothingAndCreatesNothing)
{
    // The machine may already have such a folder, so the state is compared before and after. An
    // empty home put in front of "/Tavlio" would name exactly this path.
    const bool rootTreeBefore = Exists("/Tavlio");
    ::unsetenv("HOME");
    EXPECT_EQ(ops.GetUserDir(), "");
    EXPECT_EQ(ops.GetTavlioDir(), "");
    EXPECT_EQ(ops.GetTavlioLogDir(), "");
    EXPECT_EQ(ops.CreateOthersDir(), DirOperStatus::CREATE_DIR_FAILED);
    EXPECT_EQ(Exists("/Tavlio"), rootTreeBefore); // nothing made at the file-system root either

    // HOME now names a regular file, below which no folder can be made. The value is not empty, so
    // a test for an empty HOME alone would not catch this.
    WriteFile(dir / "file", "x");
    ::setenv("HOME", (dir / "file").c_str(), 1);
    EXPECT_EQ(ops.GetTavlioDir(), "");
    EXPECT_EQ(ops.CreateOthersDir(), DirOperStatus::CREATE_DIR_FAILED);
}

// The default folder for received files: what xdg-user-dirs says, and the home folder's Desktop
// where it is not installed or names no folder. The real xdg-user-dir, or a search path without it.
TEST_F(HomeTree, DesktopFolderFallsBackToHomeDesktop)
{
    const char* savedPath = std::getenv("PATH");
    const std::string path = savedPath != nullptr ? savedPath : "/usr/bin:/bin";
    const std::string home = dir.Path();
    const std::string bin = dir / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    // A search path with the shell's own tools but without xdg-user-dir.
    for (const char* tool : {"sh", "echo", "test"}) {
        ASSERT_EQ(::symlink(("/bin/" + std::string(tool)).c_str(), (bin + "/" + tool).c_str()), 0);
    }
    struct Case {
        const char* what;
        std::string searchPath;
        std::string userDirs;  // the user's ~/.config/user-dirs.dirs; empty: none
        std::string expected;
    };
    // The first case is the only one with an absolute folder to return. The last has the same
    // setting, but the tool that reads it is not on the search path, so the result is the home
    // folder's Desktop.
    const Case cases[] = {
        {"xdg-user-dirs with a folder set", path, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch"},
        {"xdg-user-dirs without a setting", path, "", home + "/Desktop"},
        {"xdg-user-dirs set to a relative name", path, "XDG_DESKTOP_DIR=\"Desk\"\n", home + "/Desktop"},
        {"xdg-user-dirs set to blanks", path, "XDG_DESKTOP_DIR=\" \"\n", home + "/Desktop"},
        {"xdg-user-dir not installed", bin, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Desktop"},
    };
    for (const Case& c : cases) {
        ::unlink((home + "/.config/user-dirs.dirs").c_str());
        // The file of the previous case has just been removed, so an empty userDirs really means
        // no file. The mkdir result is ignored because .config stays in place from one case to the
        // next.
        if (!c.userDirs.empty()) {
            ::mkdir((home + "/.config").c_str(), 0700);
            ASSERT_TRUE(WriteFile(home + "/.config/user-dirs.dirs", c.userDirs));
        }
        ::setenv("PATH", c.searchPath.c_str(), 1);
        EXPECT_EQ(ops.GetDesktopPath(), c.expected) << c.what;
        ::setenv("PATH", path.c_str(), 1);
    }
    // No home folder: nothing to fall back on.
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("HOME", (dir / "gone").c_str(), 1);
    // The folder "gone" is never created, so HOME is set but leads nowhere; the result must be
    // empty rather than a Desktop below a missing home.
    EXPECT_EQ(ops.GetDesktopPath(), "");
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(HomeTree, CreateDirectoriesTreatsDoubleSlashAsOne)
{
    EXPECT_EQ(ops.CreateDirectories(dir.Path() + "//a//b/"), 0);
    EXPECT_TRUE(ops.IsDirExist(dir / "a/b"));
    EXPECT_EQ(ModeOf(dir / "a"), 0700u);
    WriteFile(dir / "plain", "x");
    // A regular file in the middle of the path makes the call fail, while the empty path below has
    // nothing to create and counts as success.
    EXPECT_EQ(ops.CreateDirectories(dir / "plain/sub"), DirOperStatus::CREATE_DIR_FAILED);
    EXPECT_EQ(ops.CreateDirectories(""), 0);
}

TEST(PathTests, DirAndLinkPredicates)
{
    TempDir dir;
    DirOperator ops;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
    WriteFile(dir / "f", "x");
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "ld").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "lf").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);

    // The expected answers for one name. isFile follows links, isPathLink looks at the link itself
    // whatever it leads to, and isLinkToFile needs both a link and a regular file at its end. So
    // "lf" is true for all three, while "dangling" is a path link only.
    struct Case {
        const char* name;
        bool isDir;
        bool isPathLink;
        bool isFile;
        bool isLinkToFile;
    };
    const Case cases[] = {
        {"d", true, false, false, false},
        {"f", false, false, true, false},
        {"ld", true, true, false, false},
        {"lf", false, true, true, true},
        {"dangling", false, true, false, false},
        {"none", false, false, false, false},
    };
    const FileOperator& files = FileOperator::GetInstance();
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        EXPECT_EQ(ops.IsDirExist(path), c.isDir) << c.name;
        EXPECT_EQ(ops.IsPathLink(path), c.isPathLink) << c.name;
        EXPECT_EQ(files.IsFileExist(path), c.isFile) << c.name;
        EXPECT_EQ(files.IsLinkExist(path), c.isLinkToFile) << c.name;
    }
}

TEST(PathTests, FolderWithoutWriteLacksAllModes)
{
    // Root passes permission checks whatever the mode bits say, so the 0500 folder would look
    // writable.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write everywhere";
    }
    TempDir dir;
    DirOperator ops;
    ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0500), 0);
    EXPECT_FALSE(ops.IsFileHasAllMode(dir / "ro"));
    EXPECT_TRUE(ops.IsFileHasAllMode(dir.Path()));
}

TEST(RemoveDir, RemovesTreeButNeverFollowsLinks)
{
    TempDir dir;
    DirOperator ops;
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    WriteFile(outside + "/keep", "keep");

    const std::string tree = dir / "tree";
    ASSERT_EQ(ops.CreateDirectories(tree + "/a/b/c"), 0);
    WriteFile(tree + "/f1", "1");
    WriteFile(tree + "/a/b/f2", "2");
    // Two links lead out of the tree, one to a folder and one to a file. Following either would
    // remove or empty something in outside, which the read of keep afterwards would show.
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tree + "/a/b/c/linkfile").c_str()), 0);
    // Opening a fifo for reading normally blocks until a writer appears, so a removal that opened
    // each entry that way would hang here.
    ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);

    EXPECT_EQ(ops.RemoveDir(tree), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");

    // A link given as the folder: only the link goes.
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(ops.RemoveDir(link), 0);
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");

    // RemoveDir reports failure as the negated code, unlike CreateDirectories, which returns the
    // positive one.
    EXPECT_EQ(ops.RemoveDir(dir / "missing"), -DirOperStatus::REMOVE_DIR_FAILED);
}

// A folder inside the tree is swapped for a link to an outside folder while the removal runs:
// whatever the timing, the outside folder keeps its content.
TEST(RemoveDir, FolderSwappedForLinkDuringRemoval)
{
    TempDir dir;
    DirOperator ops;
    const std::string outside = dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    for (int i = 0; i < 20; ++i) {
        WriteFile(outside + "/keep" + std::to_string(i), "keep");
    }
    for (int round = 0; round < 40; ++round) {
        const std::string tree = dir / ("tree" + std::to_string(round));
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(ops.CreateDirectories(tree + "/d" + std::to_string(i) + "/sub"), 0);
            WriteFile(tree + "/d" + std::to_string(i) + "/sub/f", "x");
        }
        std::atomic<bool> stop{false};
        // From here to the join there must be no ASSERT: it would return from the test while the
        // thread is still joinable, and destroying such a std::thread ends the program.
        std::thread swapper([&] {
            int i = 0;
            while (!stop.load()) {
                const std::string victim = tree + "/d" + std::to_string(i % 20);
                // The aside name holds the round and the ever-growing i, so it is not reused. It
                // lies outside the tree but in the same temporary folder, which keeps the rename
                // within one file system and out of reach of the removal.
                const std::string aside = dir / ("aside" + std::to_string(round) + "_" + std::to_string(i));
                if (::rename(victim.c_str(), aside.c_str()) == 0) {
                    (void)::symlink(outside.c_str(), victim.c_str());
                }
                ++i;
            }
        });
        (void)ops.RemoveDir(tree);
        stop = true;
        // The thread loops until stop is set, so joining before that would wait forever. The
        // result of RemoveDir is ignored because a swap may make it fail; only the outside files
        // matter.
        swapper.join();
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(ReadFile(outside + "/keep" + std::to_string(i)), "keep") << "round " << round;
        }
    }
}

TEST(FilePrimitives, WriteModes)
{
    TempDir dir;
    const FileOperator& files = FileOperator::GetInstance();
    struct Case {
        const char* mode;
        const char* before; // nullptr: no file yet
        unsigned int offset;
        int status;
        std::string after; // content afterwards; "-" for no file
    };
    // The four bytes of "data" at offset 2 replace "2345", which gives "01data6789". In a new
    // file, offset 4 leaves four zero bytes in front. "app" ignores the offset and writes at the
    // end. "text" and "in" are refused, and the refusal must neither create a file nor change one.
    const Case cases[] = {
        {"out", nullptr, 4, 0, std::string(4, '\0') + "data"},
        // A write at an offset keeps what lies before and after it; one from the start replaces.
        {"out", "0123456789", 2, 0, "01data6789"},
        {"binary", "0123456789", 0, 0, "data"},
        {"binary", "0123456789", 6, 0, "012345data"},
        {"ate", "0123456789", 1, 0, "0data56789"},
        {"app", "abc", 1, 0, "abcdata"},
        {"app", nullptr, 0, 0, "data"},
        {"text", nullptr, 0, FileOperStatus::WRITE_FILE_FAILED, "-"},
        {"in", "abc", 0, FileOperStatus::WRITE_FILE_FAILED, "abc"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh file name, so no content carries over from the case before.
        const std::string path = dir / ("f" + std::to_string(n++));
        if (c.before != nullptr) {
            WriteFile(path, c.before);
        }
        EXPECT_EQ(files.WriteToFileForce(path, "data", c.offset, c.mode, 0600), c.status) << c.mode;
        if (c.after == "-") {
            EXPECT_FALSE(Exists(path)) << c.mode;
        } else {
            EXPECT_EQ(ReadFile(path), c.after) << c.mode << " at " << c.offset;
        }
    }
    WriteFile(dir / "keep", "keep");
    // Empty data is an error, not a way to empty the file: the old content has to survive.
    EXPECT_EQ(files.WriteToFileForce(dir / "keep", "", 0, "out", 0600), FileOperStatus::WRITE_FILE_FAILED);
    EXPECT_EQ(ReadFile(dir / "keep"), "keep");

    // WriteToFile works only on a file that exists, whereas WriteToFileForce also creates one.
    EXPECT_EQ(files.WriteToFile(dir / "missing", "data", 0, "out", 0600), FileOperStatus::INVALID_FILE_PATH);
    EXPECT_FALSE(Exists(dir / "missing"));
    EXPECT_EQ(files.WriteToFile(dir / "keep", "new", 0, "out", 0600), 0);
    EXPECT_EQ(ReadFile(dir / "keep"), "new");
}

TEST(FilePrimitives, SecretFilesArePrivateAndLinksRefused)
{
    TempDir dir;
    const FileOperator& files = FileOperator::GetInstance();
    // With no mask, a file created with default permissions would be open to others, so the 0600
    // seen below must come from the mode passed in.
    mode_t oldMask = ::umask(0);
    EXPECT_EQ(files.WriteToFileForce(dir / "new", "secret", 0, "out", 0600), 0);
    EXPECT_EQ(ModeOf(dir / "new"), 0600u);
    WriteFile(dir / "open", "x");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0644), 0);
    EXPECT_EQ(files.WriteToFileForce(dir / "open", "secret", 0, "out", 0600), 0);
    // The mode argument also applies to an existing file: 0644 is tightened to 0600 by the write.
    EXPECT_EQ(ModeOf(dir / "open"), 0600u);
    ::umask(oldMask);

    WriteFile(dir / "victim", "victim");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(files.WriteToFileForce(dir / "link", "secret", 0, "out", 0600), FileOperStatus::WRITE_FILE_FAILED);
    EXPECT_EQ(ReadFile(dir / "victim"), "victim");
}

TEST(FilePrimitives, WriteErrorIsReported)
{
    TempDir dir;
    const std::string path = dir / "limited";
    // The limit is set in a child, since in the test process it would also stop later tests from
    // writing.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file-size limit makes the write fail after a successful open.
        std::signal(SIGXFSZ, SIG_IGN);
        // Ten bytes are allowed and 100 are written. With SIGXFSZ ignored, the write returns an
        // error; by default the signal would kill the child.
        struct rlimit limit {10, 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child reports through its exit status, and _exit keeps it from running the parent's
        // cleanup or the remaining tests.
        int ret = FileOperator::GetInstance().WriteToFileForce(path, std::string(100, 'x'), 0, "out", 0600);
        ::_exit(ret == FileOperStatus::WRITE_FILE_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FilePrimitives, Reads)
{
    TempDir dir;
    const FileOperator& files = FileOperator::GetInstance();
    WriteFile(dir / "data", "0123456789");
    char buffer[16] = {0};
    // The arguments after the buffer are length and offset: 4 bytes from offset 3 give "3456".
    // Fewer bytes than asked is no error: from offset 8 only 2 are left, and beyond the end there
    // are 0. A null buffer, a write mode or a missing file gives -1.
    EXPECT_EQ(files.ReadFile(dir / "data", buffer, 4, 3, "in"), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    EXPECT_EQ(files.ReadFile(dir / "data", buffer, 16, 8, "binary"), 2);
    EXPECT_EQ(files.ReadFile(dir / "data", buffer, 4, 50, "in"), 0);
    EXPECT_EQ(files.ReadFile(dir / "data", nullptr, 4, 0, "in"), -1);
    EXPECT_EQ(files.ReadFile(dir / "data", buffer, 4, 0, "out"), -1);
    EXPECT_EQ(files.ReadFile(dir / "missing", buffer, 4, 0, "in"), -1);

    WriteFile(dir / "lines", "one\n\ntwo\nthree\nfour");
    // The line overload appends to the vector, which the entry already in it shows.
    std::vector<std::string> lines {"kept"};
    EXPECT_EQ(files.ReadFile(dir / "lines", 3, 0, lines, "in"), 0);
    EXPECT_EQ(lines, (std::vector<std::string> {"kept", "one", "two"})); // the empty line counts
    lines.clear();
    // The second number is a byte offset: "one" and its newline take 4 bytes, so reading starts at
    // the empty line, which is dropped. The last line is returned although no newline ends it.
    EXPECT_EQ(files.ReadFile(dir / "lines", 10, 4, lines, "binary"), 0);
    EXPECT_EQ(lines, (std::vector<std::string> {"two", "three", "four"}));
    EXPECT_EQ(files.ReadFile(dir / "lines", 10, 0, lines, "app"), -1);
    EXPECT_EQ(files.ReadFile(dir / "missing", 10, 0, lines, "in"), -1);

    EXPECT_EQ(files.FileSize(dir / "data"), 10);
    EXPECT_EQ(files.FileSize(dir / "missing"), -1);
}

} // namespace
