#ifndef NEVRA_BENCH_FIGURES_H
#define NEVRA_BENCH_FIGURES_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// A line of /proc/self/status ("VmRSS", "VmHWM"), in MB; 0 where it is missing.
inline double StatusMb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

// The value below which the given share of the values lie.
inline double Quantile(std::vector<double> values, double share)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

#endif
