#ifndef NEVRA_ISERVICE_H
#define NEVRA_ISERVICE_H

#include "disablecopy.h"

namespace Nevra {

// Base of the core library's services: started and stopped as a whole, statuses as codes.
class IService : public DisableCopy {
public:
    IService() = default;
    virtual ~IService() = default;
    virtual int Start() = 0;
    virtual int Stop() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_ISERVICE_H
