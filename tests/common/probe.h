#ifndef NEVRA_TESTS_COMMON_PROBE_H
#define NEVRA_TESTS_COMMON_PROBE_H

// What a library carrying the common code sees of the process-wide instances.
struct ProbeCounter {
    ProbeCounter() { ++constructed; }
    static inline int constructed = 0;
    int value = 0;
};

struct ProbeView {
    const void* logger;
    const void* dirOperator;
    const void* counter;
    const void* counterNew;
    const void* iniParser;
    int tavliodPid;
};

extern "C" ProbeView ProbeFromLibrary();

#endif
