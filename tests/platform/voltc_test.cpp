/*
 * Checks the bounds-checked copy, fill, string, print, scan and token functions of voltc.h, by
 * return code and by the bytes they leave in memory. The copy, fill, string, print and sized scan
 * tests walk a table: a row gets a fresh Area, the expected contents are built in a copy of it
 * before the call, and the two are compared whole afterwards. That copy has to be taken once the
 * destination is set up and before the function runs, or a stray write would show in both. The
 * other scan tests and the token test compare values, counts and strings directly.
 */
#include "voltc.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Neither zero nor a character used by the tests, so a wiped byte, a terminator or a copied letter
// stands out against it.
constexpr unsigned char kGuard = 0xA5;
// Also the room for sources that begin before the destination: the lowest srcOffset in the tables
// is -8, which lands on the first byte of the area.
constexpr size_t kFront = 8;
constexpr size_t kCapacity = 24;
// One past the accepted limit. Rows with this destMax expect a refusal that leaves the area as it
// was, since the real buffer does not grow with the claimed size.
constexpr size_t kTooLarge = VOLTC_MAX_SIZE + 1;

// A destination of kCapacity bytes with guard bytes in front and behind, plus room
// behind for sources that sit next to it. Comparing the whole area with what is
// expected shows any stray write, before or after the destination.
struct Area {
    // 8 + 24 + 32 = 64 bytes. The farthest source, offset 16 with 16 bytes, ends at index 8 + 32 =
    // 40, still inside.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kFront + kCapacity + 32, kGuard);
    char* Dest() { return reinterpret_cast<char*>(bytes.data() + kFront); }
    void SetText(const char* text) { std::memcpy(Dest(), text, std::strlen(text) + 1); }
};

// Writes two digits and a space per byte, 0xA5 becoming "a5 ", so that a failed comparison prints
// a dump in which the differing byte can be found.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

// A macro rather than a function, so a failure is reported at the line of the test that used it;
// the case name tells which row of the loop it was.
#define EXPECT_AREA(actual, expected, name) EXPECT_EQ(Hex(actual), Hex(expected)) << (name)

