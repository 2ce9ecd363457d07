#ifndef NEVRA_CODETEXT_H
#define NEVRA_CODETEXT_H

#include <string>

#include "errorcode.h"

namespace Nevra {

// A status code as the start-up and link lines print it: negative codes have no table entry.
inline std::string CodeText(int code)
{
    return code < 0 ? std::string("ACTION_FAILED") : ErrorCode::ErrorInfo::Instance().GetErrorCodeInfo(code);
}

}  // namespace Nevra

#endif  // NEVRA_CODETEXT_H
