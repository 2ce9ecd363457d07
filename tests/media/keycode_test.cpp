/*
 * Checks the table that turns Qt key codes into Android key codes, first against expected pairs
 * and then for what looking up an absent key leaves behind. Each test builds its own table,
 * because a lookup can add an entry to it.
 */
#include <gtest/gtest.h>

#include "castsink/androidkeycodestaticinfo.h"

namespace {

struct KeyCase {
    unsigned int qtKey;
    // A known key may still have code 0, as 0x1000000 does, so presence needs its own field.
    bool known;
    int androidKey;
};

// Ends of every run, keys that share a code, keys mapped to 0, and keys that are absent.
const KeyCase kKeyCases[] = {
    {0x41, true, 29},        {0x5A, true, 54},       {0x30, true, 7},
    {0x39, true, 16},        {0x1000030, true, 131}, {0x100003B, true, 142},
    {0x1000004, true, 66},   {0x1000005, true, 66},  {0x1000012, true, 21},
    {0x1000059, true, 21},   {0x27, true, 75},       {0x22, true, 75},
    {0x3D, true, 161},       {0xA2, true, 23},       {0x1001103, true, 58},
    {0x1000058, true, 259},  {0x1100021, true, 80},  {0x1000092, true, 84},
    {0x1000000, true, 0},    {0x1000002, true, 0},   {0x61, false, 0},
    {0x7A, false, 0},        {0x100003C, false, 0},  {0x1000018, false, 0},
    {0, false, 0},
};

TEST(AndroidKeyCodes, Table)
{
    Nevra::AndoridKeyCodeStaticInfo table;
    for (const KeyCase& c : kKeyCases) {
        EXPECT_EQ(table.IsInAndoridKeyMap(c.qtKey), c.known) << std::hex << c.qtKey;
        // Absent keys are not looked up: that would insert them and yield 0, which proves nothing
        // about the table.
        if (c.known) {
            EXPECT_EQ(table.GetAndoridKeyMapValue(c.qtKey), c.androidKey) << std::hex << c.qtKey;
        }
    }
}

TEST(AndroidKeyCodes, LookingUpAnAbsentKeyAddsItWithCodeZero)
{
    Nevra::AndoridKeyCodeStaticInfo table;
    EXPECT_FALSE(table.IsInAndoridKeyMap(0x61));
    EXPECT_EQ(table.GetAndoridKeyMapValue(0x61), 0);
    EXPECT_TRUE(table.IsInAndoridKeyMap(0x61));
}

}  // namespace