// 36 characters and a terminator, longer than the largest count used with it (17), so even the row
// that asks for too much names readable memory.
const char kSource[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Where the source of a copy comes from.
enum class Src { Text, Null, InDest };
// What a copy leaves in the destination.
enum class After { Untouched, Zeroed, Copied };

struct MemcpyCase {
    const char* name;
    bool nullDest;
    size_t destMax;
    Src src;
    // Signed, because a source may start in front of the destination.
    long srcOffset;  // from Dest() for Src::InDest
    size_t count;
    int ret;
    After after;
};

// Ranges that only touch are accepted: a source at offset 16 covers bytes 16 to 31 and the
// destination 0 to 15. At offset -4 with 8 bytes the source covers -4 to 3, shares four bytes and
// is refused. A null source is an error even for zero bytes. Once dest and destMax are valid, a
// failure zeroes all destMax bytes, not just count of them.
const MemcpyCase kMemcpyCases[] = {
    {"whole destination", false, 16, Src::Text, 0, 16, VOLTC_OK, After::Copied},
    {"part of it", false, 16, Src::Text, 0, 5, VOLTC_OK, After::Copied},
    {"nothing", false, 16, Src::Text, 0, 0, VOLTC_OK, After::Untouched},
    {"source right behind", false, 16, Src::InDest, 16, 16, VOLTC_OK, After::Copied},
    {"source right in front", false, 16, Src::InDest, -8, 8, VOLTC_OK, After::Copied},
    {"null dest", true, 16, Src::Text, 0, 4, VOLTC_EINVAL, After::Untouched},
    {"zero destMax", false, 0, Src::Text, 0, 4, VOLTC_EINVAL, After::Untouched},
    {"destMax above the limit", false, kTooLarge, Src::Text, 0, 4, VOLTC_ERANGE, After::Untouched},
    {"null source", false, 16, Src::Null, 0, 4, VOLTC_EINVAL, After::Zeroed},
    {"null source, no bytes", false, 16, Src::Null, 0, 0, VOLTC_EINVAL, After::Zeroed},
    {"one byte too many", false, 16, Src::Text, 0, 17, VOLTC_ERANGE, After::Zeroed},
    {"source inside dest", false, 16, Src::InDest, 4, 8, VOLTC_EOVERLAP, After::Zeroed},
    {"source overlaps the front", false, 16, Src::InDest, -4, 8, VOLTC_EOVERLAP, After::Zeroed},
    {"source is dest", false, 16, Src::InDest, 0, 1, VOLTC_EOVERLAP, After::Zeroed},
};

// Fills the area with a varying pattern instead of the guard byte, because sources inside the area
// must differ from what they overwrite for a copy to be noticed.
TEST(VoltcMemory, MemcpyTable)
{
    for (const auto& c : kMemcpyCases) {
        Area area;
        // The pattern repeats after 50 bytes, but no source lies more than 16 bytes from the
        // destination, so a copied byte never equals the one it replaces.
        for (size_t i = 0; i < area.bytes.size(); ++i) {
            area.bytes[i] = static_cast<unsigned char>(0x40 + i % 50);  // distinct, so a copy shows
        }
        const void* src = c.src == Src::Text ? static_cast<const void*>(kSource)
            : c.src == Src::Null             ? nullptr
                                             : static_cast<const void*>(area.Dest() + c.srcOffset);
        // Taken before the call, while a source inside the area still holds its old bytes. Copying
        // from there into this separate vector cannot overlap.
        std::vector<unsigned char> expected = area.bytes;
        if (c.after == After::Copied) {
            std::memcpy(expected.data() + kFront, src, c.count);
        } else if (c.after == After::Zeroed) {
            // Rows marked Zeroed must keep destMax within the area, as this fill uses it directly.
            // The rows with kTooLarge are marked Untouched.
            std::memset(expected.data() + kFront, 0, c.destMax);
        }
        EXPECT_EQ(memcpy_s(c.nullDest ? nullptr : area.Dest(), c.destMax, src, c.count), c.ret) << c.name;
        EXPECT_AREA(area.bytes, expected, c.name);
    }
}

struct MemsetCase {
    const char* name;
    bool nullDest;
    size_t destMax;
    size_t count;
    int ret;
    // Number of 'x' bytes expected from the start of the destination: the smaller of count and
    // destMax when dest and destMax are valid, otherwise 0.
    size_t filled;
};

// Unlike the copy, a count above destMax still fills the destination: 17 bytes into 16 returns
// VOLTC_ERANGE but leaves 16 times 'x'. SIZE_MAX checks that the size comparison does not wrap
// around.
const MemsetCase kMemsetCases[] = {
    {"whole destination", false, 16, 16, VOLTC_OK, 16},
    {"part of it", false, 16, 3, VOLTC_OK, 3},
    {"nothing", false, 16, 0, VOLTC_OK, 0},
    {"one byte too many fills destMax", false, 16, 17, VOLTC_ERANGE, 16},
    {"huge count fills destMax", false, 16, SIZE_MAX, VOLTC_ERANGE, 16},
    {"null dest", true, 16, 4, VOLTC_EINVAL, 0},
    {"zero destMax", false, 0, 4, VOLTC_EINVAL, 0},
    {"destMax above the limit", false, kTooLarge, 4, VOLTC_ERANGE, 0},
};

// Starts from guard bytes, so one byte filled beyond the expected length turns an a5 into 78 in
// the dump.
TEST(VoltcMemory, MemsetTable)
{
    for (const auto& c : kMemsetCases) {
        Area area;
        std::vector<unsigned char> expected = area.bytes;
        std::memset(expected.data() + kFront, 'x', c.filled);
        EXPECT_EQ(memset_s(c.nullDest ? nullptr : area.Dest(), c.destMax, 'x', c.count), c.ret) << c.name;
        EXPECT_AREA(area.bytes, expected, c.name);
    }
}

enum class StrFn { Copy, CopyN, Cat };

// One row shape serves three functions; fn picks the call, and count is passed on for CopyN alone.
struct StringCase {
    const char* name;
    StrFn fn;
    const char* initial;  // dest text before the call; nullptr leaves it unterminated
    bool nullDest;
    size_t destMax;
    Src src;
    const char* text;  // Src::Text: the source; Src::InDest: unused
    long srcOffset;
    size_t count;  // strncpy_s only
    int ret;
    const char* result;  // dest text after the call; nullptr: not touched at all
};

// Sizes include the terminator: "hello" needs 6, and "ab" plus "cd" needs 5. For strncpy_s, what
// counts is the text really copied: count 100 with destMax 4 works for "abc" but not for "hello",
// and count 3 with destMax 3 fails for want of a terminator. A count above the limit is refused
// even when the source is short. The source at offset 5 behind a destMax of 4 is "fgh", which fits
// without overlap.
const StringCase kStringCases[] = {
    {"strcpy fits", StrFn::Copy, "", false, 16, Src::Text, "hello", 0, 0, VOLTC_OK, "hello"},
    {"strcpy exact fit", StrFn::Copy, "", false, 6, Src::Text, "hello", 0, 0, VOLTC_OK, "hello"},
    {"strcpy one short", StrFn::Copy, "old", false, 5, Src::Text, "hello", 0, 0, VOLTC_ERANGE, ""},
    {"strcpy empty source", StrFn::Copy, "old", false, 4, Src::Text, "", 0, 0, VOLTC_OK, ""},
    {"strcpy null source", StrFn::Copy, "old", false, 8, Src::Null, nullptr, 0, 0, VOLTC_EINVAL, ""},
    {"strcpy null dest", StrFn::Copy, "old", true, 8, Src::Text, "hi", 0, 0, VOLTC_EINVAL, nullptr},
    {"strcpy zero destMax", StrFn::Copy, "old", false, 0, Src::Text, "hi", 0, 0, VOLTC_EINVAL, nullptr},
    {"strcpy destMax above the limit", StrFn::Copy, "old", false, kTooLarge, Src::Text, "hi", 0, 0,
     VOLTC_ERANGE, nullptr},
    {"strcpy from inside dest", StrFn::Copy, "abcdefgh", false, 16, Src::InDest, nullptr, 2, 0,
     VOLTC_EOVERLAP, ""},
    {"strcpy from right behind dest", StrFn::Copy, "abcdefgh", false, 4, Src::InDest, nullptr, 5, 0, VOLTC_OK,
     "fgh"},

    {"strncpy cuts at count", StrFn::CopyN, "", false, 16, Src::Text, "hello", 0, 3, VOLTC_OK, "hel"},
    {"strncpy count beyond source", StrFn::CopyN, "", false, 16, Src::Text, "hello", 0, 10, VOLTC_OK, "hello"},
    {"strncpy count beyond destMax, short source", StrFn::CopyN, "", false, 4, Src::Text, "abc", 0, 100,
     VOLTC_OK, "abc"},
    {"strncpy zero count", StrFn::CopyN, "old", false, 8, Src::Text, "hello", 0, 0, VOLTC_OK, ""},
    {"strncpy cut fits exactly", StrFn::CopyN, "", false, 4, Src::Text, "hello", 0, 3, VOLTC_OK, "hel"},
    {"strncpy no room for terminator", StrFn::CopyN, "old", false, 3, Src::Text, "hello", 0, 3, VOLTC_ERANGE,
     ""},
    {"strncpy source too long", StrFn::CopyN, "old", false, 4, Src::Text, "hello", 0, 100, VOLTC_ERANGE, ""},
    {"strncpy count above the limit", StrFn::CopyN, "old", false, 8, Src::Text, "hi", 0, kTooLarge,
     VOLTC_ERANGE, ""},
    {"strncpy null source", StrFn::CopyN, "old", false, 8, Src::Null, nullptr, 0, 3, VOLTC_EINVAL, ""},
    {"strncpy null dest", StrFn::CopyN, "old", true, 8, Src::Text, "hi", 0, 2, VOLTC_EINVAL, nullptr},
    {"strncpy zero destMax", StrFn::CopyN, "old", false, 0, Src::Text, "hi", 0, 2, VOLTC_EINVAL, nullptr},
    {"strncpy destMax above the limit", StrFn::CopyN, "old", false, kTooLarge, Src::Text, "hi", 0, 2,
     VOLTC_ERANGE, nullptr},
    {"strncpy from inside dest", StrFn::CopyN, "abcdefgh", false, 16, Src::InDest, nullptr, 1, 3,
     VOLTC_EOVERLAP, ""},

    {"strcat appends", StrFn::Cat, "ab", false, 16, Src::Text, "cd", 0, 0, VOLTC_OK, "abcd"},
    {"strcat exact fit", StrFn::Cat, "ab", false, 5, Src::Text, "cd", 0, 0, VOLTC_OK, "abcd"},
    {"strcat onto empty", StrFn::Cat, "", false, 3, Src::Text, "cd", 0, 0, VOLTC_OK, "cd"},
    {"strcat one short", StrFn::Cat, "ab", false, 4, Src::Text, "cd", 0, 0, VOLTC_ERANGE, ""},
    {"strcat unterminated dest", StrFn::Cat, nullptr, false, 8, Src::Text, "cd", 0, 0, VOLTC_EINVAL, ""},
    {"strcat null source", StrFn::Cat, "ab", false, 8, Src::Null, nullptr, 0, 0, VOLTC_EINVAL, ""},
    {"strcat null dest", StrFn::Cat, "ab", true, 8, Src::Text, "cd", 0, 0, VOLTC_EINVAL, nullptr},
    {"strcat zero destMax", StrFn::Cat, "ab", false, 0, Src::Text, "cd", 0, 0, VOLTC_EINVAL, nullptr},
    {"strcat destMax above the limit", StrFn::Cat, "ab", false, kTooLarge, Src::Text, "cd", 0, 0,
     VOLTC_ERANGE, nullptr},
    {"strcat from inside dest", StrFn::Cat, "abc", false, 16, Src::InDest, nullptr, 1, 0, VOLTC_EOVERLAP, ""},
};

// Builds the destination text, predicts the result, then calls the function named by the row.
TEST(VoltcStrings, CopyAndConcatTable)
{
    for (const auto& c : kStringCases) {
        Area area;
        // Without an initial text the destination keeps its guard bytes, which hold no zero within
        // destMax; that is how strcat_s gets an unterminated string to refuse.
        if (c.initial != nullptr) {
            area.SetText(c.initial);
        }
        std::vector<unsigned char> expected = area.bytes;
        if (c.result != nullptr) {
            // Only the text and its terminator are expected to change. When "old" is emptied by an
            // error, the first byte becomes zero while 'l' and 'd' must stay, so a function that
            // cleared the whole buffer would fail here.
            std::memcpy(expected.data() + kFront, c.result, std::strlen(c.result) + 1);
        }
        char* dest = c.nullDest ? nullptr : area.Dest();
        // An offset source points into the same area the call writes to, so it is worked out after
        // the initial text is in place.
        const char* src = c.src == Src::Text ? c.text : c.src == Src::Null ? nullptr : area.Dest() + c.srcOffset;
        int ret = -1;
        switch (c.fn) {
        case StrFn::Copy:
            ret = strcpy_s(dest, c.destMax, src);
            break;
        case StrFn::CopyN:
            ret = strncpy_s(dest, c.destMax, src, c.count);
            break;
        case StrFn::Cat:
            ret = strcat_s(dest, c.destMax, src);
            break;
        }
        EXPECT_EQ(ret, c.ret) << c.name;
        EXPECT_AREA(area.bytes, expected, c.name);
    }
}

// Turns a plain argument list into the va_list that vsnprintf_s takes. The list is started anew on
// each call, because a va_list that has been read cannot be used again.
int CallVsnprintf(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return ret;
}

// The same bridge for vsprintf_s, which has no count.
int CallVsprintf(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return ret;
}

struct PrintCase {
    const char* name;
    bool bounded;  // the snprintf_s form, with count
    bool nullDest;
    size_t destMax;
    // Left at 0 and not passed on in rows where bounded is false.
    size_t count;
    const char* format;
    // Length without the terminator on success, 6 for "key=42". It is -1 also when count cuts the
    // text, although the shortened text is kept.
    int ret;
    // Cutting and overflowing differ: with destMax 16 and count 3, "key" stays, but with destMax 6
    // and count 6 the six characters leave no room for the terminator and the buffer is wiped.
    enum { UNTOUCHED, WIPED, TEXT } outcome;  // WIPED: destMax zero bytes
    const char* text;                          // what TEXT leaves, with its terminator
};

// Every case formats "key" and 42; "%s=%d" gives the six characters "key=42".
const PrintCase kPrintCases[] = {
    {"fits", false, false, 16, 0, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"exact fit", false, false, 7, 0, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"one short", false, false, 6, 0, "%s=%d", -1, PrintCase::WIPED, nullptr},
    {"null format", false, false, 16, 0, nullptr, -1, PrintCase::WIPED, nullptr},
    {"null dest", false, true, 16, 0, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},
    {"zero destMax", false, false, 0, 0, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},
    {"destMax above the limit", false, false, kTooLarge, 0, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},

    {"count wide enough", true, false, 16, 10, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"count exactly the output", true, false, 16, 6, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"count cuts the output", true, false, 16, 3, "%s=%d", -1, PrintCase::TEXT, "key"},
    {"zero count", true, false, 16, 0, "%s=%d", -1, PrintCase::TEXT, ""},
    {"count equals destMax, fits", true, false, 7, 7, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"count beyond destMax, fits", true, false, 7, 100, "%s=%d", 6, PrintCase::TEXT, "key=42"},
    {"count beyond destMax, does not fit", true, false, 6, 100, "%s=%d", -1, PrintCase::WIPED, nullptr},
    {"count equals destMax, does not fit", true, false, 6, 6, "%s=%d", -1, PrintCase::WIPED, nullptr},
    {"bounded, null format", true, false, 16, 4, nullptr, -1, PrintCase::WIPED, nullptr},
    {"bounded, null dest", true, true, 16, 4, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},
    {"bounded, zero destMax", true, false, 0, 4, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},
    {"bounded, destMax above the limit", true, false, kTooLarge, 4, "%s=%d", -1, PrintCase::UNTOUCHED, nullptr},
};

// Runs each row twice, once through the variadic function and once through its va_list form, since
// both must give the same result and the same bytes.
TEST(VoltcPrint, PrintfFamilyTable)
{
    for (const auto& c : kPrintCases) {
        for (bool viaList : {false, true}) {
            const std::string name = std::string(c.name) + (viaList ? " (va_list form)" : "");
            Area area;
            // Old text makes both outcomes visible. After "key=42" is written over "previous", the
            // 's' at index 7 must survive behind the new terminator, while a wipe has to clear it
            // too.
            area.SetText("previous");
            std::vector<unsigned char> expected = area.bytes;
            if (c.outcome == PrintCase::WIPED) {
                std::memset(expected.data() + kFront, 0, c.destMax);
            } else if (c.outcome == PrintCase::TEXT) {
                std::memcpy(expected.data() + kFront, c.text, std::strlen(c.text) + 1);
            }
            char* dest = c.nullDest ? nullptr : area.Dest();
            int ret;
            if (c.bounded) {
                ret = viaList ? CallVsnprintf(dest, c.destMax, c.count, c.format, "key", 42)
                              : snprintf_s(dest, c.destMax, c.count, c.format, "key", 42);
            } else {
                ret = viaList ? CallVsprintf(dest, c.destMax, c.format, "key", 42)
                              : sprintf_s(dest, c.destMax, c.format, "key", 42);
            }
            EXPECT_EQ(ret, c.ret) << name;
            EXPECT_AREA(area.bytes, expected, name);
        }
    }
}

// Reads one value per conversion and length modifier from a single line, then tries smaller
// formats for widths, scansets and wide text.
TEST(VoltcScan, ConversionsLengthsAndLiterals)
{
    signed char hh = 0;
    short h = 0;
    int i = 0, octal = 0, hex = 0, consumed = -1;
    long l = 0;
    long long ll = 0;
    size_t z = 0;
    unsigned u = 0;
    float f = 0;
    double d = 0;
    long double ld = 0;
    char word[8] = {};
    char letter = 0;
    char set[8] = {};
    void* p = nullptr;
    const char* input = "-5 300 -0x10 017 ff 70000 -9000000000 42 7 1.5 2.5e3 0.25 word x abc123 0x1234 end";
    // Conversions that store characters (%s, %c and %[) take a size after their pointer; the
    // numeric ones, %p and %n do not. Arguments must follow that order exactly, since a variadic
    // call cannot check it.
    int ret = sscanf_s(input, "%hhd %hd %i %o %x %ld %lld %zu %u %f %lf %Lg %7s %c %[a-z]%*d %p %n",
                       &hh, &h, &i, &octal, &hex, &l, &ll, &z, &u, &f, &d, &ld, word, sizeof(word), &letter,
                       sizeof(letter), set, sizeof(set), &p, &consumed);
    // Sixteen stored fields: the suppressed %*d, which eats the 123 after "abc", and %n are not
    // counted.
    EXPECT_EQ(ret, 16);
    EXPECT_EQ(hh, -5);
    EXPECT_EQ(h, 300);
    // %i takes the base from the prefix, so "-0x10" is -16, while %o reads "017" as 15.
    EXPECT_EQ(i, -16);
    EXPECT_EQ(octal, 15);
    EXPECT_EQ(hex, 0xff);
    EXPECT_EQ(l, 70000L);
    EXPECT_EQ(ll, -9000000000LL);
    EXPECT_EQ(z, 42u);
    EXPECT_EQ(u, 7u);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_DOUBLE_EQ(d, 2500.0);
    EXPECT_EQ(ld, 0.25L);
    EXPECT_STREQ(word, "word");
    EXPECT_EQ(letter, 'x');
    EXPECT_STREQ(set, "abc");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), 0x1234u);
    // The blank before %n skips the space after the pointer, so the position is right before the
    // three letters of "end".
    EXPECT_EQ(consumed, static_cast<int>(std::strlen(input) - 3));

    // Widths, literal text, %% and suppression; %n counts without being a field.
    int a = 0, b = 0, at = -1;
    char two[3] = {};
    char three[3] = {};
    // %3d takes 123, %*d drops 45, %2s takes "ab", %% matches the percent sign, %2c takes "xy" and
    // %d takes 9. That is 13 characters read when %n is reached. The size is written size_t{2}
    // because a bare 2 would be passed as an int.
    EXPECT_EQ(sscanf_s("12345 ab%xy=9,rest", "%3d%*d %2s%%%2c=%d%n,", &a, two, sizeof(two), three, size_t{2}, &b, &at),
              4);
    EXPECT_EQ(a, 123);
    EXPECT_STREQ(two, "ab");
    // %c stores no terminator, so the length is given here instead of relying on one.
    EXPECT_EQ(std::string(three, 2), "xy");
    EXPECT_EQ(b, 9);
    EXPECT_EQ(at, 13);

    // Scansets with ']' and '^'.
    char bracket[8] = {};
    char notComma[8] = {};
    // A ']' right after the opening bracket belongs to the set, so the first field takes "]]a".
    // %*c then drops the comma and the negated set reads "b".
    EXPECT_EQ(sscanf_s("]]a,b", "%[]a]%*c%[^,]", bracket, sizeof(bracket), notComma, sizeof(notComma)), 2);
    EXPECT_STREQ(bracket, "]]a");
    EXPECT_STREQ(notComma, "b");

    // Wide text counts its buffer in wchar_t.
    wchar_t wide[4] = {L'?', L'?', L'?', L'?'};
    // Three letters and the terminator fill the four elements exactly.
    EXPECT_EQ(sscanf_s("abc", "%ls", wide, size_t{4}), 1);
    EXPECT_EQ(std::wcscmp(wide, L"abc"), 0);
    // Four letters would need five elements: the field is not counted and the buffer is left as an
    // empty string.
    EXPECT_EQ(sscanf_s("abcd", "%ls", wide, size_t{4}), 0);
    EXPECT_EQ(wide[0], L'\0');
}

