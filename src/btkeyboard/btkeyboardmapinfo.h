#ifndef NEVRA_BTKEYBOARDMAPINFO_H
#define NEVRA_BTKEYBOARDMAPINFO_H

#include <cstddef>
#include <map>

namespace Nevra {

// Qt key codes to what a HID keyboard sends: modifier bits, key usages, and for keys whose Qt
// code changes with Shift the usage the same physical key went out as.
class BTKeyboardMapInfo {
public:
    BTKeyboardMapInfo();

    bool IsInBtKeyMap(unsigned int key) const { return mBtKeyMap.count(key) != 0; }
    bool IsInBtModifyMap(unsigned int key) const { return mBtModifyMap.count(key) != 0; }
    bool IsInBtRemendMap(unsigned int key) const { return mBtRemendMap.count(key) != 0; }
    int GetBtKeyMapValue(unsigned int key) { return mBtKeyMap[key]; }
    int GetBtModifyMapValue(unsigned int key) { return mBtModifyMap[key]; }
    int GetBtRemendMapValue(unsigned int key) { return mBtRemendMap[key]; }
    size_t KeyCount() const { return mBtKeyMap.size(); }

private:
    std::map<unsigned int, int> mBtModifyMap;
    std::map<unsigned int, int> mBtKeyMap;
    std::map<unsigned int, int> mBtRemendMap;
};

}  // namespace Nevra

#endif  // NEVRA_BTKEYBOARDMAPINFO_H
