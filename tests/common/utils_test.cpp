/*
 * Pins down the behaviour of the Utils helpers, mostly with tables that pair an input with the
 * expected result. The first group runs real shell commands and checks trimming, refusal, long
 * output and inherited descriptors. The others cover text helpers, kernel version detection and
 * the validators. Each table loop prints the failing input, so a new rule usually needs just one
 * more row.
 */
#include "utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logger.h"
#include "tempdir.h"

namespace {

using NevraTest::TempDir;

using Nevra::Utils;

TEST(ShellRunner, OutputRules)
{
    struct Case {
        const char* command;
        const char* output;
    };
    // The final line feed goes first, then blanks at both ends: "  x  \n" becomes "  x  " and then
    // "x". With "x\n\n" one line feed stays, since a single one is removed and line feeds are not
    // blanks.
    const Case cases[] = {
        {"printf 'a\\nb\\n'", "a\nb"},
        {"printf 'a\\nb'", "a\nb"},       // only a final line feed goes
        {"printf 'x\\n\\n'", "x\n"},
        {"printf '  x  \\n'", "x"},
        {"printf '\\tx\\n'", "\tx"},      // only blanks are trimmed
        {"printf '   \\n'", ""},
        {"true", ""},
        {"echo text; exit 1", ""},        // a failing command gives nothing
        {"echo text; kill -9 $$", ""},    // so does one ended by a signal
        {"", ""},
        {"ls ./x", ""},                   // refused before anything runs
        {"cat ../y", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::ExecutePopenAndReturn(c.command), c.output) << c.command;
    }
}

TEST(ShellRunner, RefusedCommandStartsNoProcess)
{
    TempDir dir;
    const std::string marker = dir / "ran";
    // The touch stands before the refused part. Had a shell started, the marker file would exist,
    // which an empty result alone could not show.
    EXPECT_EQ(Utils::ExecutePopenAndReturn("touch " + marker + " && ls ./"), "");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ShellRunner, LongOutputArrivesWhole)
{
    // Lines longer than the runner's read buffer must not be cut or doubled.
    std::string out = Utils::ExecutePopenAndReturn("head -c 5000 /dev/zero | tr '\\0' y; echo; echo z");
    // The first echo ends the line of 5000 letters and the second gives z. Its line feed is the
    // final one and is trimmed, so the text ends in z.
    EXPECT_EQ(out, std::string(5000, 'y') + "\nz");
}

// Private descriptors (the log file here) must not leak into the commands the runner starts.
TEST(ShellRunner, ChildInheritsNoPrivateDescriptor)
{
    TempDir dir;
    Nevra::Logger logger;
    logger.Init(dir / "private.log");
    // Here $$ is the shell that the runner started, and the long listing prints the target of each
    // descriptor, so an inherited log file would show up by name.
    std::string fds = Utils::ExecutePopenAndReturn("ls -l /proc/$$/fd/");
    // Without this check a refused or failed command, which gives an empty string, would let the
    // search below pass for nothing.
    EXPECT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("private.log"), std::string::npos) << fds;
}

TEST(Strings, GenerateUUID)
{
    std::string a = Utils::GenerateUUID();
    ASSERT_EQ(a.size(), 36u) << a;
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 lower-case hex digits; 36
    // characters less 4 dashes leave the 32 checked at the end.
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-') << a;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i]))) << a;
        }
    }
    EXPECT_NE(a, Utils::GenerateUUID());
    EXPECT_EQ(Utils::DeleteSubStr(a, "-").size(), 32u);
}

TEST(Strings, DeleteSubStr)
{
    struct Case {
        const char* text;
        const char* sub;
        const char* result;
    };
    // In "aabb" removing the inner "ab" leaves a new "ab", which must go too, so one pass over the
    // text is not enough. An empty substring leaves the text as it is.
    const Case cases[] = {
        {"a-b-c", "-", "abc"}, {"aabb", "ab", ""}, {"abc", "x", "abc"}, {"", "x", ""}, {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::DeleteSubStr(c.text, c.sub), c.result) << c.text << " / " << c.sub;
    }
}

TEST(Strings, String2HexString)
{
    EXPECT_EQ(Utils::String2HexString("abc"), "616263");
    // The length is given because the leading zero byte would otherwise end the string. The byte
    // 0xff catches a signed char that is widened to ffffffff.
    EXPECT_EQ(Utils::String2HexString(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(Utils::String2HexString(""), "");
}

TEST(Strings, Split)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* sep;
        V fields;
    };
    // Leading and inner empty fields are kept, but the one after a trailing separator is dropped:
    // "a::b::" gives two fields, not three. An empty separator yields the whole text as one field.
    const Case cases[] = {
        {"a  b", " ", {"a", "", "b"}},
        {" a", " ", {"", "a"}},
        {"a ", " ", {"a"}},
        {"", " ", {}},
        {"abc", ",", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
        {"a:b", "::", {"a:b"}}, // the whole separator, not any of its characters
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::Split(c.text, c.sep), c.fields) << "'" << c.text << "' by '" << c.sep << "'";
    }
}