struct SizedCase {
    const char* name;
    const char* format;
    const char* input;
    size_t size;
    int ret;
    const char* stored;  // bytes written (terminator included where one belongs); nullptr: untouched
    // Given apart from stored because %c writes no terminator, while an emptied string is one byte
    // long: the terminator alone.
    size_t storedLen;
};

// A string that is too long is not cut but fails, leaving one zero byte: "hello" needs 6, so size
// 5 gives 0 fields. A width limits the text first, so %3s fits in 4. An oversized %c, a zero size
// or a scanset without a match writes nothing. Input that ends before the first field gives -1
// instead of 0.
const SizedCase kSizedCases[] = {
    {"%s fits", "%s", "hello world", 6, 1, "hello", 6},
    {"%s one short", "%s", "hello", 5, 0, "", 1},
    {"%s width keeps it short", "%3s", "hello", 4, 1, "hel", 4},
    {"%s width still too long", "%4s", "hello", 4, 0, "", 1},
    {"%s zero size", "%s", "hello", 0, 0, nullptr, 0},
    {"%s skips leading space", "%s", "  hi", 3, 1, "hi", 3},
    {"%[ fits", "%[a-z]", "abc1", 4, 1, "abc", 4},
    {"%[ one short", "%[a-z]", "abcd1", 4, 0, "", 1},
    {"%[ no match", "%[a-z]", "123", 4, 0, nullptr, 0},
    {"%c one", "%c", "xyz", 1, 1, "x", 1},
    {"%c width fits", "%3c", "abcdef", 3, 1, "abc", 3},
    {"%c width too big for the buffer", "%3c", "abcdef", 2, 0, nullptr, 0},
    {"%c zero size", "%c", "x", 0, 0, nullptr, 0},
    {"%c takes a space", "%c", " x", 1, 1, " ", 1},
    {"empty input", "%s", "", 8, -1, nullptr, 0},
    {"only space", "%s", "   ", 8, -1, nullptr, 0},
    {"%c at end of input", "%c", "", 8, -1, nullptr, 0},
};

