#ifndef NEVRA_BENCH_SMOKE_H
#define NEVRA_BENCH_SMOKE_H

#include <cstdlib>

// With NEVRA_BENCH_SMOKE set (the test command's smoke runs, ctest label bench) a benchmark does
// its work once on a tiny workload: it shows that the benchmark still runs, its figures mean
// nothing then.
inline bool BenchSmoke()
{
    return std::getenv("NEVRA_BENCH_SMOKE") != nullptr;
}

// The full figure, or the small one in a smoke run.
template <typename T>
T BenchSize(T full, T smoke)
{
    return BenchSmoke() ? smoke : full;
}

#endif
