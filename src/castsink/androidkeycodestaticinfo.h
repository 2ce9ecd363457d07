#ifndef NEVRA_ANDROIDKEYCODESTATICINFO_H
#define NEVRA_ANDROIDKEYCODESTATICINFO_H

#include <cstdint>
#include <map>

namespace Nevra {

// Qt key codes of the mirror window's key events → Android KeyEvent key codes for the phone.
class AndoridKeyCodeStaticInfo {
public:
    AndoridKeyCodeStaticInfo();
    ~AndoridKeyCodeStaticInfo() = default;

    bool IsInAndoridKeyMap(unsigned int key) const;
    // A key not in the table is added with code 0, so it counts as known from then on.
    int GetAndoridKeyMapValue(unsigned int key);

private:
    std::map<uint32_t, int32_t> mKeyMap;
};

}  // namespace Nevra

#endif  // NEVRA_ANDROIDKEYCODESTATICINFO_H
