#ifndef NEVRA_FUZZ_QUIETSINK_H
#define NEVRA_FUZZ_QUIETSINK_H

// The sink library logs every refused message; at fuzzing speed that is only noise.
#include "logfunctiongroup.h"
#include "sinklog.h"

namespace fuzz {

inline void QuietLine(const char*, const char*, const char*, ...) {}

inline void QuietSinkLogs()
{
    static LogFunctionGroup group = {&QuietLine, &QuietLine, &QuietLine, &QuietLine};
    static const bool set = (SetLogFunction(&group), true);
    (void)set;
}

}  // namespace fuzz

#endif  // NEVRA_FUZZ_QUIETSINK_H