// One conversion per row, with its buffer inside an Area, so a write past the stated size shows up
// in the guard bytes.
TEST(VoltcScan, BufferSizesTable)
{
    for (const auto& c : kSizedCases) {
        Area area;
        std::vector<unsigned char> expected = area.bytes;
        if (c.stored != nullptr) {
            std::memcpy(expected.data() + kFront, c.stored, c.storedLen);
        }
        EXPECT_EQ(sscanf_s(c.input, c.format, area.Dest(), c.size), c.ret) << c.name;
        EXPECT_AREA(area.bytes, expected, c.name);
    }
}

struct CountCase {
    const char* format;
    const char* input;
    int ret;
};

// Tells a mismatch from the end of input: "x 2" fails on the first field and gives 0, whereas
// blank input gives -1, as does an empty one that should have begun with a literal. After a stored
// field, running out returns the count so far. In "1 %2" the blank before the percent sign is
// skipped by %%.
const CountCase kCountCases[] = {
    {"%d %d", "1 2", 2},     {"%d %d", "1 x", 1},    {"%d %d", "x 2", 0},   {"%d %d", "1", 1},
    {"%d %d", "", -1},       {"%d %d", "  ", -1},    {"%d,%d", "1,2", 2},   {"%d,%d", "1;2", 1},
    {"x%d,%d", "y1,2", 0},   {"x%d", "", -1},        {"%d%%%d", "1 %2", 2}, {"%*d %d", "1 2", 1},
};

