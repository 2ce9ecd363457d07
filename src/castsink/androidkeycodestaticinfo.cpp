/*
 * Builds the lookup table that turns Qt key codes into Android ones. The constructor fills one
 * map, computing the letters, digits and F1 to F12 by offset and copying the remaining keys from
 * two tables. After that the map answers two queries, whether a key is known and which code it
 * has; NevraSinkService::SendKeyEvent asks the first before the second.
 */
#include "androidkeycodestaticinfo.h"

namespace Nevra {

namespace {

struct KeyPair {
    uint32_t qtKey;
    int32_t androidKey;
};

// Characters that do not follow a run of consecutive codes.
constexpr KeyPair kCharacterKeys[] = {
    {0x20, 62}, {0x21, 8},  {0x22, 75}, {0x23, 18}, {0x24, 11},  {0x25, 12}, {0x26, 14},
    {0x27, 75}, {0x28, 16}, {0x29, 7},  {0x2A, 17}, {0x2B, 81},  {0x2C, 55}, {0x2D, 69},
    {0x2E, 56}, {0x2F, 76}, {0x3A, 74}, {0x3B, 74}, {0x3C, 55},  {0x3D, 161}, {0x3E, 56},
    {0x3F, 76}, {0x40, 77}, {0x5B, 71}, {0x5C, 73}, {0x5D, 72},  {0x5E, 13}, {0x5F, 69},
    {0x60, 68}, {0x7B, 71}, {0x7C, 73}, {0x7D, 72}, {0x7E, 68},  {0xA2, 23},
};

// Escape and Backtab carry code 0, Android's unknown key. Being listed, they still count as known,
// so SendKeyEvent sends that 0 without logging an unmapped key.
constexpr KeyPair kNamedKeys[] = {
    {0x1000000, 0},   // Escape
    {0x1000001, 61},  // Tab
    {0x1000002, 0},   // Backtab
    {0x1000003, 67},  // Backspace
    {0x1000004, 66},  // Return
    {0x1000005, 66},  // Enter
    {0x1000006, 124}, // Insert
    {0x1000007, 112}, // Delete
    {0x1000008, 121}, // Pause
    {0x1000009, 120}, // Print
    {0x100000A, 120}, // SysReq
    {0x100000B, 28},  // Clear
    {0x1000010, 122}, // Home
    {0x1000011, 123}, // End
    {0x1000012, 21},  // Left
    {0x1000013, 19},  // Up
    {0x1000014, 22},  // Right
    {0x1000015, 20},  // Down
    {0x1000016, 92},  // PageUp
    {0x1000017, 93},  // PageDown
    {0x1000020, 59},  // Shift
    {0x1000021, 113}, // Control
    {0x1000022, 117}, // Meta
    {0x1000023, 57},  // Alt
    {0x1001103, 58},  // AltGr
    {0x1000024, 115}, // CapsLock
    {0x1000025, 143}, // NumLock
    {0x1000026, 116}, // ScrollLock
    {0x1000055, 82},  // Menu
    {0x1000058, 259}, // Help
    {0x1000059, 21},  // Direction_L
    {0x1000060, 22},  // Direction_R
    {0x1000070, 25},  // VolumeDown
    {0x1000071, 164}, // VolumeMute
    {0x1000072, 24},  // VolumeUp
    {0x10000B7, 26},  // PowerOff
    {0x10000D5, 64},  // Explorer
    {0x1100004, 5},   // Call
    {0x1100005, 6},   // Hangup
    {0x1100020, 27},  // Camera
    {0x1100021, 80},  // CameraFocus
    {0x1000081, 86},  // MediaStop
    {0x1000082, 88},  // MediaPrevious
    {0x1000083, 87},  // MediaNext
    {0x1000085, 85},  // MediaPause
    {0x1000092, 84},  // Search
};

constexpr uint32_t kQtKeyA = 0x41;
constexpr uint32_t kQtKeyZ = 0x5A;
constexpr int32_t kAndroidKeyA = 29;
constexpr uint32_t kQtKey0 = 0x30;
constexpr uint32_t kQtKey9 = 0x39;
constexpr int32_t kAndroidKey0 = 7;
constexpr uint32_t kQtKeyF1 = 0x1000030;
constexpr uint32_t kQtKeyF12 = 0x100003B;
constexpr int32_t kAndroidKeyF1 = 131;

}  // namespace

AndoridKeyCodeStaticInfo::AndoridKeyCodeStaticInfo()
{
    // Both systems number the letters without gaps, so the offset carries over: Z is 0x5A, 25 past
    // A, and becomes 29 + 25 = 54.
    for (uint32_t key = kQtKeyA; key <= kQtKeyZ; ++key) {
        mKeyMap.emplace(key, kAndroidKeyA + static_cast<int32_t>(key - kQtKeyA));
    }
    for (uint32_t key = kQtKey0; key <= kQtKey9; ++key) {
        mKeyMap.emplace(key, kAndroidKey0 + static_cast<int32_t>(key - kQtKey0));
    }
    // F12 is 11 past F1 and becomes 131 + 11 = 142, just below NumLock's 143 in the named table.
    for (uint32_t key = kQtKeyF1; key <= kQtKeyF12; ++key) {
        mKeyMap.emplace(key, kAndroidKeyF1 + static_cast<int32_t>(key - kQtKeyF1));
    }
    // emplace keeps an entry that is already there, so a code repeated in a table would silently
    // lose to the runs above. Some shifted characters share the code of their digit: '(' gives 16,
    // as '9' does with 7 + 9, and only the meta state tells them apart.
    for (const KeyPair& pair : kCharacterKeys) {
        mKeyMap.emplace(pair.qtKey, pair.androidKey);
    }
    for (const KeyPair& pair : kNamedKeys) {
        mKeyMap.emplace(pair.qtKey, pair.androidKey);
    }
}

bool AndoridKeyCodeStaticInfo::IsInAndoridKeyMap(unsigned int key) const
{
    return mKeyMap.find(key) != mKeyMap.end();
}

// The lookup can insert, hence no const. SendKeyEvent checks both keys beforehand, so its lookups
// leave the map unchanged.
int AndoridKeyCodeStaticInfo::GetAndoridKeyMapValue(unsigned int key)
{
    return mKeyMap[key];
}

}  // namespace Nevra
