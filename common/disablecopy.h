#ifndef NEVRA_COMMON_DISABLECOPY_H
#define NEVRA_COMMON_DISABLECOPY_H

namespace Nevra {

// Base of the classes that exist once per process: copying one would give a second instance.
class DisableCopy {
public:
    DisableCopy(const DisableCopy&) = delete;
    DisableCopy& operator=(const DisableCopy&) = delete;
    DisableCopy(DisableCopy&&) = delete;
    DisableCopy& operator=(DisableCopy&&) = delete;

protected:
    DisableCopy() = default;
    ~DisableCopy() = default;
};

} // namespace Nevra

#endif
