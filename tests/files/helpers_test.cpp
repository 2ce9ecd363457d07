// The manager's rules that need no phone: check-code text, free names, free space, size limits,
// links on a path and offered names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "fileshare/filesharemanager.h"
#include "tempdir.h"
#include "testutils.h"

using Nevra::FileShareManager;

namespace {

TEST(FileShareRules, CheckCodeTextDropsLeadingZeros)
{
    const unsigned char bytes[] = {0x0a, 0x00, 0xff, 0x10};
    EXPECT_EQ(FileShareManager::CheckCodeText(bytes, 4), "a0ff10");
    NevraTest::TempDir dir;
    ASSERT_TRUE(NevraTest::WriteFile(dir / "abc", "abc"));
    // sha256("abc") holds the bytes 01, 03 and 00, written as one character each.
    EXPECT_EQ(FileShareManager::GetFileCheckCode(dir / "abc"),
              "ba7816bf8f1cfea414140de5dae2223b0361a396177a9cb410ff61f2015ad");
    EXPECT_EQ(FileShareManager::GetFileCheckCode(dir / "missing"), "");
}

TEST(FileShareRules, SameNames)
{
    struct Case {
        const char* name;
        unsigned int n;
        const char* path;
    };
    const Case cases[] = {
        {"report.pdf", 0, "/d/report.pdf"}, {"report.pdf", 1, "/d/report(1).pdf"}, {"report.pdf", 2, "/d/report(2).pdf"},
        {"README", 1, "/d/README(1)"},      {"a.tar.gz", 1, "/d/a.tar(1).gz"},      {".bashrc", 1, "/d/(1).bashrc"},
        {"x.", 3, "/d/x(3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileShareManager::SameName("/d", c.name, c.n), c.path) << c.name << " " << c.n;
    }
    // A dot in the folder's name never counts.
    EXPECT_EQ(FileShareManager::SameName("/my.files", "README", 1), "/my.files/README(1)");
}

TEST(FileShareRules, OfferedNames)
{
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"a.txt", true}, {"..x", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"../x", false},
        {std::string("a\0b", 3), false},
        // Control characters and bytes that are not UTF-8 never reach the save folder.
        {"a\nb.txt", false}, {"tab\tx", false}, {"del\x7f", false}, {"next\xc2\x85line", false},
        {"\xff.txt", false}, {"cut\xe6\x97", false}, {"overlong\xc0\xaf", false},
        {"surrogate\xed\xa0\x80", false}, {"past\xf4\x90\x80\x80", false},
        // Valid UTF-8 that shows as another name: the bidirectional marks, embeddings,
        // overrides and isolates, the line and paragraph separators, the byte-order mark.
        {"photo\xe2\x80\xaegpj.exe", false},                      // U+202E, shows as photoexe.jpg
        {"a\xd8\x9c.txt", false},                                  // U+061C
        {"a\xe2\x80\x8e.txt", false}, {"a\xe2\x80\x8f.txt", false},  // U+200E, U+200F
        {"a\xe2\x80\xaa.txt", false}, {"a\xe2\x80\xab.txt", false},  // U+202A, U+202B
        {"a\xe2\x80\xac.txt", false}, {"a\xe2\x80\xad.txt", false},  // U+202C, U+202D
        {"a\xe2\x81\xa6.txt", false}, {"a\xe2\x81\xa7.txt", false},  // U+2066, U+2067
        {"a\xe2\x81\xa8.txt", false}, {"a\xe2\x81\xa9.txt", false},  // U+2068, U+2069
        {"line\xe2\x80\xa8two", false}, {"para\xe2\x80\xa9two", false},  // U+2028, U+2029
        {"\xef\xbb\xbf" "bom.txt", false}, {"mid\xef\xbb\xbf.txt", false},  // U+FEFF
        // Everything else stays accepted.
        {"Gr\xc3\xbc\xc3\x9f" "e an alle.txt", true}, {"\xe6\x97\xa5\xe6\x9c\xac.txt", true},
        {"\xf0\x9f\x98\x80.png", true}, {"a b (1)~!#$%&'.x", true}, {std::string(255, 'n'), true},
        // Joiners and emoji sequences: a family (ZWJ), a Persian word (ZWNJ), a heart with its
        // emoji selector, a thumb with a skin tone, a flag pair and a subdivision flag (tags).
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7.jpg", true},
        {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85.txt", true},
        {"\xe2\x9d\xa4\xef\xb8\x8f.png", true}, {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd.png", true},
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa.png", true},
        {"\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xa7"
         "\xf3\xa0\x81\xbf.png",
         true},
        // The neighbours of the refused ranges.
        {"a\xe2\x80\xa7" "b", true}, {"a\xe2\x80\xaf" "b", true}, {"a\xe2\x81\xa5" "b", true},
        {"a\xef\xbb\xbe" "b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileShareManager::IsPlainFileName(c.name), c.plain) << c.name;
    }
}

TEST(FileShareRules, FreeSpaceAndSizeLimits)
{
    struct Case {
        unsigned long long size;
        unsigned long long available;
        bool enough;
    };
    const Case cases[] = {
        {94, 100, true},  {95, 100, false}, {950, 1000, false}, {949, 1000, true},
        {94, 99, false},  {93, 99, true},  // 95 % of 99 is 94.05, rounded down to 94
        {1, 0, false},    {0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileShareManager::IsSpaceEnough(c.size, c.available), c.enough) << c.size << "/" << c.available;
    }
    EXPECT_EQ(FileShareManager::SendSizeLimit("4.4"), 150000000ULL);
    EXPECT_EQ(FileShareManager::SendSizeLimit("5.10"), 157286400ULL);
    EXPECT_EQ(FileShareManager::SendSizeLimit(""), 157286400ULL);
}

TEST(FileShareRules, LinksOnThePath)
{
    NevraTest::TempDir dir;
    std::string real = dir / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((real + "/a").c_str(), 0700), 0);
    ASSERT_TRUE(NevraTest::WriteFile(real + "/a/b.txt", "x"));
    ASSERT_EQ(symlink(real.c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(FileShareManager::PathHasLink(real + "/a/b.txt"));
    EXPECT_TRUE(FileShareManager::PathHasLink(dir / "link/a/b.txt"));
    EXPECT_TRUE(FileShareManager::PathHasLink(dir / "link"));
    EXPECT_FALSE(FileShareManager::PathHasLink("/"));
    EXPECT_FALSE(FileShareManager::PathHasLink(""));
    EXPECT_FALSE(FileShareManager::PathHasLink("relative"));
}

}  // namespace
