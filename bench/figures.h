#ifndef NEVRA_BENCH_FIGURES_H
#define NEVRA_BENCH_FIGURES_H

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// A frame that reached the display or the window: its number, when, and how many units had been
// sent by then.
struct ShownFrame {
    int number;
    std::chrono::steady_clock::time_point at;
    size_t sent;
};

// The road's figures of one run, after its first second (fps frames): how long a frame waited
// from its unit's sending (pushed) to being shown, how far behind the newest sent it was, and how
// many never showed.
inline void PrintRoad(const std::string& name, size_t units, int fps, const std::vector<ShownFrame>& shown,
                      const std::vector<std::chrono::steady_clock::time_point>& pushed)
{
    std::vector<double> waits;
    std::vector<double> behind;
    std::vector<bool> seen(units, false);
    for (const ShownFrame& s : shown) {
        if (s.number < 0 || static_cast<size_t>(s.number) >= units) {
            continue;
        }
        seen[static_cast<size_t>(s.number)] = true;
        if (s.number >= fps) {
            waits.push_back(
                std::chrono::duration<double, std::milli>(s.at - pushed[static_cast<size_t>(s.number)]).count());
            behind.push_back(static_cast<double>(s.sent) - 1 - s.number);
        }
    }
    const size_t never = static_cast<size_t>(std::count(seen.begin(), seen.end(), false));
    std::printf("%s_frame_wait_p50: %.1f ms\n", name.c_str(), Quantile(waits, 0.5));
    std::printf("%s_frame_wait_p90: %.1f ms\n", name.c_str(), Quantile(waits, 0.9));
    std::printf("%s_frames_behind_p50: %.1f frames\n", name.c_str(), Quantile(behind, 0.5));
    std::printf("%s_frames_behind_p90: %.1f frames\n", name.c_str(), Quantile(behind, 0.9));
    std::printf("%s_frames_never_shown: %zu frames\n", name.c_str(), never);
}

#endif