TEST(VoltcScan, FieldCountsAndRefusals)
{
    for (const auto& c : kCountCases) {
        int a = 0, b = 0;
        // Both pointers are passed even for formats that store one value; surplus variadic
        // arguments are simply not read.
        EXPECT_EQ(sscanf_s(c.input, c.format, &a, &b), c.ret) << c.format << " on \"" << c.input << "\"";
    }
    int a = 0;
    char text[4];
    // From here on the calls are refused with -1: null input, format or target, an unknown
    // conversion, a set without its closing bracket, and a format ending in a lone percent sign.
    // The last one gives -1 even though %d could be read first.
    EXPECT_EQ(sscanf_s(nullptr, "%d", &a), -1);
    EXPECT_EQ(sscanf_s("1", nullptr), -1);
    EXPECT_EQ(sscanf_s("1", "%d", static_cast<int*>(nullptr)), -1);
    EXPECT_EQ(sscanf_s("ab", "%s", static_cast<char*>(nullptr), sizeof(text)), -1);
    EXPECT_EQ(sscanf_s("1", "%y", &a), -1);
    EXPECT_EQ(sscanf_s("1", "%[a-z", text, sizeof(text)), -1);
    EXPECT_EQ(sscanf_s("1", "%d%", &a), -1);
}

struct TokenCase {
    const char* input;
    const char* delims;
    std::vector<std::string> tokens;
};