TEST(KernelVersion, FromVersionText)
{
    struct Case {
        const char* text;
        const char* version;
    };
    // The number must match as a whole, so 4.44 and 14.4 are not 4.4, and a known number without
    // "kylin" in the text is still "other".
    const Case cases[] = {
        {"Linux version 4.4.131-20200710.kylin.desktop-generic (buildd@x) #1 SMP", "4.4"},
        {"Linux version 5.4.18-35-generic (kylin@x) #1 SMP", "5.4"},
        {"Linux version 5.4.40-kylin (x) #1", "5.4"}, // contains "4.4" as text, but is 5.4
        {"Linux version 4.44.1-kylin #1", "other"},
        {"Linux version 14.4.1-kylin #1", "other"},
        {"Linux version 5.10.0-8-KYLIN-desktop #1", "other"},
        {"Linux version 5.4.18-generic (debian@x) #1", "other"}, // not a Kylin kernel
        {"kylin", "other"},
        {"Linux version", "other"},
        {"", "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::KernelVersionFromText(c.text), c.version) << c.text;
    }
    // The kernel of the machine running the test is not known, so just the set of possible answers
    // is checked.
    std::string here = Utils::GetKernelVersion();
    EXPECT_TRUE(here == "4.4" || here == "5.4" || here == "other") << here;
}

struct ValidatorCase {
    const char* text;
    bool accepted;
};

TEST(Validators, IpAddresses)
{
    // A zero is refused as the first number but accepted later on, and leading zeros are refused
    // in any position tried here. Blanks, a port or a prefix length around a good address spoil
    // it.
    const ValidatorCase cases[] = {
        {"192.168.7.1", true}, {"255.255.255.255", true}, {"1.0.0.0", true}, {"10.99.100.249", true},
        {"0.1.2.3", false}, {"01.2.3.4", false}, {"1.2.3.04", false}, {"256.1.1.1", false},
        {"1.2.3", false}, {"1.2.3.4 ", false}, {" 1.2.3.4", false}, {"1.2.3.4.5", false},
        {"1.2.3.", false}, {"1..2.3", false}, {"1.2.3.4/24", false}, {"1.2.3.4:80", false},
        {"a.b.c.d", false}, {"", false}, {"1.2.3.1000", false}, {"1.2.3.-1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::IsIpValid(c.text), c.accepted) << "'" << c.text << "'";
    }
}

TEST(Validators, MacAddresses)
{
    // The row "a:bb:cc:dd:ee:fff" has the right total length of 17 and the right number of colons,
    // so a check of those alone would let it through.
    const ValidatorCase cases[] = {
        {"aB:12:cD:34:eF:56", true}, {"Ff:ff:ff:ff:ff:ff", true}, {"01:23:45:67:89:ab", true},
        {"00:00:00:00:00:00", false}, {"FF:FF:FF:FF:FF:FF", false}, {"ff:ff:ff:ff:ff:ff", false},
        {"aa-bb-cc-dd-ee-ff", false}, {"aa:bb:cc:dd:ee", false}, {"aa:bb:cc:dd:ee:ff:00", false},
        {"aa:bb:cc:dd:ee:fg", false}, {"aa:bb:cc:dd:ee:ff ", false}, {"a:bb:cc:dd:ee:fff", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::IsMacValid(c.text), c.accepted) << "'" << c.text << "'";
    }
}

TEST(Validators, Words)
{
    // These two lengths lie on either side of the UDID limit: 64 characters pass and 65 do not.
    const std::string hex64(64, 'a');
    const std::string long65(65, 'a');
    struct Case {
        std::string text;
        bool udid;
        bool word;
        bool number;
    };
    // The UDID check accepts empty text and hyphens, which the word check refuses, while the word
    // check has no limit at 65 characters. The number check takes digits alone, without a sign.
    // The last row is one accented letter as two UTF-8 bytes, refused by all three.
    const Case cases[] = {
        {"", true, false, false},
        {hex64, true, true, false},
        {long65, false, true, false},
        {"ab-CD_09", true, false, false},
        {"pivora0", true, true, false},
        {"hci_0", true, true, false},
        {"wlan-1", true, false, false},
        {"0042", true, true, true},
        {"-1", true, false, false},
        {"12a", true, true, false},
        {"a.b", false, false, false},
        {"a b", false, false, false},
        {"a:b", false, false, false},
        {"1;reboot", false, false, false},
        {"\xc3\xa9", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::IsValidUDID(c.text), c.udid) << "'" << c.text << "'";
        EXPECT_EQ(Utils::IsStringAndNumberOnly(c.text), c.word) << "'" << c.text << "'";
        EXPECT_EQ(Utils::IsNumberOnly(c.text), c.number) << "'" << c.text << "'";
    }
}

} // namespace