// Runs of delimiters count as one, and those at either end yield no empty tokens, so ",,a,,b,,"
// gives "a" and "b". With no delimiters the whole text is one token.
const TokenCase kTokenCases[] = {
    {"a,b,c", ",", {"a", "b", "c"}},
    {",,a,,b,,", ",", {"a", "b"}},
    {"a;b,c", ";,", {"a", "b", "c"}},
    {"  word  ", " ", {"word"}},
    {"abc", ",", {"abc"}},
    {"abc", "", {"abc"}},
    {",,,", ",", {}},
    {"", ",", {}},
};

TEST(VoltcTokens, StrtokTable)
{
    for (const auto& c : kTokenCases) {
        // A copy is needed because strtok_s ends tokens by writing into the text it walks.
        std::string buffer = c.input;
        char* context = nullptr;
        std::vector<std::string> tokens;
        // Only the first call names the text; later ones pass null and go on from context.
        for (char* t = strtok_s(&buffer[0], c.delims, &context); t != nullptr; t = strtok_s(nullptr, c.delims, &context)) {
            tokens.emplace_back(t);
        }
        EXPECT_EQ(tokens, c.tokens) << c.input;
        // Asking again after the end must keep giving null rather than start over.
        EXPECT_EQ(strtok_s(nullptr, c.delims, &context), nullptr) << "past the end of " << c.input;
    }

    // Two walks at once keep apart through their own contexts.
    char first[] = "1 2";
    char second[] = "a b";
    char* ctx1 = nullptr;
    char* ctx2 = nullptr;
    // The calls are interleaved on purpose: a position shared between walks would make the third
    // call continue in the second text.
    EXPECT_STREQ(strtok_s(first, " ", &ctx1), "1");
    EXPECT_STREQ(strtok_s(second, " ", &ctx2), "a");
    EXPECT_STREQ(strtok_s(nullptr, " ", &ctx1), "2");
    EXPECT_STREQ(strtok_s(nullptr, " ", &ctx2), "b");

    char text[] = "a b";
    char* ctx = nullptr;
    // A null delimiter list, a null context, and a null text with no walk begun each return null.
    EXPECT_EQ(strtok_s(text, nullptr, &ctx), nullptr);
    EXPECT_EQ(strtok_s(text, " ", nullptr), nullptr);
    EXPECT_EQ(strtok_s(nullptr, " ", &ctx), nullptr);
    // The blank is still there, so the refused calls did not cut the text.
    EXPECT_STREQ(text, "a b");
}

}  // namespace
